#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "evpp/invoke_timer.h"
#include "evpp/tcp_client.h"
#include "log_budget.h"
#include "msgsrv/frame_resync.h"

// The heartbeat client: one TCP connection to the local supervising process
// (127.0.0.1:65000), on which the heartbeat thread writes its frame every
// 500 ms. Replies are framed as the senders' messages (4-byte big-endian
// length, then a body whose first byte is the type); 0xAF is the answer.
class MsgClient : public evpp::TCPClient {
public:
    MsgClient(evpp::EventLoop* loop, const std::string& addr, const std::string& name);
    ~MsgClient() override;

    // Connects and drops a connection silent for 8 seconds (checked every
    // 3 seconds). The heartbeat thread uses Connect alone, without the check.
    void Start();
    // Any thread: the bytes go out on the current connection; without one
    // nothing is sent and nothing is kept for later.
    void Write(const char* data, int len);

    // Loop thread.
    void OnConnection(const evpp::TCPConnPtr& conn);
    void OnMessage(const evpp::TCPConnPtr& conn, evpp::Buffer* buffer);
    void ProcMsg(const evpp::TCPConnPtr& conn, const uint8_t* body, uint32_t len);
    void timer_check();

    // Seconds of the monotonic clock at the last sign of life of the peer.
    int64_t last_sign_of_life() const;

private:
    mutable std::mutex mutex_;
    evpp::TCPConnPtr conn_;
    int64_t last_seen_ = 0;
    evpp::InvokeTimerPtr check_timer_;
    // Loop thread: the search for a header, and the peer's share of the log.
    FrameResync resync_;
    LogBudget log_;
};

// Takes every whole reply frame off the front of `buffer` and hands each body
// to `on_body`. A frame whose body is over 64 KiB is not waited for: its four
// length bytes are skipped (the last four of the buffer dropped), and so on
// until a plausible header comes; the search is logged once as it ends,
// counting against `log`.
void take_replies(evpp::Buffer* buffer, LogBudget& log, FrameResync& resync,
                  const std::function<void(const uint8_t* body, uint32_t len)>& on_body);

// The heartbeat thread's client: made on `loop` for `address` and connected;
// kept in the main context. False when it cannot be made.
bool start_heartbeat_client(evpp::EventLoop& loop, const std::string& address);
// Writes one frame on the main context's client.
void heartbeat_client_write(const void* data, size_t len);
// Lets the client go once its loop has stopped.
void stop_heartbeat_client();
