/*
 * Runs the send role. A UDP listener takes invitations from receiving boxes, and for each inviter
 * a TCP client connects back to the port the invitation names. Over that link the sender greets
 * the box and then tells it when video and audio start and stop. All receiver state lives in
 * receivers_ and is touched only on the ucastsend loop thread; set_busy, set_audio and the
 * listener's invitations are queued onto that loop. After every change, publish copies the UDP
 * destinations under destinations_lock_. send_video and send_audio run on the caller's thread,
 * pack the data into RTP and send it to that copy through media_fd_. A heartbeat timer pings each
 * receiver and drops those that stop answering.
 */
#include "unicast/unicast_sender.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <random>

#include "evpp/buffer.h"
#include "evpp/event_loop.h"

using namespace unicast_wire;

namespace {

std::string ip_text(uint32_t ip)
{
    char text[INET_ADDRSTRLEN] = {};
    in_addr addr{};
    addr.s_addr = ip;
    inet_ntop(AF_INET, &addr, text, sizeof text);
    return text;
}

// SO_REUSEADDR lets the invite port be bound again right after an earlier socket on it closed; a
// failure here is ignored.
int bound_udp_socket(uint16_t port)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int64_t now_ms()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

uint32_t video_clock()
{
    using namespace std::chrono;
    // Microseconds times 9/100 counts in 90 kHz ticks, so 1,000,000 µs becomes 90,000; the cast
    // keeps the low 32 bits, so the value wraps.
    return static_cast<uint32_t>(duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count() * 9 /
                                 100);
}

} // namespace

std::unique_ptr<UnicastSender> UnicastSender::open(const Setup& setup, Log log, int* error)
{
    const int invite_fd = bound_udp_socket(setup.invite_port);
    // The media socket is blocking and unbound; the system picks its source port on the first
    // send.
    const int media_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (invite_fd < 0 || media_fd < 0) {
        if (invite_fd >= 0) close(invite_fd);
        if (media_fd >= 0) close(media_fd);
        if (error) *error = -3;
        return nullptr;
    }
    // If start fails, the unique_ptr runs the destructor, which undoes what started and closes
    // both sockets.
    std::unique_ptr<UnicastSender> sender(new UnicastSender(setup, std::move(log), invite_fd, media_fd));
    if (!sender->start()) {
        if (error) *error = -3;
        return nullptr;
    }
    return sender;
}

UnicastSender::UnicastSender(const Setup& setup, Log log, int invite_fd, int media_fd)
    : setup_(setup), log_(std::move(log)), invite_fd_(invite_fd), media_fd_(media_fd)
{
    busy_ = setup.busy;
    audio_ = setup.audio;
    std::random_device random;
    // Random SSRCs and starting sequence numbers let a restarted sender's streams be told apart
    // from earlier ones.
    video_ssrc_ = random();
    audio_ssrc_ = random();
    video_sequence_ = static_cast<uint16_t>(random());
    audio_sequence_ = static_cast<uint16_t>(random());
}

bool UnicastSender::start()
{
    loop_thread_.set_name("ucastsend");
    if (!loop_thread_.Start(true)) return false;
    evpp::EventLoop* loop = loop_thread_.loop();
    heartbeat_timer_ = loop->RunEvery(evpp::Duration(kHeartbeatMs / 1000.0), [this] { heartbeat(); });
    invites_.socket_count = 1;
    // Runs on the listener's thread, so it only parses, counts and queues invited onto the
    // sender's loop, the only thread that touches receivers_.
    invites_.SetMessageHandler([this](int, unsigned char* data, long len, std::shared_ptr<evpp::Any>) {
        uint16_t server_port = 0;
        if (len <= 0 || !read_invite(data, static_cast<size_t>(len), server_port)) return;
        const sockaddr_storage& from = invites_.remote_addr();
        // Only IPv4 senders are taken, because receivers are keyed by their 32-bit address.
        if (from.ss_family != AF_INET) return;
        const uint32_t ip = reinterpret_cast<const sockaddr_in&>(from).sin_addr.s_addr;
        ++invitations_;
        loop_thread_.loop()->QueueInLoop([this, ip, server_port] { invited(ip, server_port); });
    });
    return invites_.Init("ucastlisten") && invites_.Start(0, invite_fd_, setup_.invite_port, nullptr);
}

