/*
 * Serves the HDMI video-sharing clients. The evpp TCP server hands each connection's bytes to that
 * connection's FrameReader, which passes whole bodies to ProcMsg. read_hdmi_vs_request turns a
 * body into an answer type and a sharing change; the change is applied to the client's record
 * under lock_, and a 36-byte answer frame goes back. The HDMI-camera side reads the oldest
 * client's record through the locked getters and sends each JPEG with Jpeg2UnixDomainSock. A
 * 6-second timer closes clients unheard from for more than 9 s. start_jpg_server publishes the
 * server into the main context only after it listens.
 */
#include "jpgsrv/jpg_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "boxroot/box_root.h"
#include "evpp/buffer.h"
#include "evpp/event_loop.h"
#include "log/Logging.h"
#include "main.h"
#include "msgsrv/msg_framing.h"
#include "thread_util.h"

namespace {

constexpr double kCheckSeconds = 6.0;
// The test is strictly greater than 9 s. With checks every 6 s, a client last heard at t=0 passes
// the check at 6 s and is closed at 12 s.
constexpr int64_t kSilenceLimitSeconds = 9;
constexpr int kSendBufferBytes = 524288;
// Width, height, bit rate and frame rate must be there.
constexpr uint32_t kStartMinBody = 24;
constexpr uint16_t kJpegRtpPort = 40100;
constexpr int kJpegRtpPayload = 96;

// Reads four bytes as little-endian whatever the host's byte order; used on fields copied raw from
// the wire.
uint32_t le32(const uint8_t* p) { return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24; }

// bitrate and framerate must each be at least 1, so the encoder is never asked for zero.
bool start_values_fit(const tagHdmiVSStartMsg& m)
{
    return m.width >= kHdmiVSMinSide && m.width <= kHdmiVSMaxWidth && m.height >= kHdmiVSMinSide &&
           m.height <= kHdmiVSMaxHeight && m.bitrate >= 1 && m.bitrate <= kHdmiVSMaxBitrate && m.framerate >= 1 &&
           m.framerate <= kHdmiVSMaxFramerate;
}

// Fails for a path that does not fit with its terminating NUL, which the zeroed address supplies.
bool unix_address(const std::string& path, sockaddr_un& addr)
{
    addr = {};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof(addr.sun_path)) return false;
    memcpy(addr.sun_path, path.c_str(), path.size());
    return true;
}

} // namespace

