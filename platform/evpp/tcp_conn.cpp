/*
 * Runs one TCP connection on its loop: readiness watchers call HandleRead and HandleWrite, which
 * pass the input buffer to the message callback and drain the output buffer to the socket. Sends
 * from other threads are copied and posted to the loop. Sends made inside this connection's
 * callbacks are only queued while gathering_ is set, and Gathered writes them when the callback
 * returns. Close and CloseLater post HandleClose so it runs after the current callback;
 * HandleClose reports the connection down, then runs the owner's close callback, then closes the
 * descriptor.
 */
#include "evpp/tcp_conn.h"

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

// EINTR is grouped here: callers treat it like a full or empty socket and wait for the next
// readiness instead of retrying at once.
bool would_block(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

// Makes the coming close reset the connection, so that the kernel does not
// keep trickling queued bytes to a peer that has stopped reading.
void reset_on_close(int fd)
{
    // l_onoff 1 with l_linger 0 makes close send a reset and discard unsent data instead of
    // shutting down gracefully.
    struct linger lg = {1, 0};
    if (fd >= 0) ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
}

} // namespace

TCPConn::TCPConn(EventLoop* loop, const std::string& name, int fd, const std::string& local_addr,
                 const std::string& remote_addr, uint64_t id)
    : loop_(loop),
      core_(loop->core()),
      fd_(fd),
      id_(id),
      name_(name),
      local_addr_(local_addr),
      remote_addr_(remote_addr)
{
}

TCPConn::~TCPConn()
{
    // Watchers go first so none can fire on a descriptor that is being closed; the exchange to -1
    // keeps a descriptor already closed by HandleClose or Abandon from being closed again.
    read_watcher_.reset();
    write_watcher_.reset();
    int fd = fd_.exchange(-1);
    if (fd >= 0) ::close(fd);
}

template <typename Callback>
void TCPConn::Gathered(const Callback& callback)
{
    // While gathering_ is set, SendInLoop only queues, and gathered_ counts those bytes so that
    // Backlog does not blame them on a slow peer.
    gathering_ = true;
    callback();
    gathering_ = false;
    // Reset before writing, so the gathered bytes count as pending from now on. The write is
    // skipped when the write watcher is armed: the socket had no room and HandleWrite will drain
    // the buffer.
    gathered_ = 0;
    // Written also when the callback closed the connection: it sent them
    // before it closed.
    if (!output_.empty() && !IsDisconnected() && !resetting_ && !write_watcher_->watching()) WriteOut();
}

void TCPConn::Established()
{
    EVPP_ASSERT_IN_LOOP_THREAD(core_.get());
    // self keeps the connection alive through the callback even if the owner drops its reference
    // inside it.
    TCPConnPtr self = shared_from_this();
    status_.store(kConnected);
    int fd = fd_.load();
    read_watcher_ =
        std::make_unique<detail::EventWatcher>(core_->base(), fd, EV_READ | EV_PERSIST, [this](short) { HandleRead(); });
    write_watcher_ = std::make_unique<detail::EventWatcher>(core_->base(), fd, EV_WRITE | EV_PERSIST,
                                                            [this](short) { HandleWrite(); });
    // Only reading is watched here; WriteOut arms the write watcher when the kernel leaves bytes
    // behind. A failed watch still reports the connection up, and the posted close then reports it
    // down.
    if (!read_watcher_->Watch()) {
        LOG_ERROR << name_ << " cannot watch the socket";
        CloseLater();
    }
    if (conn_cb_) Gathered([&] { conn_cb_(self); });
}

void TCPConn::ConnectFailed()
{
    EVPP_ASSERT_IN_LOOP_THREAD(core_.get());
    TCPConnPtr self = shared_from_this();
    status_.store(kDisconnected);
    if (conn_cb_) conn_cb_(self);
}

void TCPConn::Send(const void* data, size_t len)
{
    // Checked here and again in SendInLoop, because the status can change before a posted send
    // runs.
    if (len == 0 || !IsConnected()) return;
    if (core_->InLoopThread()) {
        SendInLoop(static_cast<const char*>(data), len);
        return;
    }
    // The copy outlives the caller's buffer, and the captured shared_ptr keeps the connection
    // alive until the posted task runs.
    std::string copy(static_cast<const char*>(data), len);
    core_->Post([self = shared_from_this(), copy = std::move(copy)] { self->SendInLoop(copy.data(), copy.size()); });
}

size_t TCPConn::Backlog() const
{
    // Pending bytes minus those gathered in this callback, minus what is left of the head call.
    // Example: output_ holds 10, gathered_ is 3, head_left_ is 4: tried is 7 and the backlog is 3.
    size_t tried = output_.length() - gathered_;
    return tried > head_left_ ? tried - head_left_ : 0;
}

void TCPConn::SendInLoop(const char* data, size_t len)
{
    EVPP_ASSERT_IN_LOOP_THREAD(core_.get());
    if (!IsConnected()) return;
    // Outside a callback, what waits gets its chance to go first.
    if (!gathering_ && !output_.empty() && !WriteOut()) return;
    // The new call is not counted yet, so one large call on its own never trips the limit.
    if (Backlog() > kMaxOutputBuffer) {
        LOG_ERROR << name_ << " peer does not read, " << output_.length() << " bytes pending: closing";
        CloseLater();
        return;
    }
    // Only a call that finds nothing queued starts a write; otherwise the armed write watcher
    // drains the buffer.
    const bool idle = output_.empty();
    QueueOutput(data, len);
    if (!gathering_ && idle) WriteOut();
}

