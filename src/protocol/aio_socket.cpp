/*
 * Runs asynchronous socket operations on one shared epoll set. Each aio_socket_t has a read
 * registration on the socket and a write registration on a duplicate descriptor, each one-shot and
 * holding at most one pending op_t. A post stores the operation under the spin lock, takes a
 * reference and arms its registration. A worker's dispatch copies the operation out and performs
 * the non-blocking call; on EAGAIN it re-arms, and otherwise it clears pending, calls the callback
 * through complete and drops the reference. The creator's reference plus one per pending operation
 * keep the object alive, and the last release unregisters, closes the descriptors and calls
 * ondestroy.
 */
#include "protocol/aio_socket.h"

#include "protocol/aio_timeout.h"
#include "protocol/spin_lock.h"
#include "log/Logging.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

namespace {

// Chooses the perform_* branch in dispatch and the callback member that complete calls.
enum class Kind { accept, connect, recv, recvfrom, recvmsg, send };

// One posted operation, copied out by the worker that performs it.
struct op_t {
    Kind kind;
    union {
        aio_onaccept accept;
        aio_onconnect connect;
        aio_onrecv stream; // receive and send
        aio_onrecvfrom recvfrom;
        aio_onrecvmsg recvmsg;
    } proc;
    void* param;
    // Used when vec is null, n then being 1.
    iovec one; // the buffer of the single-buffer forms
    iovec* vec;
    int n;
    sockaddr_storage peer; // destination of a datagram
    // 0 when no destination was given; perform_write then sends without a name.
    socklen_t peerlen;
    sockaddr_storage local; // source chosen for sendmsg
    socklen_t locallen;
};

struct result_t {
    int code = 0;
    size_t bytes = 0;
    int accepted = -1;
    sockaddr_storage peer = {};
    // A length of 0 makes complete pass a null address.
    socklen_t peerlen = 0;
    sockaddr_storage local = {};
    socklen_t locallen = 0;
};

} // namespace

// One direction of a socket: its own descriptor, epoll registration and
// pending operation.
struct aio_reg_t {
    aio_socket_t* owner;
    int fd;
    // Set once at creation and one-shot: after one event the registration stays disabled until arm
    // re-enables it.
    uint32_t events;
    // Guarded by lock: set by post, cleared by dispatch just before the callback.
    bool pending;
    // Whether EPOLL_CTL_ADD succeeded; arm then uses MOD and release removes it.
    bool added;
    op_t op;
};

struct aio_socket_t {
    SpinLock lock;
    // The creator's reference plus one per pending operation.
    std::atomic<int> ref;
    aio_reg_t rd; // the socket itself
    aio_reg_t wr; // a duplicate, so both directions register on their own
    // Only rd.fd depends on it; the duplicate wr.fd is always closed.
    bool own;
    aio_ondestroy ondestroy;
    void* param;
};

