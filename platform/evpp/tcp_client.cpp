/*
 * Keeps one outgoing TCP connection to a fixed address; all of its state changes run on the loop
 * thread. Connect and Disconnect post to the loop. ConnectInLoop opens a non-blocking socket and
 * watches it for writability with a time-out. OnConnectReady turns success into a TCPConn and
 * failure into a retry timer plus a failure callback. While want_connected_ holds, a closed
 * connection schedules a retry, and the destructor runs Teardown on the loop and waits for it.
 */
#include "evpp/tcp_client.h"

#include <event2/event.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "evpp/event_loop.h"
#include "evpp/event_watcher.h"
#include "evpp/loop_core.h"
#include "evpp/sockets.h"
#include "log/Logging.h"

namespace evpp {

namespace {

// A connect that hangs (a peer that drops SYNs) is given up after this.
constexpr Duration kConnectTimeout(3.0);

} // namespace

TCPClient::TCPClient(EventLoop* loop, const std::string& remote_addr, const std::string& name)
    : loop_(loop), core_(loop->core()), remote_addr_(remote_addr), name_(name)
{
}

TCPClient::~TCPClient()
{
    // Waiting matters: the watchers' handlers capture this, so they must be freed before the
    // members go away.
    detail::RunOnLoopAndWait(core_, [this] { Teardown(); });
}

void TCPClient::Connect()
{
    if (!core_) return;
    // The weak pointer makes a post that runs after Teardown has reset alive_ do nothing, instead
    // of touching a destroyed client.
    core_->RunOrPost([this, alive = std::weak_ptr<int>(alive_)] {
        if (!alive.expired()) ConnectInLoop();
    });
}

void TCPClient::Disconnect()
{
    if (!core_) return;
    core_->RunOrPost([this, alive = std::weak_ptr<int>(alive_)] {
        if (!alive.expired()) DisconnectInLoop();
    });
}

void TCPClient::set_reconnect_interval(Duration interval)
{
    // A non-positive interval is refused, and the previous interval stays in force.
    if (interval.Nanoseconds() <= 0) {
        LOG_ERROR << name_ << ": reconnect interval must be positive";
        return;
    }
    reconnect_interval_ns_.store(interval.Nanoseconds());
}

TCPConnPtr TCPClient::conn() const
{
    std::lock_guard<std::mutex> guard(conn_mu_);
    return conn_;
}

void TCPClient::ConnectInLoop()
{
    EVPP_ASSERT_IN_LOOP_THREAD(core_.get());
    // Set before the early return, so an attempt or retry already under way still follows the
    // latest request.
    want_connected_ = true;
    if (conn() || connecting_fd_ >= 0 || retry_watcher_) return;
    struct sockaddr_in addr;
    if (!sock::ParseFromIPPort(remote_addr_, &addr)) {
        LOG_ERROR << name_ << ": bad server address " << remote_addr_;
        // No retry here: a bad address stays bad, so only the failure callback runs.
        ReportFailedAttempt();
        return;
    }
    int fd = sock::CreateNonblockingSocket();
    if (fd < 0) {
        AttemptFailed();
        return;
    }
    connecting_fd_ = fd;
    if (::connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) == 0) {
        // A non-blocking connect may finish at once, often on loopback; that case is handled as if
        // the socket had become writable.
        OnConnectReady(EV_WRITE);
        return;
    }
    if (errno != EINPROGRESS) {
        DropAttempt();
        AttemptFailed();
        return;
    }
    connect_watcher_ = std::make_unique<detail::EventWatcher>(core_->base(), fd, EV_WRITE,
                                                              [this](short events) { OnConnectReady(events); });
    if (!connect_watcher_->Watch(kConnectTimeout)) {
        DropAttempt();
        AttemptFailed();
    }
}

void TCPClient::OnConnectReady(short events)
{
    EVPP_ASSERT_IN_LOOP_THREAD(core_.get());
    int fd = connecting_fd_;
    connecting_fd_ = -1;
    connect_watcher_.reset();
    // A time-out, or a pending socket error once the socket is writable, means the attempt failed.
    bool ok = (events & EV_TIMEOUT) == 0 && sock::GetSocketError(fd) == 0;
    // With nothing listening on a port of the ephemeral range, a loopback
    // connect can end up connected to itself.
    if (ok && sock::LocalAddress(fd) == sock::PeerAddress(fd)) ok = false;
    if (!ok) {
        ::close(fd);
        AttemptFailed();
        return;
    }
    OnConnected(fd);
}

