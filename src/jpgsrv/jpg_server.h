#pragma once

// HDMI video sharing with one local client program: the client connects
// over TCP (4-byte big-endian length, then a body whose first byte is the
// type), greets the box and asks for JPEG pictures of a size, frame rate
// and bit rate; every JPEG made of the HDMI input then leaves as one unix
// datagram to the client's socket /tmp/jpgserver.sock. Only the first
// client (the oldest connection) drives the encoder and the sharing state.
//
// The callbacks and the silence check run on the server's loop; the
// HDMI-camera threads ask IsClientOk / GetStartMsgInfo / GetSharingStatus
// from theirs, so the client records are kept under a lock.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "evpp/invoke_timer.h"
#include "evpp/tcp_conn.h"
#include "evpp/tcp_server.h"
#include "log_budget.h"
#include "msgsrv/msg_framing.h"

// Message types of the sharing protocol.
enum EN_HDMI_VS_MSG_ID {
    EN_HDMI_VS_MSG_ID_KEEPALIVE = 0,
    EN_HDMI_VS_MSG_ID_KEEPALIVE_ACK = 1,
    EN_HDMI_VS_MSG_ID_GREETING = 2,
    EN_HDMI_VS_MSG_ID_GREETING_ACK = 3,
    EN_HDMI_VS_MSG_ID_VID_START = 4,
    EN_HDMI_VS_MSG_ID_VID_START_ACK = 5,
    EN_HDMI_VS_MSG_ID_VID_STOP = 7,
    EN_HDMI_VS_MSG_ID_VID_STOP_ACK = 8,
};

// The start request's body as stored (little-endian integers).
struct tagHdmiVSStartMsg {
    uint8_t type;
    uint8_t unused[7];
    uint32_t width;
    uint32_t height;
    uint32_t bitrate; // bit/s
    uint32_t framerate;
    uint8_t rest[20]; // stored and compared, not used
};
static_assert(sizeof(tagHdmiVSStartMsg) == 44);

// What a start request may ask for; anything else is refused.
constexpr uint32_t kHdmiVSMinSide = 16;
constexpr uint32_t kHdmiVSMaxWidth = 1920;
constexpr uint32_t kHdmiVSMaxHeight = 1080;
constexpr uint32_t kHdmiVSMaxFramerate = 60;
constexpr uint32_t kHdmiVSMaxBitrate = 0x7fffffff;

// What one request body of the sharing protocol asks of the server: the
// type of its answer (-1: none), and a change of the client's sharing. A
// start request is taken only whole and within the limits above; refused,
// it is still answered and changes nothing. What it logs counts against the
// client's `log`, which names it.
struct HdmiVSRequest {
    enum Change { kNone, kStart, kStop };
    int answer = -1;
    Change change = kNone;
    tagHdmiVSStartMsg start{}; // kStart: the values asked for, in host order
};
HdmiVSRequest read_hdmi_vs_request(const uint8_t* body, uint32_t len, LogBudget& log);

class JpgServer {
public:
    static constexpr int kAnswerBytes = 36;
    // Clients at a time: one drives the pictures, a few more may wait for
    // its place; a further one is closed as it connects.
    static constexpr size_t kMaxClients = 4;

    // Sets up the datagram socket (bound to /tmp/jpgclient.sock, a stale
    // one removed first, 512 KiB send buffer) and the server on `loop`.
    JpgServer(evpp::EventLoop* loop, const std::string& listen_addr, const std::string& name, uint32_t thread_num);
    ~JpgServer();
    JpgServer(const JpgServer&) = delete;
    JpgServer& operator=(const JpgServer&) = delete;

    // Listens, and every 6 s closes clients silent for more than 9 s; false
    // (logged) when the address cannot be listened on. Loop thread.
    bool start();
    void timer_check();

    // Any thread. The first client asked for pictures with every value above 0.
    bool IsClientOk();
    // The first client's start request while it shares; false otherwise.
    bool GetStartMsgInfo(tagHdmiVSStartMsg& msg);
    // The first client's sharing state (1 sharing); 0 without clients.
    int GetSharingStatus();

    // An answer frame of `type` into 36 bytes.
    static void EncodeMsg(char* out, int type);

    // Loop thread.
    void onConnection(const evpp::TCPConnPtr& conn);
    void onMessage(const evpp::TCPConnPtr& conn, evpp::Buffer* buffer);
    int ProcMsg(const evpp::TCPConnPtr& conn, const uint8_t* body, uint32_t len);

    // Sends one whole JPEG as one datagram to /tmp/jpgserver.sock; 0, or -1 (logged).
    int Jpeg2UnixDomainSock(const unsigned char* buf, int len);
    // Sends one JPEG over UDP to 127.0.0.1:40100 in packets of at most 65500
    // bytes, each a 12-byte RTP-like header (version 2, payload type 96,
    // timestamp 0, the marker on the last) and a piece of the picture. 0, or
    // -1 (logged) when a packet did not go whole. Nothing calls it: the
    // client takes the datagrams of the unix socket.
    int Jpeg2Rtp(const unsigned char* buf, int len);

    // The largest packet Jpeg2Rtp sends, header included.
    static constexpr int kMaxRtpPacket = 65500;

private:
    struct Client {
        evpp::TCPConnPtr conn;
        uint32_t sharing = 0;
        tagHdmiVSStartMsg start{};
        int64_t last_seen = 0; // monotonic seconds
    };
    // The oldest connection's record; null without clients. Under lock_.
    const Client* first_client() const;

    std::unique_ptr<evpp::TCPServer> server_;
    evpp::InvokeTimerPtr check_timer_;
    std::mutex lock_;
    // Keyed by the connection's id: the lowest is the oldest connection.
    std::map<uint64_t, Client> clients_;
    // Loop thread: each client's frame reader, with its share of the log.
    std::map<uint64_t, FrameReader> readers_;
    int dgram_fd_ = -1;
    int udp_fd_ = -1; // Jpeg2Rtp's socket
    uint16_t rtp_seq_ = 0;
    std::string own_path_; // /tmp/jpgclient.sock under the root
    std::string peer_path_; // /tmp/jpgserver.sock under the root
};

namespace evpp {
class EventLoop;
} // namespace evpp

// jpg_thread's start of the server: makes it on the loop with the listen
// address, keeps it in the main context and starts it; false when it did
// not start.
bool start_jpg_server(evpp::EventLoop& loop, const std::string& address);
