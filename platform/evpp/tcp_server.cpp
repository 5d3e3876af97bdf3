/*
 * Listens on one address and turns each accepted socket into a TCPConn, kept in connections_ by id
 * until its close callback erases it. HandleAccept takes up to kAcceptBatch peers per readiness.
 * Out of descriptors, it gives up a spare descriptor to accept and drop one peer; failing that, it
 * unwatches the listener for kAcceptPause and then resumes. Work posted to the loop holds a weak
 * reference to alive_, so it does nothing once Teardown has run. Stop closes the listener and
 * every connection with callbacks, while the destructor abandons the connections without
 * callbacks.
 */
#include "evpp/tcp_server.h"

#include <event2/event.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "evpp/event_loop.h"
#include "evpp/event_watcher.h"
#include "evpp/loop_core.h"
#include "evpp/sockets.h"
#include "log/Logging.h"

namespace evpp {

namespace {

// Connections taken per readiness of the listener, so that a flood of
// connects cannot starve the established ones.
constexpr int kAcceptBatch = 64;
// How long the listener rests when the process is out of descriptors or
// memory; the peers wait in the kernel's queue meanwhile.
constexpr Duration kAcceptPause(0.1);

bool out_of_resources(int err) { return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM; }

// Any descriptor will do; it only holds a slot in the descriptor table for RefuseWithSpare to
// free.
int open_spare() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

} // namespace

TCPServer::TCPServer(EventLoop* loop, const std::string& listen_addr, const std::string& name, uint32_t thread_num)
    : loop_(loop), core_(loop->core()), listen_addr_(listen_addr), name_(name), thread_num_(thread_num)
{
}

TCPServer::~TCPServer()
{
    detail::RunOnLoopAndWait(core_, [this] { Teardown(); });
}

bool TCPServer::Init()
{
    if (thread_num_ != 0) {
        LOG_ERROR << name_ << ": worker threads are not supported, asked for " << thread_num_;
        return false;
    }
    // Init fails while already listening; after Stop, listen_fd_ is -1 again, so Init can bind
    // anew.
    if (!core_ || listen_fd_ >= 0) return false;
    struct sockaddr_in addr;
    if (!sock::ParseFromIPPort(listen_addr_, &addr)) {
        LOG_ERROR << name_ << ": bad listen address " << listen_addr_;
        return false;
    }
    int fd = sock::CreateNonblockingSocket();
    if (fd < 0) return false;
    // SO_REUSEADDR lets a restarted server bind the port while old connections still sit in
    // TIME_WAIT.
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, SOMAXCONN) != 0) {
        LOG_ERROR << name_ << ": cannot listen on " << listen_addr_ << ", errno " << errno;
        ::close(fd);
        return false;
    }
    listen_fd_ = fd;
    // Read back so that a requested port 0 becomes the port the kernel chose.
    listen_addr_ = sock::LocalAddress(fd);
    // Out of descriptors already: the accept path keeps trying to get one.
    if (spare_fd_ < 0) spare_fd_ = open_spare();
    return true;
}

bool TCPServer::Start()
{
    if (listen_fd_ < 0) return false;
    // The weak alive check makes a Start that runs after destruction do nothing, and the
    // accept_watcher_ check keeps a second Start from creating a second watcher.
    return core_->RunOrPost([this, alive = std::weak_ptr<int>(alive_)] {
        if (alive.expired() || accept_watcher_ || listen_fd_ < 0) return;
        accept_watcher_ = std::make_unique<detail::EventWatcher>(core_->base(), listen_fd_, EV_READ | EV_PERSIST,
                                                                 [this](short) { HandleAccept(); });
        if (!accept_watcher_->Watch()) LOG_ERROR << name_ << ": cannot watch the listener";
    });
}

void TCPServer::Stop()
{
    if (!core_) return;
    core_->RunOrPost([this, alive = std::weak_ptr<int>(alive_)] {
        if (!alive.expired()) StopInLoop();
    });
}