UnicastSender::~UnicastSender()
{
    invites_.Quit();
    if (evpp::EventLoop* loop = loop_thread_.loop()) {
        // The connections are let go on their loop, before it stops.
        std::promise<void> done;
        loop->QueueInLoop([this, &done] {
            if (heartbeat_timer_) heartbeat_timer_->Cancel();
            for (auto& [ip, r] : receivers_)
                if (r.client) r.client->Disconnect();
            receivers_.clear();
            done.set_value();
        });
        done.get_future().wait();
    }
    loop_thread_.Stop(true);
    close(invite_fd_);
    close(media_fd_);
}

void UnicastSender::log(int level, const std::string& line) const
{
    if (log_) log_(level, line);
}

void UnicastSender::set_busy(bool busy)
{
    // The equality check runs on the loop, so it sees busy_ in order with the other queued
    // changes.
    loop_thread_.loop()->QueueInLoop([this, busy] {
        if (busy_ == busy) return;
        busy_ = busy;
        for (auto& [ip, r] : receivers_) {
            if (!r.conn) continue;
            if (busy) start_sharing(r);
            else stop_sharing(r);
        }
        publish();
    });
}

void UnicastSender::set_audio(bool on)
{
    loop_thread_.loop()->QueueInLoop([this, on] {
        audio_ = on;
        for (auto& [ip, r] : receivers_) {
            // Only receivers taking video have their audio switched; the others get it when
            // sharing starts, because start_sharing reads audio_.
            if (!r.conn || !r.video || r.audio == on) continue;
            r.audio = on;
            send(r, message(on ? kAudioStart : kAudioStop));
        }
        publish();
    });
}

void UnicastSender::invited(uint32_t ip, uint16_t server_port)
{
    // A repeated invitation from a box that is already connecting or connected is ignored, and
    // boxes beyond kMaxReceivers are turned away.
    if (receivers_.count(ip) || receivers_.size() >= static_cast<size_t>(kMaxReceivers)) return;
    Receiver& r = receivers_[ip];
    r.ip = ip;
    const std::string address = ip_text(ip) + ":" + std::to_string(server_port);
    r.client = std::make_unique<evpp::TCPClient>(loop_thread_.loop(), address, "ucast");
    // A box that goes away invites again when it is back.
    r.client->set_auto_reconnect(false);
    r.client->SetConnectionCallback([this, ip](const evpp::TCPConnPtr& conn) { connection(ip, conn); });
    r.client->SetMessageCallback([this, ip](const evpp::TCPConnPtr&, evpp::Buffer* buffer) { received(ip, buffer); });
    log(2, "unicast: invited by " + address);
    r.client->Connect();
}

void UnicastSender::connection(uint32_t ip, const evpp::TCPConnPtr& conn)
{
    auto it = receivers_.find(ip);
    if (it == receivers_.end()) return;
    Receiver& r = it->second;
    // A connection that is no longer connected means the link ended, and the receiver is removed.
    if (!conn->IsConnected()) return drop(ip);
    r.conn = conn;
    // since_ms starts the greeting deadline that answering checks.
    r.since_ms = now_ms();
    ++connections_;
    log(2, "unicast: connected to " + conn->remote_addr());
    std::string name = "Multicast Linux Server " + setup_.name;
    send(r, hello(setup_.width, setup_.height, name));
    // If the box already shows sources, sharing starts right after the hello.
    if (busy_) start_sharing(r);
    publish();
}