namespace {

// -1 while no workers run; each worker reads it once at start.
std::atomic<int> g_epoll{-1};
std::atomic<bool> g_running{false};
int g_wake = -1; // written once to end every worker's wait
struct worker_slot_t {
    pthread_t thread;
    // Only started slots are joined by aio_worker_clean.
    bool started;
};
worker_slot_t g_workers[AIO_WORKER_MAX];

void release(aio_socket_t* s)
{
    // acq_rel makes the last holder see every other holder's writes before freeing.
    if (s->ref.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    int epoll = g_epoll.load();
    // Registrations are removed before their descriptors are closed.
    if (s->rd.added) epoll_ctl(epoll, EPOLL_CTL_DEL, s->rd.fd, nullptr);
    if (s->wr.added) epoll_ctl(epoll, EPOLL_CTL_DEL, s->wr.fd, nullptr);
    close(s->wr.fd);
    if (s->own) close(s->rd.fd);
    if (s->ondestroy) s->ondestroy(s->param);
    delete s;
}

// Arms the direction's one-shot registration. Called with the lock held.
int arm(aio_reg_t* r)
{
    epoll_event event = {};
    event.events = r->events;
    event.data.ptr = r;
    // MOD re-enables a one-shot registration that already fired; on failure added is left as it
    // was and errno returned.
    if (epoll_ctl(g_epoll.load(), r->added ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, r->fd, &event) != 0) return errno;
    r->added = true;
    return 0;
}

// Stores the operation and arms its direction; `before` (under the lock,
// once the direction is free) starts what the readiness will finish.
template <typename Before>
int post(aio_socket_t* s, aio_reg_t* r, const op_t& op, Before before)
{
    std::lock_guard<SpinLock> guard(s->lock);
    if (r->pending) return EBUSY;
    // If before fails, nothing is stored or armed.
    if (int error = before()) return error;
    r->op = op;
    r->pending = true;
    // Held until dispatch completes the operation.
    s->ref.fetch_add(1, std::memory_order_relaxed);
    int error = arm(r);
    if (error) {
        r->pending = false;
        // The creator's reference is still held: this is never the last.
        s->ref.fetch_sub(1, std::memory_order_relaxed);
    }
    return error;
}

int post(aio_socket_t* s, aio_reg_t* r, const op_t& op)
{
    return post(s, r, op, [] { return 0; });
}

void set_proc(op_t& op, aio_onaccept proc) { op.proc.accept = proc; }
void set_proc(op_t& op, aio_onconnect proc) { op.proc.connect = proc; }
void set_proc(op_t& op, aio_onrecv proc) { op.proc.stream = proc; }
void set_proc(op_t& op, aio_onrecvfrom proc) { op.proc.recvfrom = proc; }
void set_proc(op_t& op, aio_onrecvmsg proc) { op.proc.recvmsg = proc; }

void copy_address(sockaddr_storage& to, socklen_t& tolen, const sockaddr* addr, socklen_t addrlen)
{
    // A missing address leaves storage zeroed and length 0; a longer one is cut to
    // sizeof(sockaddr_storage), while a 16-byte sockaddr_in copies all 16.
    if (!addr || addrlen == 0) return;
    tolen = addrlen < sizeof(to) ? addrlen : sizeof(to);
    memcpy(&to, addr, tolen);
}

// What an operation works on: one buffer, or a vector (vec non-null), and
// for datagrams the addresses.
struct target_t {
    const void* buffer = nullptr;
    size_t bytes = 0;
    iovec* vec = nullptr;
    int n = 0;
    const sockaddr* peer = nullptr;
    socklen_t peerlen = 0;
    const sockaddr* local = nullptr;
    socklen_t locallen = 0;
};

template <typename Proc>
op_t make_op(Kind kind, Proc proc, void* param, const target_t& target = {})
{
    op_t op;
    // Zeroing leaves peerlen and locallen 0 unless an address is copied.
    memset(&op, 0, sizeof(op));
    op.kind = kind;
    set_proc(op, proc);
    op.param = param;
    op.one.iov_base = const_cast<void*>(target.buffer);
    op.one.iov_len = target.bytes;
    op.vec = target.vec;
    op.n = target.vec ? target.n : 1;
    copy_address(op.peer, op.peerlen, target.peer, target.peerlen);
    copy_address(op.local, op.locallen, target.local, target.locallen);
    return op;
}

// The local address of a received datagram from its packet-info message.
void local_from_control(msghdr& msg, result_t& res)
{
    // Only family and address are filled; the port stays 0, and a later packet-info message
    // overwrites an earlier one.
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
            in_pktinfo info;
            memcpy(&info, CMSG_DATA(c), sizeof(info));
            auto* local = reinterpret_cast<sockaddr_in*>(&res.local);
            local->sin_family = AF_INET;
            local->sin_addr = info.ipi_addr;
            res.locallen = sizeof(sockaddr_in);
        } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
            in6_pktinfo info;
            memcpy(&info, CMSG_DATA(c), sizeof(info));
            auto* local = reinterpret_cast<sockaddr_in6*>(&res.local);
            local->sin6_family = AF_INET6;
            local->sin6_addr = info.ipi6_addr;
            res.locallen = sizeof(sockaddr_in6);
        }
    }
}

// The cmsghdr member aligns the buffer, sized for in6_pktinfo, the larger of the two packet-info
// structs.
union control_t {
    cmsghdr align;
    char bytes[CMSG_SPACE(sizeof(in6_pktinfo))];
};

