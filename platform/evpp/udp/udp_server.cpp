/*
 * Serves several UDP sockets on one EventLoopThread, each bound to a slot that holds its
 * descriptor, port, context and read watcher. Start and Stop pass their work to the loop thread,
 * and Stop waits for it. OnReadable reads up to kReadBatch datagrams into one shared buffer and
 * hands each to the handler. Every StopInLoop bumps the slot's generation, which lets OnReadable
 * see that the handler rebound or stopped the slot and stop reading from the old descriptor. The
 * destructor quits the thread before clearing the slots on the caller's thread.
 */
#include "evpp/udp/udp_server.h"

#include <event2/event.h>
#include <sys/socket.h>

#include <cerrno>

#include "evpp/event_loop.h"
#include "evpp/event_loop_thread.h"
#include "evpp/event_watcher.h"
#include "evpp/loop_core.h"
#include "log/Logging.h"

namespace evpp::udp {

namespace {

// Larger than the largest IPv4 datagram payload (65,507), so none is cut.
constexpr size_t kDatagramBuffer = 65536;
// Datagrams taken from one socket per wake-up, so that a busy sender
// cannot starve the other slots.
constexpr int kReadBatch = 32;

} // namespace

UdpServer::UdpServer() = default;

UdpServer::~UdpServer()
{
    // Quit first, so that no datagram is handled while the slots are torn down.
    Quit();
    thread_.reset();
    // The thread has ended: the watchers can be freed here.
    for (size_t i = 0; i < slots_.size(); ++i) StopInLoop(static_cast<int>(i));
}

bool UdpServer::Init(const std::string& name)
{
    if (thread_ || socket_count <= 0) {
        LOG_ERROR << "udp server " << name << ": bad init, socket count " << socket_count;
        return false;
    }
    // Sized once here; ValidSlot and the references that OnReadable holds into slots_ rely on the
    // size never changing afterwards.
    slots_.resize(static_cast<size_t>(socket_count));
    datagram_ = std::make_unique<unsigned char[]>(kDatagramBuffer);
    thread_ = std::make_unique<EventLoopThread>();
    thread_->set_name(name);
    thread_->Start(true);
    core_ = thread_->loop()->core();
    return core_ != nullptr;
}

bool UdpServer::Start(int slot, int fd, int port, std::shared_ptr<evpp::Any> ctx)
{
    if (!core_ || !ValidSlot(slot) || fd < 0) {
        LOG_ERROR << "udp server: cannot start slot " << slot << " on fd " << fd;
        return false;
    }
    return core_->RunOrPost(
        [this, slot, fd, port, ctx = std::move(ctx)]() mutable { StartInLoop(slot, fd, port, std::move(ctx)); });
}

void UdpServer::Stop(int slot)
{
    if (!core_ || !ValidSlot(slot)) return;
    // Waits for StopInLoop, so the caller may close or reuse fd when this returns.
    core_->RunAndWait([this, slot] { StopInLoop(slot); });
}

void UdpServer::Quit()
{
    // Set before stopping the thread, so that a batch in OnReadable ends even when the handler
    // itself calls Quit.
    quit_.store(true);
    if (thread_) thread_->Stop(true);
}

void UdpServer::StartInLoop(int slot, int fd, int port, std::shared_ptr<evpp::Any> ctx)
{
    EVPP_ASSERT_IN_LOOP_THREAD(core_.get());
    // One socket serves one slot.
    for (size_t i = 0; i < slots_.size(); ++i) {
        // Example: fd 7 serves slot 2 and Start binds fd 7 to slot 4: slot 2 is stopped here, then
        // slot 4 below.
        if (static_cast<int>(i) != slot && slots_[i].fd == fd) StopInLoop(static_cast<int>(i));
    }
    // Stopping the target first bumps its generation, so a batch still reading its old socket ends
    // after the current datagram.
    StopInLoop(slot);
    Slot& s = slots_[static_cast<size_t>(slot)];
    s.watcher = std::make_unique<detail::EventWatcher>(core_->base(), fd, EV_READ | EV_PERSIST,
                                                       [this, slot](short) { OnReadable(slot); });
    // On failure the slot stays stopped, with fd -1 and no context.
    if (!s.watcher->Watch()) {
        LOG_ERROR << "udp server: cannot watch fd " << fd << " for slot " << slot;
        s.watcher.reset();
        return;
    }
    s.fd = fd;
    s.port = port;
    s.ctx = std::move(ctx);
}

void UdpServer::StopInLoop(int slot)
{
    EVPP_ASSERT_IN_LOOP_THREAD_OR_FINISHED(core_.get());
    Slot& s = slots_[static_cast<size_t>(slot)];
    s.watcher.reset();
    s.fd = -1;
    s.port = 0;
    s.ctx.reset();
    // Any change of the generation tells a running OnReadable batch that this slot no longer reads
    // the socket it started with.
    ++s.generation;
}

void UdpServer::OnReadable(int slot)
{
    EVPP_ASSERT_IN_LOOP_THREAD(core_.get());
    Slot& s = slots_[static_cast<size_t>(slot)];
    for (int i = 0; i < kReadBatch && !quit_.load(); ++i) {
        const uint64_t generation = s.generation;
        // Reset on each round, because recvfrom overwrites it with the length of the sender's
        // address.
        socklen_t remote_len = sizeof(remote_);
        ssize_t n = ::recvfrom(s.fd, datagram_.get(), kDatagramBuffer, MSG_DONTWAIT,
                               reinterpret_cast<struct sockaddr*>(&remote_), &remote_len);
        if (n < 0) {
            if (errno == EINTR) continue;
            return; // drained, or an error the next readiness reports again
        }
        // n may be 0 for an empty datagram, which still reaches the handler.
        if (handler_) handler_(slot, datagram_.get(), static_cast<long>(n), s.ctx);
        // The handler restarted or stopped this slot.
        if (s.generation != generation) return;
    }
}

} // namespace evpp::udp