void UnicastSender::drop(uint32_t ip)
{
    auto it = receivers_.find(ip);
    if (it == receivers_.end()) return;
    log(2, "unicast: " + ip_text(ip) + " gone");
    // The client is let go after the callback that reported it returns.
    std::shared_ptr<evpp::TCPClient> client(std::move(it->second.client));
    receivers_.erase(it);
    publish();
    // The empty task holds the last reference to the client, so the client is destroyed only when
    // the loop runs this task.
    loop_thread_.loop()->QueueInLoop([client] {});
}

void UnicastSender::received(uint32_t ip, evpp::Buffer* buffer)
{
    auto it = receivers_.find(ip);
    if (it == receivers_.end()) return buffer->RetrieveAll();
    while (buffer->length() >= 4) {
        const auto* d = reinterpret_cast<const uint8_t*>(buffer->data());
        // Frame lengths from the box are 4-byte big-endian: bytes 00 00 01 2C mean a 300-byte
        // body.
        const size_t body = size_t{d[0]} << 24 | size_t{d[1]} << 16 | size_t{d[2]} << 8 | d[3];
        // An oversized length means the stream cannot be resynchronised, so the buffered bytes are
        // dropped and the link is closed.
        if (body > kMaxFrameBody) {
            log(3, "unicast: broken frame from " + ip_text(ip));
            buffer->RetrieveAll();
            if (it->second.conn) it->second.conn->Close();
            return;
        }
        // A partial frame stays in the buffer until more bytes arrive.
        if (buffer->length() < 4 + body) return;
        // Empty frames are consumed without dispatch, so frame_from_box can always read body[0].
        if (body > 0) frame_from_box(it->second, d + 4, body);
        buffer->Retrieve(4 + body);
    }
}

void UnicastSender::frame_from_box(Receiver& r, const uint8_t* body, size_t length)
{
    switch (body[0]) {
    case kGreeting:
        // The greeting names the UDP port the box wants video on; once greeted is set, answering
        // allows the longer kTickSilenceMs.
        r.video_port = greeting_port(body, length);
        r.greeted = true;
        r.since_ms = now_ms();
        break;
    case kHeartbeat: // the answer to one of ours
        // Heartbeats before the greeting do not extend the greeting deadline.
        if (r.greeted) r.since_ms = now_ms();
        // Returns without publish, because the destinations do not change.
        return;
    case kVideoStart: // a moderator asks for the picture
        if (busy_ && !r.video) start_sharing(r);
        break;
    case kVideoStop:
    case kScreenFull:
        // Stopping video also stops audio, because audio is only sent alongside video.
        r.video = r.audio = false;
        break;
    case kAudioStart:
        if (audio_ && r.video && !r.audio) {
            r.audio = true;
            send(r, message(kAudioStart));
        }
        break;
    case kAudioStop:
        r.audio = false;
        break;
    default:
        // Unknown message types are ignored.
        return;
    }
    publish();
}

void UnicastSender::start_sharing(Receiver& r)
{
    r.video = true;
    std::string messages = message(kVideoStart);
    if (audio_) {
        r.audio = true;
        messages += message(kAudioStart);
    }
    send(r, messages);
}

void UnicastSender::stop_sharing(Receiver& r)
{
    std::string messages;
    // Audio stop goes first, then video stop; nothing is sent when neither was on.
    if (r.audio) messages += message(kAudioStop);
    if (r.video) messages += message(kVideoStop);
    r.video = r.audio = false;
    if (!messages.empty()) send(r, messages);
}

void UnicastSender::send(Receiver& r, const std::string& messages)
{
    // Messages to a receiver that is still connecting are dropped; each call sends one frame
    // holding all the given messages.
    if (r.conn) r.conn->Send(frame(messages));
}

bool UnicastSender::answering(const Receiver& r, int64_t now) const
{
    if (!r.conn) return true; // still connecting: the connect has its own time-out
    // Before the greeting a box has kGreetingAnswerMs from connecting; after it, each greeting or
    // heartbeat answer gives it kTickSilenceMs more.
    return now - r.since_ms < (r.greeted ? kTickSilenceMs : kGreetingAnswerMs);
}