result_t perform_read(int fd, op_t& op)
{
    result_t res;
    if (op.kind == Kind::accept) {
        res.peerlen = sizeof(res.peer);
        // Only SOCK_CLOEXEC is given, so the accepted socket is in blocking mode.
        res.accepted = accept4(fd, reinterpret_cast<sockaddr*>(&res.peer), &res.peerlen, SOCK_CLOEXEC);
        // Descriptor 0 is a descriptor like any other.
        if (res.accepted < 0) res.code = errno;
        return res;
    }
    msghdr msg = {};
    control_t control;
    msg.msg_iov = op.vec ? op.vec : &op.one;
    msg.msg_iovlen = op.n;
    // recv asks for no address; recvfrom and recvmsg collect the sender.
    if (op.kind != Kind::recv) {
        msg.msg_name = &res.peer;
        msg.msg_namelen = sizeof(res.peer);
    }
    // Only recvmsg collects control messages, for the packet info.
    if (op.kind == Kind::recvmsg) {
        msg.msg_control = control.bytes;
        msg.msg_controllen = sizeof(control.bytes);
    }
    // MSG_DONTWAIT returns EAGAIN instead of blocking the worker when no data is there.
    ssize_t n = recvmsg(fd, &msg, MSG_DONTWAIT);
    if (n < 0) {
        res.code = errno;
        return res;
    }
    res.bytes = static_cast<size_t>(n);
    if (op.kind != Kind::recv) res.peerlen = msg.msg_namelen;
    if (op.kind == Kind::recvmsg) local_from_control(msg, res);
    return res;
}

// One control message (the source address of a datagram).
void put_control(msghdr& msg, control_t& control, int level, int type, const void* data, size_t bytes)
{
    msg.msg_control = control.bytes;
    // The control buffer holds just this one message.
    msg.msg_controllen = CMSG_SPACE(bytes);
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = level;
    c->cmsg_type = type;
    c->cmsg_len = CMSG_LEN(bytes);
    memcpy(CMSG_DATA(c), data, bytes);
}

result_t perform_write(int fd, op_t& op)
{
    result_t res;
    if (op.kind == Kind::connect) {
        int error = 0;
        socklen_t len = sizeof(error);
        // Writability ends a non-blocking connect; SO_ERROR holds its result, 0 on success, and if
        // getsockopt fails its own errno is reported.
        res.code = getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 ? error : errno;
        return res;
    }
    msghdr msg = {};
    control_t control;
    memset(&control, 0, sizeof(control));
    msg.msg_iov = op.vec ? op.vec : &op.one;
    msg.msg_iovlen = op.n;
    // Without a peer, the socket's connected address is used.
    if (op.peerlen) {
        msg.msg_name = &op.peer;
        msg.msg_namelen = op.peerlen;
    }
    // IPv4 picks the source through ipi_spec_dst, IPv6 through ipi6_addr; any other family sends
    // no control message.
    if (op.locallen && op.local.ss_family == AF_INET) {
        in_pktinfo info = {};
        info.ipi_spec_dst = reinterpret_cast<sockaddr_in*>(&op.local)->sin_addr;
        put_control(msg, control, IPPROTO_IP, IP_PKTINFO, &info, sizeof(info));
    } else if (op.locallen && op.local.ss_family == AF_INET6) {
        in6_pktinfo info = {};
        info.ipi6_addr = reinterpret_cast<sockaddr_in6*>(&op.local)->sin6_addr;
        put_control(msg, control, IPPROTO_IPV6, IPV6_PKTINFO, &info, sizeof(info));
    }
    // MSG_NOSIGNAL turns a write to a closed peer into EPIPE instead of SIGPIPE.
    ssize_t n = sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0)
        res.code = errno;
    else
        res.bytes = static_cast<size_t>(n);
    return res;
}

void complete(const op_t& op, const result_t& res)
{
    const sockaddr* peer = res.peerlen ? reinterpret_cast<const sockaddr*>(&res.peer) : nullptr;
    const sockaddr* local = res.locallen ? reinterpret_cast<const sockaddr*>(&res.local) : nullptr;
    switch (op.kind) {
    case Kind::accept: op.proc.accept(op.param, res.code, res.accepted, peer, res.peerlen); break;
    case Kind::connect: op.proc.connect(op.param, res.code); break;
    case Kind::recv:
    case Kind::send: op.proc.stream(op.param, res.code, res.bytes); break;
    case Kind::recvfrom: op.proc.recvfrom(op.param, res.code, res.bytes, peer, res.peerlen); break;
    case Kind::recvmsg:
        op.proc.recvmsg(op.param, res.code, res.bytes, peer, res.peerlen, local, res.locallen);
        break;
    }
}