JpgServer::JpgServer(evpp::EventLoop* loop, const std::string& listen_addr, const std::string& name,
                     uint32_t thread_num)
    : server_(std::make_unique<evpp::TCPServer>(loop, listen_addr, name, thread_num)),
      own_path_(box_path("/tmp/jpgclient.sock")), peer_path_(box_path("/tmp/jpgserver.sock"))
{
    server_->SetConnectionCallback([this](const evpp::TCPConnPtr& conn) { onConnection(conn); });
    server_->SetMessageCallback([this](const evpp::TCPConnPtr& conn, evpp::Buffer* buffer) { onMessage(conn, buffer); });

    // This socket serves only Jpeg2Rtp. If it fails, the failure is logged and Jpeg2Rtp returns
    // -1.
    udp_fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (udp_fd_ < 0)
        LOG_ERROR << "====== socket_creat fail...";
    else
        LOG_DEBUG << "====== socket_creat ok,sock " << udp_fd_;

    // Without the datagram socket the constructor stops here. Jpeg2UnixDomainSock then returns -1
    // for every picture, while the TCP side still works.
    dgram_fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (dgram_fd_ < 0) {
        LOG_ERROR << " create DGRAM socket error !";
        return;
    }
    // A socket file left from an earlier run would make the bind below fail.
    unlink(own_path_.c_str());
    int size = kSendBufferBytes;
    int ret = setsockopt(dgram_fd_, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
    LOG_DEBUG << "====== set sendbuf to " << ret;
    sockaddr_un own;
    // A failed bind is only logged; the socket stays open for sending.
    if (!unix_address(own_path_, own) ||
        bind(dgram_fd_, reinterpret_cast<const sockaddr*>(&own), sizeof(own)) < 0)
        LOG_ERROR << " bind error !";
}

JpgServer::~JpgServer()
{
    // The timer is cancelled first so timer_check cannot run during teardown. The server is reset
    // before clients_ is cleared, so its connection callbacks still find the map.
    if (check_timer_) check_timer_->Cancel();
    if (udp_fd_ >= 0) close(udp_fd_);
    if (dgram_fd_ >= 0) {
        close(dgram_fd_);
        unlink(own_path_.c_str());
    }
    server_.reset();
    std::lock_guard<std::mutex> guard(lock_);
    clients_.clear();
}

bool JpgServer::start()
{
    if (!server_->Init() || !server_->Start()) {
        LOG_ERROR << server_->name() << " cannot listen on " << server_->listen_addr();
        return false;
    }
    // The timer runs on the server's own loop, so timer_check shares a thread with the callbacks.
    check_timer_ = server_->loop()->RunEvery(evpp::Duration(kCheckSeconds), [this] { timer_check(); });
    return true;
}

void JpgServer::timer_check()
{
    // readers_ is touched only on the loop thread, so it is walked without lock_.
    for (auto& [id, reader] : readers_) reader.log().settle();
    const int64_t now = monotonic_seconds();
    std::vector<evpp::TCPConnPtr> silent;
    {
        std::lock_guard<std::mutex> guard(lock_);
        for (const auto& [id, client] : clients_)
            if (now - client.last_seen > kSilenceLimitSeconds) silent.push_back(client.conn);
    }
    for (const evpp::TCPConnPtr& conn : silent) {
        LOG_DEBUG << conn->name() << " is timeout";
        conn->Close();
    }
}

const JpgServer::Client* JpgServer::first_client() const
{
    // std::map orders by id, so begin() has the lowest id. The pointer is valid only while lock_
    // is held.
    return clients_.empty() ? nullptr : &clients_.begin()->second;
}

bool JpgServer::IsClientOk()
{
    std::lock_guard<std::mutex> guard(lock_);
    const Client* c = first_client();
    // Needs all four values above zero. A stop keeps the last start values, so this can be true
    // while sharing is 0.
    return c && c->start.width > 0 && c->start.height > 0 && c->start.bitrate > 0 && c->start.framerate > 0;
}

bool JpgServer::GetStartMsgInfo(tagHdmiVSStartMsg& msg)
{
    std::lock_guard<std::mutex> guard(lock_);
    const Client* c = first_client();
    // The stored values are returned only while sharing is 1, not after a stop.
    if (!c || c->sharing != 1) return false;
    msg = c->start;
    return true;
}

int JpgServer::GetSharingStatus()
{
    std::lock_guard<std::mutex> guard(lock_);
    const Client* c = first_client();
    return c ? static_cast<int>(c->sharing) : 0;
}

void JpgServer::EncodeMsg(char* out, int type)
{
    // Every byte is zero except the length byte, the type in byte 4, and a 1 at byte 11 for a
    // greeting answer. For example, type 5 gives 00 00 00 20 05 followed by zeros.
    memset(out, 0, kAnswerBytes);
    out[3] = kAnswerBytes - 4; // body length 32, big-endian
    out[4] = static_cast<char>(type);
    if (type == EN_HDMI_VS_MSG_ID_GREETING_ACK) out[11] = 1;
}

void JpgServer::onConnection(const evpp::TCPConnPtr& conn)
{
    LOG_DEBUG << conn->name() << " is " << (conn->IsConnected() ? "UP" : "DOWN");
    std::lock_guard<std::mutex> guard(lock_);
    if (conn->IsConnected()) {
        // Each client holds a descriptor of the whole program's.
        if (clients_.size() >= kMaxClients) {
            conn->Close();
            LOG_DEBUG << conn->name() << " refused: " << clients_.size() << " clients already";
            return;
        }
        tune_framed_connection(conn);
        // operator[] creates the record, and resetting it to Client{} clears any values left under
        // this id.
        Client& client = clients_[conn->id()];
        client = Client{};
        client.conn = conn;
        client.last_seen = monotonic_seconds();
        // insert_or_assign replaces any reader kept under the same id instead of keeping the old
        // one.
        readers_.insert_or_assign(conn->id(), FrameReader(conn->name()));
        LOG_DEBUG << " up mapsize " << clients_.size();
    } else {
        // A connection refused as it connected never got a record or a reader, so on its way down
        // both lookups find nothing.
        clients_.erase(conn->id());
        LOG_DEBUG << " down mapsize " << clients_.size();
        auto reader = readers_.find(conn->id());
        if (reader != readers_.end()) {
            reader->second.end();
            readers_.erase(reader);
        }
    }
}

void JpgServer::onMessage(const evpp::TCPConnPtr& conn, evpp::Buffer* buffer)
{
    // A client refused as it connected, or on its way out, reads nothing more.
    auto reader = readers_.find(conn->id());
    if (!conn->IsConnected() || reader == readers_.end()) {
        buffer->RetrieveAll();
        return;
    }
    // The reader gathers length-prefixed frames across calls and calls ProcMsg once per whole
    // body. conn is captured by reference and is valid only during take.
    reader->second.take(buffer, [this, &conn](const uint8_t* body, uint32_t len) { ProcMsg(conn, body, len); });
}

HdmiVSRequest read_hdmi_vs_request(const uint8_t* body, uint32_t len, LogBudget& log)
{
    HdmiVSRequest request;
    if (len == 0) return request; // no type: nothing to answer
    switch (body[0]) {
    case EN_HDMI_VS_MSG_ID_KEEPALIVE:
        request.answer = EN_HDMI_VS_MSG_ID_KEEPALIVE_ACK;
        break;
    case EN_HDMI_VS_MSG_ID_GREETING:
        LOG_WITHIN(log, DEBUG) << " EN_HDMI_VS_MSG_ID_GREETING ";
        request.answer = EN_HDMI_VS_MSG_ID_GREETING_ACK;
        break;
    case EN_HDMI_VS_MSG_ID_VID_START: {
        tagHdmiVSStartMsg start{};
        // Copies at most 44 bytes, and a short body leaves the rest zero. For example, with len 20
        // framerate stays 0, and len < 24 is refused below.
        memcpy(&start, body, std::min<size_t>(len, sizeof(start)));
        // The fields hold wire bytes in little-endian order, and re-reading them gives host order:
        // bytes 80 07 00 00 give a width of 1920.
        start.width = le32(reinterpret_cast<const uint8_t*>(&start.width));
        start.height = le32(reinterpret_cast<const uint8_t*>(&start.height));
        start.bitrate = le32(reinterpret_cast<const uint8_t*>(&start.bitrate));
        start.framerate = le32(reinterpret_cast<const uint8_t*>(&start.framerate));
        LOG_WITHIN(log, DEBUG) << " EN_HDMI_VS_MSG_ID_VID_START  w " << start.width << " h " << start.height
                               << " bitrate " << start.bitrate << " framerate " << start.framerate;
        // The answer goes out either way: the client waits for it.
        request.answer = EN_HDMI_VS_MSG_ID_VID_START_ACK;
        // The values size the encoder and its buffers: a request that is
        // cut short or asks for what the encoder cannot make is refused,
        // and the pictures go on as before.
        if (len < kStartMinBody || !start_values_fit(start)) {
            LOG_WITHIN(log, WARN) << log.who() << " start refused";
            break;
        }
        request.change = HdmiVSRequest::kStart;
        request.start = start;
        break;
    }
    case EN_HDMI_VS_MSG_ID_VID_STOP:
        LOG_WITHIN(log, DEBUG) << " EN_HDMI_VS_MSG_ID_VID_STOP ";
        request.change = HdmiVSRequest::kStop;
        request.answer = EN_HDMI_VS_MSG_ID_VID_STOP_ACK;
        break;
    // An unknown type gets no answer and changes nothing.
    default:
        break;
    }
    return request;
}

int JpgServer::ProcMsg(const evpp::TCPConnPtr& conn, const uint8_t* body, uint32_t len)
{
    HdmiVSRequest request;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (clients_.empty()) {
            LOG_DEBUG << "conn map empty ";
            return 0;
        }
        auto it = clients_.find(conn->id());
        if (it == clients_.end()) {
            LOG_DEBUG << "conn not connect " << clients_.size();
            return 0;
        }
        Client& client = it->second;
        // Any whole frame, even one of an unknown type, counts as hearing from the client for the
        // silence check.
        client.last_seen = monotonic_seconds();
        auto reader = readers_.find(conn->id());
        if (reader == readers_.end()) return 0;
        request = read_hdmi_vs_request(body, len, reader->second.log());
        // A start or stop changes this connection's record, but the getters read only the oldest
        // client's.
        if (request.change == HdmiVSRequest::kStart) {
            client.start = request.start;
            client.sharing = 1;
        } else if (request.change == HdmiVSRequest::kStop) {
            client.sharing = 0;
        }
    }
    // The answer is built and sent after the lock is released. The return value is 0 in every
    // case.
    if (request.answer < 0) return 0;
    char frame[kAnswerBytes];
    EncodeMsg(frame, request.answer);
    conn->Send(frame, sizeof(frame));
    return 0;
}