void TCPServer::HandleAccept()
{
    EVPP_ASSERT_IN_LOOP_THREAD(core_.get());
    // listen_fd_ is checked on each round in case the listener was closed during the batch.
    for (int i = 0; i < kAcceptBatch && listen_fd_ >= 0; ++i) {
        struct sockaddr_in peer = {};
        socklen_t len = sizeof peer;
        int fd = ::accept4(listen_fd_, reinterpret_cast<struct sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
            // A success ends a starved spell, so the next spell is logged again.
            accept_starved_ = false;
            AcceptOne(fd, sock::ToIPPort(peer));
            continue;
        }
        const int err = errno;
        // ECONNABORTED means the peer gave up before it was accepted; the next queued peer is
        // tried.
        if (err == EINTR || err == ECONNABORTED) continue;
        if (err == EAGAIN || err == EWOULDBLOCK) {
            accept_starved_ = false;
            return;
        }
        // Other errors are logged every time, and the listener stays watched.
        if (!out_of_resources(err)) {
            LOG_ERROR << name_ << ": accept failed, errno " << err;
            return;
        }
        if (!accept_starved_) {
            LOG_ERROR << name_ << ": accept failed, errno " << err << ": out of descriptors or memory, waiting";
            accept_starved_ = true;
        }
        // Example: EMFILE with a spare open: the spare is closed, one peer is accepted and closed,
        // the spare is reopened, and the batch goes on. ENOBUFS and ENOMEM, or EMFILE with no
        // spare, go straight to the pause.
        if ((err == EMFILE || err == ENFILE) && RefuseWithSpare()) continue;
        // The listener stays readable: trying again at once would spin.
        PauseAccepting();
        return;
    }
}

bool TCPServer::RefuseWithSpare()
{
    EVPP_ASSERT_IN_LOOP_THREAD(core_.get());
    if (spare_fd_ < 0) return false;
    ::close(spare_fd_);
    // No address is asked for: the peer is only closed, which takes it off the listener's queue.
    int refused = ::accept(listen_fd_, nullptr, nullptr);
    if (refused >= 0) ::close(refused);
    // Another thread may have taken the freed slot: then there is no spare
    // until the pause is over.
    spare_fd_ = open_spare();
    return refused >= 0;
}

void TCPServer::PauseAccepting()
{
    EVPP_ASSERT_IN_LOOP_THREAD(core_.get());
    // Unwatch rather than reset, so that ResumeAccepting can watch the same watcher again.
    if (accept_watcher_) accept_watcher_->Unwatch();
    if (!pause_watcher_) {
        // A timer only: no descriptor and no events, so it fires when the pause set by Watch ends.
        pause_watcher_ = std::make_unique<detail::EventWatcher>(core_->base(), -1, 0, [this](short) { ResumeAccepting(); });
    }
    pause_watcher_->Watch(kAcceptPause);
}

void TCPServer::ResumeAccepting()
{
    EVPP_ASSERT_IN_LOOP_THREAD(core_.get());
    // The spare is reopened here when RefuseWithSpare could not get it back.
    if (spare_fd_ < 0) spare_fd_ = open_spare();
    if (accept_watcher_ && !accept_watcher_->Watch()) LOG_ERROR << name_ << ": cannot watch the listener";
}

void TCPServer::AcceptOne(int fd, const std::string& remote)
{
    EVPP_ASSERT_IN_LOOP_THREAD(core_.get());
    // Ids start at 1 and are never reused by this server, so a closed connection's erase cannot
    // remove a newer one.
    uint64_t id = ++next_conn_id_;
    auto conn = std::make_shared<TCPConn>(loop_, name_ + "-" + remote + "#" + std::to_string(id), fd,
                                          sock::LocalAddress(fd), remote, id);
    conn->SetConnectionCallback(conn_cb_);
    conn->SetMessageCallback(msg_cb_);
    // The erase drops the map's reference after the connection callback has seen the connection
    // down; HandleClose's guard keeps it alive until it returns.
    conn->SetCloseCallback([this](const TCPConnPtr& c) { connections_.erase(c->id()); });
    // Stored before Established, so that the map already holds the connection while its connection
    // callback runs.
    connections_[id] = conn;
    conn->Established();
}

void TCPServer::StopInLoop()
{
    EVPP_ASSERT_IN_LOOP_THREAD(core_.get());
    // Stop closes what Init and Start made, so that Init and Start can run again later.
    accept_watcher_.reset();
    pause_watcher_.reset();
    accept_starved_ = false;
    if (listen_fd_ >= 0) ::close(listen_fd_);
    listen_fd_ = -1;
    if (spare_fd_ >= 0) ::close(spare_fd_);
    spare_fd_ = -1;
    // Each close removes its connection from the map.
    std::vector<TCPConnPtr> open;
    for (auto& entry : connections_) open.push_back(entry.second);
    for (auto& conn : open) conn->Close();
}

void TCPServer::Teardown()
{
    EVPP_ASSERT_IN_LOOP_THREAD_OR_FINISHED(core_.get());
    // alive_ is reset first, so any Start or Stop still queued on the loop does nothing.
    alive_.reset();
    accept_watcher_.reset();
    pause_watcher_.reset();
    if (listen_fd_ >= 0) ::close(listen_fd_);
    listen_fd_ = -1;
    if (spare_fd_ >= 0) ::close(spare_fd_);
    spare_fd_ = -1;
    // Abandon clears the close callback, so nothing erases from the map while this loop walks it;
    // clear then drops the references.
    for (auto& entry : connections_) entry.second->Abandon();
    connections_.clear();
}

} // namespace evpp