constexpr uint32_t kHangUp = EPOLLERR | EPOLLHUP | EPOLLRDHUP;

// Runs the operation an event of registration r made ready, or ends it.
void dispatch(uint32_t events, aio_reg_t* r)
{
    aio_socket_t* s = r->owner;
    op_t op;
    {
        std::lock_guard<SpinLock> guard(s->lock);
        if (!r->pending) return;
        // Copied out because pending is cleared before the callback, which may post the next
        // operation into r->op.
        op = r->op;
    }
    bool hang_up = events & kHangUp;
    result_t res;
    if (r == &s->rd) {
        // What the peer sent before it closed is read first; a read that
        // fails once the socket hung up ends as a broken pipe.
        if (events & EPOLLIN) {
            res = perform_read(r->fd, op);
            // Nothing to read yet and no hang-up: re-arm and wait, the reference staying held; if
            // arming fails, its error completes the operation.
            if (res.code == EAGAIN && !hang_up) {
                std::lock_guard<SpinLock> guard(s->lock);
                res.code = arm(r);
                if (res.code == 0) return; // still pending
            } else if (res.code != 0 && hang_up) {
                res.code = EPIPE;
            }
        } else {
            res.code = EPIPE;
        }
    } else if (op.kind == Kind::connect) {
        res = perform_write(r->fd, op);
    } else if (hang_up) {
        res.code = EPIPE;
    } else {
        res = perform_write(r->fd, op);
        if (res.code == EAGAIN) {
            std::lock_guard<SpinLock> guard(s->lock);
            res.code = arm(r);
            if (res.code == 0) return;
        }
    }
    // Failed completions always carry 0 bytes.
    if (res.code != 0) res.bytes = 0;
    {
        std::lock_guard<SpinLock> guard(s->lock);
        // Cleared before the callback so it can post again on this direction.
        r->pending = false;
    }
    complete(op, res);
    // Drops the post's reference; s may be freed here, so nothing after touches it.
    release(s);
}

void worker(int index)
{
    int busy_passes = 0;
    int error = 0;
    const int epoll = g_epoll.load();
    while (g_running.load()) {
        epoll_event event;
        // Worker 0 waits at most 64 ms so timeouts keep running; the others wait up to 2000 ms,
        // which bounds how long they take to see g_running cleared when there is no wake event.
        int n = epoll_wait(epoll, &event, 1, index == 0 ? 64 : 2000);
        if (n < 0) {
            // Any other error ends only this worker, which logs it.
            if (errno == EINTR || errno == EAGAIN) continue;
            error = errno;
            break;
        }
        // The wake eventfd is never read, so it stays ready and wakes every worker.
        if (n == 1 && event.data.ptr != &g_wake) dispatch(event.events, static_cast<aio_reg_t*>(event.data.ptr));
        // Timeouts run when worker 0 idles, or after 101 passes with an event, so a steady flow of
        // events cannot hold them off.
        if (index == 0 && (n == 0 || ++busy_passes > 100)) {
            aio_timeout_process();
            busy_passes = 0;
        }
    }
    LOG_ERROR.format("%s[%d] exit => %d.", "aio_worker", index, error);
}

void* worker_main(void* index)
{
    worker(static_cast<int>(reinterpret_cast<intptr_t>(index)));
    return nullptr;
}

} // namespace