void TCPClient::AttemptFailed()
{
    EVPP_ASSERT_IN_LOOP_THREAD(core_.get());
    ScheduleRetry();
    // Last: the callback may disconnect or even destroy this client.
    ReportFailedAttempt();
}

void TCPClient::ReportFailedAttempt()
{
    EVPP_ASSERT_IN_LOOP_THREAD(core_.get());
    if (!conn_cb_) return;
    // The failure is delivered through a throwaway TCPConn with no descriptor, and that connection
    // still takes a fresh id.
    uint64_t id = ++next_conn_id_;
    auto conn = std::make_shared<TCPConn>(loop_, ConnName(id), -1, std::string(), remote_addr_, id);
    conn->SetConnectionCallback(conn_cb_);
    conn->ConnectFailed();
}

std::string TCPClient::ConnName(uint64_t id) const { return name_ + "-" + remote_addr_ + "#" + std::to_string(id); }

void TCPClient::OnConnected(int fd)
{
    EVPP_ASSERT_IN_LOOP_THREAD(core_.get());
    uint64_t id = ++next_conn_id_;
    auto conn = std::make_shared<TCPConn>(loop_, ConnName(id), fd, sock::LocalAddress(fd), remote_addr_, id);
    conn->SetConnectionCallback(conn_cb_);
    conn->SetMessageCallback(msg_cb_);
    conn->SetCloseCallback([this](const TCPConnPtr& c) { OnConnectionClosed(c); });
    {
        std::lock_guard<std::mutex> guard(conn_mu_);
        // conn_ is set before Established, so a connection callback that calls conn() sees the new
        // connection.
        conn_ = conn;
    }
    conn->Established();
}

void TCPClient::OnConnectionClosed(const TCPConnPtr& closed)
{
    EVPP_ASSERT_IN_LOOP_THREAD(core_.get());
    {
        std::lock_guard<std::mutex> guard(conn_mu_);
        // Only the current connection is cleared, so a late close of an older one leaves a newer
        // one in place.
        if (conn_ == closed) conn_.reset();
    }
    ScheduleRetry();
}

void TCPClient::ScheduleRetry()
{
    EVPP_ASSERT_IN_LOOP_THREAD(core_.get());
    if (!want_connected_ || !auto_reconnect() || retry_watcher_) return;
    retry_watcher_ = std::make_unique<detail::EventWatcher>(core_->base(), -1, 0, [this](short) {
        // Reset first, because ConnectInLoop returns early while a retry watcher exists; a watcher
        // may be freed inside its own handler.
        retry_watcher_.reset();
        if (want_connected_) ConnectInLoop();
    });
    retry_watcher_->Watch(reconnect_interval());
}

void TCPClient::DisconnectInLoop()
{
    EVPP_ASSERT_IN_LOOP_THREAD(core_.get());
    // Cleared before Close, so the ScheduleRetry reached through the close callback does not arm a
    // new attempt.
    want_connected_ = false;
    retry_watcher_.reset();
    DropAttempt();
    if (TCPConnPtr c = conn()) c->Close();
}

void TCPClient::DropAttempt()
{
    connect_watcher_.reset();
    if (connecting_fd_ >= 0) ::close(connecting_fd_);
    connecting_fd_ = -1;
}

void TCPClient::Teardown()
{
    EVPP_ASSERT_IN_LOOP_THREAD_OR_FINISHED(core_.get());
    // Reset first, so Connect and Disconnect posts still queued find alive_ expired and do
    // nothing.
    alive_.reset();
    want_connected_ = false;
    retry_watcher_.reset();
    DropAttempt();
    TCPConnPtr c;
    {
        std::lock_guard<std::mutex> guard(conn_mu_);
        // The connection is taken out under the lock, so conn() on any thread returns null from
        // here on.
        c.swap(conn_);
    }
    if (c) c->Abandon();
}

} // namespace evpp