void TCPConn::QueueOutput(const char* data, size_t len)
{
    if (output_.empty()) head_left_ = len;
    output_.Append(data, len);
    if (gathering_) gathered_ += len;
}

bool TCPConn::WriteOut()
{
    // MSG_NOSIGNAL makes a closed peer produce EPIPE instead of a SIGPIPE that would end the
    // process.
    ssize_t n = ::send(fd_.load(), output_.data(), output_.length(), MSG_NOSIGNAL);
    if (n < 0) {
        if (would_block(errno)) {
            n = 0;
        } else {
            LOG_DEBUG << name_ << " send failed, errno " << errno;
            CloseLater();
            return false;
        }
    }
    size_t written = static_cast<size_t>(n);
    output_.Retrieve(written);
    // Example: head_left_ 5 and 8 bytes written: the head call is done and head_left_ becomes 0.
    head_left_ = written < head_left_ ? head_left_ - written : 0;
    // Room is watched only while bytes remain, so a writable socket with nothing to send does not
    // keep waking the loop.
    if (output_.empty()) {
        write_watcher_->Unwatch();
    } else if (!write_watcher_->watching()) {
        write_watcher_->Watch();
    }
    return true;
}

void TCPConn::HandleWrite()
{
    EVPP_ASSERT_IN_LOOP_THREAD(core_.get());
    TCPConnPtr guard = shared_from_this();
    if (!IsConnected() || output_.empty()) {
        write_watcher_->Unwatch();
        return;
    }
    WriteOut();
}

void TCPConn::HandleRead()
{
    EVPP_ASSERT_IN_LOOP_THREAD(core_.get());
    TCPConnPtr guard = shared_from_this();
    int err = 0;
    ssize_t n = input_.ReadFromFD(fd_.load(), &err);
    if (n > 0) {
        if (msg_cb_) {
            Gathered([&] { msg_cb_(guard, &input_); });
        } else {
            // With no message callback, input is discarded so that it never reaches
            // kMaxInputBuffer.
            input_.RetrieveAll();
        }
        // IsConnected is false when the callback closed the connection; the close it posted takes
        // over then.
        if (IsConnected() && input_.length() > kMaxInputBuffer) {
            LOG_ERROR << name_ << " " << input_.length() << " unread input bytes: closing";
            reset_on_close(fd_.load());
            HandleClose();
        }
    } else if (n == 0) {
        // A read of 0 bytes means the peer closed its side.
        HandleClose();
    } else if (!would_block(err)) {
        LOG_DEBUG << name_ << " read failed, errno " << err;
        HandleClose();
    }
}

void TCPConn::Close()
{
    if (IsDisconnected()) return;
    int expected = kConnected;
    // Only a connected connection becomes disconnecting; one still connecting keeps its status,
    // but the posted HandleClose closes it all the same.
    status_.compare_exchange_strong(expected, kDisconnecting);
    core_->Post([self = shared_from_this()] { self->HandleClose(); });
}

void TCPConn::CloseLater()
{
    // resetting_ keeps Gathered from writing once the connection is to be reset.
    resetting_ = true;
    reset_on_close(fd_.load());
    status_.store(kDisconnecting);
    core_->Post([self = shared_from_this()] { self->HandleClose(); });
}

void TCPConn::HandleClose()
{
    EVPP_ASSERT_IN_LOOP_THREAD(core_.get());
    // A second posted close, or one that runs after Abandon, does nothing.
    if (IsDisconnected()) return;
    TCPConnPtr guard = shared_from_this();
    status_.store(kDisconnected);
    read_watcher_.reset();
    write_watcher_.reset();
    output_.RetrieveAll();
    head_left_ = 0;
    // The connection callback sees the connection down before the owner's close callback removes
    // it; guard keeps it alive after that removal until the descriptor is closed.
    if (conn_cb_) conn_cb_(guard);
    if (close_cb_) close_cb_(guard);
    int fd = fd_.exchange(-1);
    if (fd >= 0) ::close(fd);
}

void TCPConn::Abandon()
{
    EVPP_ASSERT_IN_LOOP_THREAD_OR_FINISHED(core_.get());
    // The status is set first so that a close already posted returns without calling back.
    status_.store(kDisconnected);
    read_watcher_.reset();
    write_watcher_.reset();
    conn_cb_ = nullptr;
    msg_cb_ = nullptr;
    close_cb_ = nullptr;
    int fd = fd_.exchange(-1);
    if (fd >= 0) ::close(fd);
}

const Any& TCPConn::context() const
{
    EVPP_ASSERT_IN_LOOP_THREAD(core_.get());
    return context_;
}

void TCPConn::set_context(const Any& context)
{
    EVPP_ASSERT_IN_LOOP_THREAD(core_.get());
    context_ = context;
}

void TCPConn::SetTCPNoDelay(bool on)
{
    int fd = fd_.load();
    if (fd >= 0) sock::SetTCPNoDelay(fd, on);
}

} // namespace evpp