void UnicastSender::heartbeat()
{
    // A box that accepts and then says nothing would hold its place for good.
    const int64_t now = now_ms();
    // Silent boxes are collected first because drop erases from receivers_, which would invalidate
    // the iteration.
    std::vector<uint32_t> silent;
    for (auto& [ip, r] : receivers_) {
        if (answering(r, now)) send(r, message(kHeartbeat));
        else silent.push_back(ip);
    }
    for (uint32_t ip : silent) {
        log(2, std::string("unicast: ") + ip_text(ip) +
                   (receivers_[ip].greeted ? " stopped answering" : " did not answer the greeting"));
        drop(ip);
    }
}

void UnicastSender::publish()
{
    std::vector<Destination> now;
    int connected = 0;
    for (const auto& [ip, r] : receivers_) {
        if (!r.conn) continue;
        ++connected;
        // Video goes to the box's greeting port only while sharing, and audio is marked only when
        // the box has a video port, so a box that never greeted receives nothing.
        const uint16_t video_port = r.video ? r.video_port : 0;
        if (video_port || r.audio) now.push_back(Destination{ip, video_port, r.audio && r.video_port != 0});
    }
    std::lock_guard<std::mutex> guard(destinations_lock_);
    destinations_ = std::move(now);
    // connected_ counts connected receivers whether or not they take media.
    connected_ = connected;
}

int UnicastSender::receivers() const
{
    std::lock_guard<std::mutex> guard(destinations_lock_);
    return connected_;
}

UnicastSendStats UnicastSender::stats() const
{
    return UnicastSendStats{invitations_.load(), connections_.load(), video_datagrams_.load(),
                            audio_datagrams_.load(), send_errors_.load()};
}

int UnicastSender::send_video(const uint8_t* unit, size_t length)
{
    if (!unit || length == 0) return -1;
    std::lock_guard<std::mutex> guard(video_lock_);
    // video_lock_ keeps concurrent callers from interleaving on video_sequence_ and
    // video_packets_, which this packing uses.
    pack_h264(unit, length, video_sequence_, video_clock(), video_ssrc_, video_packets_);
    send_packets(video_packets_, true);
    return 0;
}

int UnicastSender::send_audio(const uint8_t* pcm, size_t length)
{
    if (!pcm || length == 0) return -1;
    std::lock_guard<std::mutex> guard(audio_lock_);
    // Audio has its own lock, sequence and timestamp, so audio and video callers do not block each
    // other.
    pack_pcm(pcm, length, audio_sequence_, audio_timestamp_, audio_ssrc_, audio_packets_);
    send_packets(audio_packets_, false);
    return 0;
}

void UnicastSender::send_packets(const std::vector<RtpPacket>& packets, bool video)
{
    std::vector<Destination> to;
    {
        std::lock_guard<std::mutex> guard(destinations_lock_);
        // The list is copied so that sending happens without holding destinations_lock_, and
        // publish on the loop thread never waits for a send.
        to = destinations_;
    }
    for (const Destination& d : to) {
        // Video goes to each box's own port, and audio goes to the one configured audio port only
        // where the box takes audio.
        const uint16_t port = video ? d.video_port : (d.audio ? setup_.audio_port : 0);
        if (port == 0) continue;
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = d.ip;
        addr.sin_port = htons(port);
        for (const RtpPacket& p : packets) {
            // Header and payload go out as one datagram built from two buffers, so the payload is
            // not copied.
            iovec parts[2] = {{const_cast<uint8_t*>(p.header), p.header_length},
                              {const_cast<uint8_t*>(p.payload), p.payload_length}};
            msghdr m{};
            m.msg_name = &addr;
            m.msg_namelen = sizeof addr;
            m.msg_iov = parts;
            m.msg_iovlen = 2;
            // A failed packet is counted and the remaining packets are still sent.
            if (sendmsg(media_fd_, &m, MSG_NOSIGNAL) < 0) ++send_errors_;
            else ++(video ? video_datagrams_ : audio_datagrams_);
        }
    }
}
