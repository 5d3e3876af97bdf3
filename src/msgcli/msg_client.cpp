/*
 * Handles the heartbeat client's connection on its event loop. OnMessage passes evpp's input
 * buffer through take_replies, which reads 4-byte big-endian length headers and calls ProcMsg once
 * per whole body. ProcMsg and OnConnection refresh last_seen_ under mutex_, and timer_check reads
 * it every 3 seconds to drop a silent peer; Write takes the same mutex to send on conn_. The free
 * functions at the end keep one client in the main context's msg_client slot and load it again on
 * every write.
 */
#include "msgcli/msg_client.h"

#include <new>

#include "evpp/buffer.h"
#include "evpp/event_loop.h"
#include "evpp/tcp_conn.h"
#include "log/Logging.h"
#include "main.h"
#include "thread_util.h"

namespace {

constexpr uint8_t kHeartbeatReply = 0xAF;
constexpr uint32_t kMaxWaitedBody = 65536;
constexpr int64_t kSilenceSeconds = 8;

uint32_t peek_length(const evpp::Buffer* buffer)
{
    const auto* bytes = reinterpret_cast<const uint8_t*>(buffer->data());
    // The first byte is widened to 32 bits before its shift, so a byte of 0x80 or more does not
    // land in an int's sign bit; the other bytes promote to int and fit. Bytes 00 00 01 00 give
    // 256. Callers check first that at least four bytes are buffered.
    return static_cast<uint32_t>(bytes[0]) << 24 | bytes[1] << 16 | bytes[2] << 8 | bytes[3];
}

} // namespace

void take_replies(evpp::Buffer* buffer, LogBudget& log, FrameResync& resync,
                  const std::function<void(const uint8_t* body, uint32_t len)>& on_body)
{
    log.settle();
    while (buffer->length() >= 4) {
        const uint32_t len = peek_length(buffer);
        // Example: 10 buffered bytes with a length of 6 make one whole frame, whose body is the 6
        // bytes after the header; all 10 bytes are then retrieved. A length of 0 is a whole frame
        // of just its header.
        if (len <= kMaxWaitedBody && buffer->length() >= 4 + static_cast<size_t>(len)) {
            resync.end(log);
            on_body(reinterpret_cast<const uint8_t*>(buffer->data()) + 4, len);
            buffer->Retrieve(4 + static_cast<size_t>(len));
            continue;
        }
        // A plausible length ends any search, even though its body has not all arrived yet.
        if (len <= kMaxWaitedBody) {
            resync.end(log);
            return; // the rest of the frame is on its way
        }
        // Both branches give 4, because the loop runs only while at least four bytes are buffered.
        // The rejected header is dropped whole, and the next four bytes are read as a header.
        const size_t skipped = buffer->length() > 4 ? 4 : buffer->length();
        resync.skip(len, skipped);
        buffer->Retrieve(skipped);
    }
}

MsgClient::MsgClient(evpp::EventLoop* loop, const std::string& addr, const std::string& name)
    : evpp::TCPClient(loop, addr, name)
{
    SetConnectionCallback([this](const evpp::TCPConnPtr& conn) { OnConnection(conn); });
    SetMessageCallback([this](const evpp::TCPConnPtr& conn, evpp::Buffer* buffer) { OnMessage(conn, buffer); });
}

MsgClient::~MsgClient()
{
    // The repeating check captures this, so it is cancelled before the object goes.
    if (check_timer_) check_timer_->Cancel();
}

void MsgClient::Start()
{
    Connect();
    // With an 8-second limit checked every 3 seconds, a silent peer is dropped between 8 and 11
    // seconds after its last frame.
    check_timer_ = loop()->RunEvery(evpp::Duration(3.0), [this] { timer_check(); });
}

void MsgClient::Write(const char* data, int len)
{
    if (!data || len <= 0) return;
    // Taken so OnConnection cannot reset conn_ while a send is under way.
    std::lock_guard<std::mutex> guard(mutex_);
    if (conn_) conn_->Send(data, static_cast<size_t>(len));
}

void MsgClient::OnConnection(const evpp::TCPConnPtr& conn)
{
    const bool up = conn->IsConnected();
    LOG_INFO << conn->remote_addr() << " is " << (up ? "UP" : "DOWN");
    std::lock_guard<std::mutex> guard(mutex_);
    if (up) {
        conn_ = conn;
        // Silence is measured from the new connection, not from a time left by the one before it.
        last_seen_ = monotonic_seconds();
        log_ = LogBudget(conn->remote_addr());
    } else {
        conn_.reset();
        // A search still under way is logged before its connection goes.
        resync_.end(log_);
        log_.end();
    }
}

void MsgClient::OnMessage(const evpp::TCPConnPtr& conn, evpp::Buffer* buffer)
{
    take_replies(buffer, log_, resync_,
                 [this, &conn](const uint8_t* body, uint32_t len) { ProcMsg(conn, body, len); });
}

void MsgClient::ProcMsg(const evpp::TCPConnPtr& conn, const uint8_t* body, uint32_t len)
{
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // Any whole frame counts as a sign of life, whatever its type.
        last_seen_ = monotonic_seconds();
    }
    // An empty frame is a sign of life without a type.
    if (len == 0 || body[0] == kHeartbeatReply) return;
    LOG_WITHIN(log_, DEBUG) << "------" << conn->name() << " receive unknown data " << static_cast<int>(body[0]);
}

void MsgClient::timer_check()
{
    evpp::TCPConnPtr conn;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // Silence of 8 seconds or more ends the connection. conn is copied so the log line can be
        // written outside the lock.
        if (!conn_ || monotonic_seconds() - last_seen_ < kSilenceSeconds) return;
        conn = conn_;
    }
    LOG_DEBUG << conn->remote_addr() << " is timeout";
    Disconnect();
}

int64_t MsgClient::last_sign_of_life() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return last_seen_;
}

bool start_heartbeat_client(evpp::EventLoop& loop, const std::string& address)
{
    std::shared_ptr<CMirrorCtrl> ctx = spMirrorCtrlPtr;
    if (!ctx) return false;
    // With nothrow, a failed allocation yields null and false is returned, rather than an
    // exception being thrown.
    std::shared_ptr<MsgClient> client(new (std::nothrow) MsgClient(&loop, address, "heartbeat"));
    if (!client) return false;
    client->Connect();
    // A client stored earlier is replaced.
    ctx->msg_client.store(client);
    return true;
}

void heartbeat_client_write(const void* data, size_t len)
{
    std::shared_ptr<CMirrorCtrl> ctx = spMirrorCtrlPtr;
    // Loaded on every write. The local shared_ptr keeps the client alive through Write even if
    // stop_heartbeat_client runs at the same time.
    std::shared_ptr<MsgClient> client = ctx ? ctx->msg_client.load() : nullptr;
    if (client) client->Write(static_cast<const char*>(data), static_cast<int>(len));
}

void stop_heartbeat_client()
{
    std::shared_ptr<CMirrorCtrl> ctx = spMirrorCtrlPtr;
    // Only the context's reference is dropped; a writer still holding the client keeps it until
    // its write ends.
    if (ctx) ctx->msg_client.store(nullptr);
}