int aio_worker_init(int n)
{
    // n is clamped to the slot table; 0 or less starts no worker.
    if (n > AIO_WORKER_MAX) n = AIO_WORKER_MAX;
    if (g_epoll.load() >= 0) return -1; // already running: clean first
    // The size argument is only a hint but must be positive.
    int epoll = epoll_create(10000);
    if (epoll < 0) return -1;
    fcntl(epoll, F_SETFD, FD_CLOEXEC);
    g_wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Without the eventfd, workers still run; clean then relies on their wait timeouts.
    if (g_wake >= 0) {
        // Level-triggered: once written, every waiting worker sees it.
        epoll_event event = {};
        event.events = EPOLLIN;
        event.data.ptr = &g_wake;
        epoll_ctl(epoll, EPOLL_CTL_ADD, g_wake, &event);
    }
    // Stored before any worker starts, since each worker reads g_epoll once.
    g_epoll.store(epoll);
    g_running.store(true);
    int result = 0;
    // A failed start does not stop the others; it only makes the result -1.
    for (int i = n - 1; i >= 0; --i) {
        void* index = reinterpret_cast<void*>(static_cast<intptr_t>(i));
        g_workers[i].started = pthread_create(&g_workers[i].thread, nullptr, worker_main, index) == 0;
        if (!g_workers[i].started) result = -1;
    }
    return result;
}

int aio_worker_clean(int n)
{
    if (n > AIO_WORKER_MAX) n = AIO_WORKER_MAX;
    // Cleared before the wake write, so a woken worker leaves its loop.
    g_running.store(false);
    if (g_wake >= 0) {
        uint64_t one = 1;
        ssize_t written = write(g_wake, &one, sizeof(one));
        (void)written;
    }
    for (int i = n - 1; i >= 0; --i) {
        if (!g_workers[i].started) continue;
        g_workers[i].started = false;
        // A worker cannot join itself; a clean called from one detaches it instead.
        if (pthread_equal(g_workers[i].thread, pthread_self()))
            pthread_detach(g_workers[i].thread);
        else
            pthread_join(g_workers[i].thread, nullptr);
    }
    // exchange leaves -1 behind, so a second clean closes no epoll set.
    int epoll = g_epoll.exchange(-1);
    if (epoll >= 0) close(epoll);
    if (g_wake >= 0) close(g_wake);
    g_wake = -1;
    return 0;
}

aio_socket_t* aio_socket_create(int socket, int own)
{
    // The duplicate gives the write direction its own registration; on failure nothing is
    // allocated.
    int duplicate = fcntl(socket, F_DUPFD_CLOEXEC, 0);
    if (duplicate < 0) return nullptr;
    auto* s = new (std::nothrow) aio_socket_t();
    if (!s) {
        close(duplicate);
        return nullptr;
    }
    // The creator's reference, dropped by aio_socket_destroy.
    s->ref.store(1);
    s->own = own != 0;
    // Neither direction is in the epoll set until its first post.
    s->rd = {s, socket, EPOLLIN | EPOLLRDHUP | EPOLLONESHOT, false, false, {}};
    s->wr = {s, duplicate, EPOLLOUT | EPOLLRDHUP | EPOLLONESHOT, false, false, {}};
    return s;
}

int aio_socket_destroy(aio_socket_t* socket, aio_ondestroy ondestroy, void* param)
{
    {
        std::lock_guard<SpinLock> guard(socket->lock);
        socket->ondestroy = ondestroy;
        socket->param = param;
    }
    // Both descriptors refer to this socket, so shutting it down signals both registrations and
    // their pending operations complete, dropping their references.
    shutdown(socket->rd.fd, SHUT_RDWR);
    release(socket);
    return 0;
}

int aio_socket_accept(aio_socket_t* socket, aio_onaccept proc, void* param)
{
    // A connection that went away between readiness and accept must not
    // block a worker.
    int flags = fcntl(socket->rd.fd, F_GETFL);
    // The non-blocking flag stays set on the listening socket after this call.
    if (flags >= 0 && !(flags & O_NONBLOCK)) fcntl(socket->rd.fd, F_SETFL, flags | O_NONBLOCK);
    return post(socket, &socket->rd, make_op(Kind::accept, proc, param));
}

int aio_socket_connect(aio_socket_t* socket, const sockaddr* addr, socklen_t addrlen, aio_onconnect proc,
                       void* param)
{
    // The connect call runs under the lock and only when the write direction is free; EINPROGRESS
    // counts as started, and writability later reports the result.
    return post(socket, &socket->wr, make_op(Kind::connect, proc, param), [&] {
        int fd = socket->wr.fd;
        int flags = fcntl(fd, F_GETFL);
        if (flags < 0) return errno;
        fcntl(fd, F_SETFL, flags | O_NONBLOCK);
        // Even an immediate success completes only once the socket is writable.
        int error = connect(fd, addr, addrlen) == 0 || errno == EINPROGRESS ? 0 : errno;
        fcntl(fd, F_SETFL, flags);
        return error;
    });
}

