#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "evpp/any.h"
#include "evpp/buffer.h"
#include "evpp/tcp_callbacks.h"

namespace evpp {

class EventLoop;

namespace detail {
class EventWatcher;
class LoopCore;
} // namespace detail

// One TCP connection, made by TCPServer or TCPClient and run on their loop.
// Send and Close may be called from any thread.
class TCPConn : public std::enable_shared_from_this<TCPConn> {
public:
    enum Status { kDisconnected = 0, kConnecting = 1, kConnected = 2, kDisconnecting = 3 };
    // Bytes waiting for a peer that does not read: when a Send finds more
    // than this still pending behind the call being written, once the loop
    // has had its chance to write them, the connection is reset rather than
    // let the box's memory grow. One call is never refused for its size.
    static constexpr size_t kMaxOutputBuffer = 4 * 1024 * 1024;
    // Unconsumed input kept for the message callback; past this the
    // connection is reset.
    static constexpr size_t kMaxInputBuffer = 4 * 1024 * 1024;

    TCPConn(EventLoop* loop, const std::string& name, int fd, const std::string& local_addr,
            const std::string& remote_addr, uint64_t id);
    ~TCPConn();
    TCPConn(const TCPConn&) = delete;
    TCPConn& operator=(const TCPConn&) = delete;

    // Any thread. Bytes from one call stay whole and in order with the
    // calls made before it on the same thread; all of them are written
    // however slowly the peer reads (see kMaxOutputBuffer). Sends made in
    // this connection's own callbacks are gathered and written together
    // when the callback returns. Nothing is sent once Close was called or
    // the connection is down.
    void Send(const void* data, size_t len);
    void Send(const std::string& data) { Send(data.data(), data.size()); }
    // Any thread: the connection is disconnecting from now on (IsConnected
    // false, later sends dropped) and closes after the current callback;
    // the connection callback then sees it down. What the current callback
    // sent before the call still goes out; bytes the kernel has not taken
    // by the close are dropped.
    void Close();

    void SetTCPNoDelay(bool on);

    EventLoop* loop() const { return loop_; }
    int fd() const { return fd_.load(); }
    uint64_t id() const { return id_; }
    const std::string& name() const { return name_; }
    // "a.b.c.d:port"
    const std::string& local_addr() const { return local_addr_; }
    const std::string& remote_addr() const { return remote_addr_; }

    Status status() const { return static_cast<Status>(status_.load()); }
    bool IsConnected() const { return status() == kConnected; }
    bool IsConnecting() const { return status() == kConnecting; }
    bool IsDisconnected() const { return status() == kDisconnected; }

    // The program's own record for this connection; loop thread.
    const Any& context() const;
    void set_context(const Any& context);

    // For the server and client that own the connection.
    void SetConnectionCallback(ConnectionCallback cb) { conn_cb_ = std::move(cb); }
    void SetMessageCallback(MessageCallback cb) { msg_cb_ = std::move(cb); }
    void SetCloseCallback(ConnectionCallback cb) { close_cb_ = std::move(cb); }
    // Loop thread: starts reading and reports the connection up.
    void Established();
    // Loop thread, or any thread once the loop has ended: closes without
    // calling back (the owner is going away).
    void Abandon();
    // Loop thread: a client's connect attempt that failed; reports this
    // connection, which never came up, down through the connection callback.
    void ConnectFailed();

private:
    void SendInLoop(const char* data, size_t len);
    void QueueOutput(const char* data, size_t len);
    // Bytes pending behind the call being written, leaving out those
    // gathered in the current callback (they have not had their chance).
    size_t Backlog() const;
    // Hands what is pending to the kernel and watches for room when some is
    // left. False when the socket failed (the connection is then closing).
    bool WriteOut();
    // Runs a callback of this connection with its sends gathered, then
    // writes them.
    template <typename Callback>
    void Gathered(const Callback& callback);
    void HandleRead();
    void HandleWrite();
    void HandleClose();
    // Failure paths: resets the connection after the current callback.
    void CloseLater();

    EventLoop* loop_;
    std::shared_ptr<detail::LoopCore> core_;
    std::atomic<int> fd_;
    const uint64_t id_;
    const std::string name_;
    const std::string local_addr_;
    const std::string remote_addr_;
    std::atomic<int> status_{kConnecting};

    // Loop thread only.
    Buffer input_;
    Buffer output_;
    // Bytes at the front of output_ that belong to the oldest call still
    // being written.
    size_t head_left_ = 0;
    // Inside one of this connection's callbacks, and the bytes sent so far
    // in it.
    bool gathering_ = false;
    size_t gathered_ = 0;
    // A failure reset the connection: nothing more is written.
    bool resetting_ = false;
    std::unique_ptr<detail::EventWatcher> read_watcher_;
    std::unique_ptr<detail::EventWatcher> write_watcher_;
    Any context_;
    ConnectionCallback conn_cb_;
    MessageCallback msg_cb_;
    ConnectionCallback close_cb_;
};

} // namespace evpp
