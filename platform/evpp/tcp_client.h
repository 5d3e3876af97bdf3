#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "evpp/duration.h"
#include "evpp/tcp_callbacks.h"
#include "evpp/tcp_conn.h"

namespace evpp {

class EventLoop;

namespace detail {
class EventWatcher;
class LoopCore;
} // namespace detail

// A TCP client on one event loop that keeps one connection to a server:
// a failed connect is retried, and a lost connection is made again, every
// reconnect interval (3 s) while auto-reconnect is on (the default). Every
// failed attempt reaches the connection callback as a connection that is
// down (never connected, remote_addr() the server's). Destroy it on the
// loop thread or once the loop has stopped.
class TCPClient {
public:
    // remote_addr is "a.b.c.d:port".
    TCPClient(EventLoop* loop, const std::string& remote_addr, const std::string& name);
    virtual ~TCPClient();
    TCPClient(const TCPClient&) = delete;
    TCPClient& operator=(const TCPClient&) = delete;

    // Any thread.
    void Connect();
    // Any thread: closes the connection (reported down) and stops retrying.
    void Disconnect();

    // Set before Connect.
    void SetConnectionCallback(const ConnectionCallback& cb) { conn_cb_ = cb; }
    void SetMessageCallback(const MessageCallback& cb) { msg_cb_ = cb; }

    void set_auto_reconnect(bool on) { auto_reconnect_.store(on); }
    bool auto_reconnect() const { return auto_reconnect_.load(); }
    // A non-positive interval is refused (a refused connect would spin).
    void set_reconnect_interval(Duration interval);
    Duration reconnect_interval() const { return Duration(reconnect_interval_ns_.load()); }

    // Any thread: the current connection, empty while there is none.
    TCPConnPtr conn() const;

    EventLoop* loop() const { return loop_; }
    const std::string& remote_addr() const { return remote_addr_; }
    const std::string& name() const { return name_; }

private:
    void ConnectInLoop();
    void DisconnectInLoop();
    void OnConnectReady(short events);
    void AttemptFailed();
    void ReportFailedAttempt();
    std::string ConnName(uint64_t id) const;
    void OnConnected(int fd);
    void OnConnectionClosed(const TCPConnPtr& conn);
    void ScheduleRetry();
    void DropAttempt();
    void Teardown();

    EventLoop* loop_;
    std::shared_ptr<detail::LoopCore> core_;
    const std::string remote_addr_;
    const std::string name_;
    ConnectionCallback conn_cb_;
    MessageCallback msg_cb_;
    std::atomic<bool> auto_reconnect_{true};
    std::atomic<int64_t> reconnect_interval_ns_{3 * Duration::kSecond};

    mutable std::mutex conn_mu_;
    TCPConnPtr conn_;

    // Loop thread only.
    bool want_connected_ = false;
    int connecting_fd_ = -1;
    std::unique_ptr<detail::EventWatcher> connect_watcher_;
    std::unique_ptr<detail::EventWatcher> retry_watcher_;
    uint64_t next_conn_id_ = 0;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

} // namespace evpp