int JpgServer::Jpeg2UnixDomainSock(const unsigned char* buf, int len)
{
    sockaddr_un peer;
    // The peer address is rebuilt on every call from peer_path_, so a path that does not fit fails
    // every send.
    if (dgram_fd_ < 0 || !buf || len <= 0 || !unix_address(peer_path_, peer)) return -1;
    ssize_t sent = sendto(dgram_fd_, buf, static_cast<size_t>(len), 0, reinterpret_cast<const sockaddr*>(&peer),
                          sizeof(peer));
    // A unix datagram goes whole or not at all. A picture the socket cannot take, or one sent
    // while the client's socket is missing, is logged and dropped.
    if (sent != len) {
        LOG_ERROR << " send jpg stream failed:" << strerror(errno);
        return -1;
    }
    return 0;
}

int JpgServer::Jpeg2Rtp(const unsigned char* buf, int len)
{
    if (udp_fd_ < 0 || !buf || len <= 0) return -1;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kJpegRtpPort);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    constexpr int kHeader = 12;
    for (int at = 0; at < len;) {
        // Each packet carries at most 65488 bytes of picture. For example, a 150000-byte JPEG goes
        // out as 65488, 65488 and 19024 bytes, with the marker set on the third.
        const int piece = std::min(len - at, kMaxRtpPacket - kHeader);
        const bool last = at + piece == len;
        uint8_t header[kHeader] = {}; // timestamp 0, SSRC 0
        header[0] = 0x80; // version 2
        header[1] = static_cast<uint8_t>((last ? 0x80 : 0) | kJpegRtpPayload);
        // The sequence number is big-endian and keeps counting across pictures; as a uint16_t it
        // wraps at 65536.
        header[2] = static_cast<uint8_t>(rtp_seq_ >> 8);
        header[3] = static_cast<uint8_t>(rtp_seq_ & 0xff);
        ++rtp_seq_;
        // Header and piece go out as one datagram straight from their places.
        iovec parts[2] = {{header, kHeader}, {const_cast<unsigned char*>(buf + at), static_cast<size_t>(piece)}};
        msghdr msg{};
        msg.msg_name = &to;
        msg.msg_namelen = sizeof(to);
        msg.msg_iov = parts;
        msg.msg_iovlen = 2;
        // A failure partway through returns with the earlier pieces already sent and their
        // sequence numbers used.
        if (sendmsg(udp_fd_, &msg, 0) != kHeader + piece) {
            LOG_ERROR << " send jpg stream failed";
            return -1;
        }
        at += piece;
    }
    return 0;
}

bool start_jpg_server(evpp::EventLoop& loop, const std::string& address)
{
    // The context is copied into a shared_ptr so it stays alive while the server is made.
    std::shared_ptr<CMirrorCtrl> ctx = spMirrorCtrlPtr;
    if (!ctx) return false;
    // thread_num 0 keeps the connections on `loop`'s own thread, which the loop-thread rules rely
    // on.
    auto server = std::make_shared<JpgServer>(&loop, address, "JpgServer", 0);
    if (!server->start()) return false;
    // The server is stored only once it listens; after a failed start it is destroyed on return.
    ctx->jpg_server.store(server);
    return true;
}
