#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "evpp/tcp_callbacks.h"
#include "evpp/tcp_conn.h"

namespace evpp {

class EventLoop;

namespace detail {
class EventWatcher;
class LoopCore;
} // namespace detail

// A TCP server on one event loop: every connection, message and close runs
// on that loop's thread. Destroy it on the loop thread or once the loop has
// stopped (its callbacks may be bound to the object being destroyed).
class TCPServer {
public:
    // listen_addr is "a.b.c.d:port" (port 0 picks a free one). thread_num is
    // the count of extra worker loops; this build runs every connection on
    // the given loop and takes 0 only.
    TCPServer(EventLoop* loop, const std::string& listen_addr, const std::string& name, uint32_t thread_num);
    virtual ~TCPServer();
    TCPServer(const TCPServer&) = delete;
    TCPServer& operator=(const TCPServer&) = delete;

    // Binds and listens; false (logged) when the address is unusable. May
    // be called again after Stop.
    bool Init();
    // Accepts connections on the loop from now on. Out of descriptors or
    // memory, the listener rests for a moment instead of trying again at
    // once, and says so once per such spell.
    bool Start();
    // Any thread: stops accepting, closes the listener and every connection
    // (each is reported down).
    void Stop();

    // Set before Start.
    void SetConnectionCallback(const ConnectionCallback& cb) { conn_cb_ = cb; }
    void SetMessageCallback(const MessageCallback& cb) { msg_cb_ = cb; }

    EventLoop* loop() const { return loop_; }
    const std::string& name() const { return name_; }
    // After Init, the address actually bound.
    const std::string& listen_addr() const { return listen_addr_; }

private:
    void HandleAccept();
    // Out of descriptors: gives up the spare to take the waiting peer and
    // refuse it. False when there is no spare or it did not help.
    bool RefuseWithSpare();
    // Stops watching the listener for a moment; then tries again.
    void PauseAccepting();
    void ResumeAccepting();
    void AcceptOne(int fd, const std::string& remote);
    void StopInLoop();
    void Teardown();

    EventLoop* loop_;
    // Outlives the EventLoop object if the server does.
    std::shared_ptr<detail::LoopCore> core_;
    std::string listen_addr_;
    const std::string name_;
    const uint32_t thread_num_;
    ConnectionCallback conn_cb_;
    MessageCallback msg_cb_;

    // Loop thread only (or any thread once the loop has ended).
    int listen_fd_ = -1;
    // Kept open so that it can be given up to refuse a peer when the
    // process is out of descriptors (else the listener would stay readable
    // and the loop would spin).
    int spare_fd_ = -1;
    std::unique_ptr<detail::EventWatcher> accept_watcher_;
    std::unique_ptr<detail::EventWatcher> pause_watcher_;
    // Accepting failed for want of descriptors or memory, and it was logged.
    bool accept_starved_ = false;
    std::map<uint64_t, TCPConnPtr> connections_;
    uint64_t next_conn_id_ = 0;
    // Posted work checks it: the server may be gone by the time it runs.
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

} // namespace evpp