int aio_socket_recv(aio_socket_t* socket, void* buffer, size_t bytes, aio_onrecv proc, void* param)
{
    return post(socket, &socket->rd, make_op(Kind::recv, proc, param, {.buffer = buffer, .bytes = bytes}));
}

int aio_socket_send(aio_socket_t* socket, const void* buffer, size_t bytes, aio_onsend proc, void* param)
{
    return post(socket, &socket->wr, make_op(Kind::send, proc, param, {.buffer = buffer, .bytes = bytes}));
}

int aio_socket_recv_v(aio_socket_t* socket, iovec* vec, int n, aio_onrecv proc, void* param)
{
    // n is taken as given; make_op uses it whenever vec is non-null.
    return post(socket, &socket->rd, make_op(Kind::recv, proc, param, {.vec = vec, .n = n}));
}

int aio_socket_send_v(aio_socket_t* socket, iovec* vec, int n, aio_onsend proc, void* param)
{
    return post(socket, &socket->wr, make_op(Kind::send, proc, param, {.vec = vec, .n = n}));
}

int aio_socket_recvfrom(aio_socket_t* socket, void* buffer, size_t bytes, aio_onrecvfrom proc, void* param)
{
    return post(socket, &socket->rd, make_op(Kind::recvfrom, proc, param, {.buffer = buffer, .bytes = bytes}));
}

int aio_socket_sendto(aio_socket_t* socket, const sockaddr* addr, socklen_t addrlen, const void* buffer,
                      size_t bytes, aio_onsend proc, void* param)
{
    // The destination is copied into the operation, so addr need only live through this call.
    target_t target = {.buffer = buffer, .bytes = bytes, .peer = addr, .peerlen = addrlen};
    return post(socket, &socket->wr, make_op(Kind::send, proc, param, target));
}

int aio_socket_recvfrom_v(aio_socket_t* socket, iovec* vec, int n, aio_onrecvfrom proc, void* param)
{
    return post(socket, &socket->rd, make_op(Kind::recvfrom, proc, param, {.vec = vec, .n = n}));
}

int aio_socket_sendto_v(aio_socket_t* socket, const sockaddr* addr, socklen_t addrlen, iovec* vec, int n,
                        aio_onsend proc, void* param)
{
    target_t target = {.vec = vec, .n = n, .peer = addr, .peerlen = addrlen};
    return post(socket, &socket->wr, make_op(Kind::send, proc, param, target));
}

int aio_socket_recvmsg(aio_socket_t* socket, void* buffer, size_t bytes, aio_onrecvmsg proc, void* param)
{
    return post(socket, &socket->rd, make_op(Kind::recvmsg, proc, param, {.buffer = buffer, .bytes = bytes}));
}

int aio_socket_recvmsg_v(aio_socket_t* socket, iovec* vec, int n, aio_onrecvmsg proc, void* param)
{
    return post(socket, &socket->rd, make_op(Kind::recvmsg, proc, param, {.vec = vec, .n = n}));
}

int aio_socket_sendmsg(aio_socket_t* socket, const sockaddr* peer, socklen_t peerlen, const sockaddr* local,
                       socklen_t locallen, const void* buffer, size_t bytes, aio_onsend proc, void* param)
{
    // local takes effect only for AF_INET and AF_INET6 addresses, and is sent as packet info.
    target_t target = {.buffer = buffer, .bytes = bytes, .peer = peer, .peerlen = peerlen, .local = local,
                       .locallen = locallen};
    return post(socket, &socket->wr, make_op(Kind::send, proc, param, target));
}

int aio_socket_sendmsg_v(aio_socket_t* socket, const sockaddr* peer, socklen_t peerlen, const sockaddr* local,
                         socklen_t locallen, iovec* vec, int n, aio_onsend proc, void* param)
{
    target_t target = {.vec = vec, .n = n, .peer = peer, .peerlen = peerlen, .local = local, .locallen = locallen};
    return post(socket, &socket->wr, make_op(Kind::send, proc, param, target));
}
