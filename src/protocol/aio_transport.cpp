/*
 * Wraps an asynchronous socket in a reference-counted transport whose receives and sends carry
 * time-outs. Every post takes a reference that its completion drops. The socket pointer is read
 * under a spin lock, so destroy can detach it while posts are in flight. The transport's own
 * reference goes when the detached socket is released, after which ondestroy runs and the object
 * is deleted. Sends go one at a time behind the sending flag: stream sends use the whole-buffer
 * record and datagram sends their own record. A receive time-out is re-armed while a send
 * completed recently enough, bounded by an optional absolute deadline.
 */
#include "protocol/aio_transport.h"

#include "protocol/aio_timeout.h"
#include "protocol/spin_lock.h"

#include <atomic>
#include <cerrno>
#include <mutex>
#include <new>

struct aio_transport_t {
    std::atomic<int> ref{1}; // the transport's own, dropped when its socket is released
    // Guards socket, so a post never uses a socket that destroy has already handed off.
    SpinLock lock;
    aio_socket_t* socket = nullptr; // null once destroyed
    std::atomic<int> recv_timeout{AIO_TRANSPORT_RECV_TIMEOUT};
    std::atomic<int> send_timeout{AIO_TRANSPORT_SEND_TIMEOUT};
    // aio_timeout_clock ms at which the last send completed; keep_waiting measures the receive
    // time-out from it.
    std::atomic<uint64_t> last_send{0};
    std::atomic<uint64_t> recv_deadline{0}; // aio_timeout_clock ms; 0: none
    // All four receive forms share this record.
    aio_recv_t recv{};
    aio_send_t datagram{};   // sendto
    aio_socket_all_t all{};  // stream sends
    // Set by send_one and cleared by on_send, or by send_one when the post fails.
    std::atomic<bool> sending{false};
    aio_transport_handler_t handler{};
    void* param = nullptr;
};

namespace {

bool add_ref(aio_transport_t* t)
{
    // Refuses once the count has reached 0, so a transport already being deleted cannot be revived
    // by a late post.
    int count = t->ref.load();
    do {
        if (count <= 0) return false;
    } while (!t->ref.compare_exchange_weak(count, count + 1));
    return true;
}

void release(aio_transport_t* t)
{
    // The last reference runs ondestroy and then frees the transport.
    if (t->ref.fetch_sub(1) != 1) return;
    if (t->handler.ondestroy) t->handler.ondestroy(t->param);
    delete t;
}

void on_socket_released(void* param)
{
    release(static_cast<aio_transport_t*>(param));
}

// A receive time-out while sends still go out keeps waiting: the peer may
// simply have nothing to say. Never past the receive's deadline.
bool keep_waiting(aio_transport_t* t)
{
    int timeout = t->recv_timeout.load();
    uint64_t until = t->last_send.load() + static_cast<uint64_t>(timeout);
    const uint64_t deadline = t->recv_deadline.load();
    if (deadline != 0 && deadline < until) until = deadline;
    uint64_t now = aio_timeout_clock();
    // Example: timeout 1000, last send at 5000, now 5400 and no deadline: the receive is re-armed
    // for 600 ms; with deadline 5800 it gets 400. If now has reached the limit, the time-out is
    // reported.
    return timeout > 0 && until > now && aio_recv_retry(&t->recv, static_cast<int>(until - now)) == 0;
}

// The receive's time-out: the transport's, cut short by a deadline.
int recv_timeout_now(aio_transport_t* t)
{
    int timeout = t->recv_timeout.load();
    const uint64_t deadline = t->recv_deadline.load();
    if (deadline == 0) return timeout;
    const uint64_t now = aio_timeout_clock();
    // A deadline already past gives 1 ms rather than 0, because 0 would mean no time-out.
    const uint64_t left = deadline > now ? deadline - now : 1;
    // Example: timeout 1000, deadline 10000, now 9700 gives 300. With no transport time-out, the
    // deadline alone sets it.
    if (timeout <= 0 || left < static_cast<uint64_t>(timeout)) timeout = static_cast<int>(left);
    return timeout;
}

void on_recv(void* param, int code, size_t bytes)
{
    auto* t = static_cast<aio_transport_t*>(param);
    // A re-armed receive keeps its reference; only the final report releases it.
    if (code == ETIMEDOUT && keep_waiting(t)) return;
    if (t->handler.onrecv) t->handler.onrecv(t->param, code, bytes);
    release(t);
}

void on_recvfrom(void* param, int code, size_t bytes, const sockaddr* addr, socklen_t addrlen)
{
    auto* t = static_cast<aio_transport_t*>(param);
    if (code == ETIMEDOUT && keep_waiting(t)) return;
    if (t->handler.onrecvfrom) t->handler.onrecvfrom(t->param, code, bytes, addr, addrlen);
    release(t);
}

void on_send(void* param, int code, size_t bytes)
{
    auto* t = static_cast<aio_transport_t*>(param);
    // Cleared before the handler runs, so the handler may start the next send.
    t->sending.store(false);
    t->last_send.store(aio_timeout_clock());
    if (t->handler.onsend) t->handler.onsend(t->param, code, bytes);
    release(t);
}

// Runs one post with a reference held for its completion and the socket
// kept attached meanwhile.
template <typename Post>
int with_socket(aio_transport_t* t, Post post)
{
    // The reference is taken before the lock and dropped again on any failure, because no
    // completion will come to drop it.
    if (!add_ref(t)) return -1;
    int error;
    {
        std::lock_guard<SpinLock> guard(t->lock);
        // -1 once destroy has detached the socket.
        error = t->socket ? post(t->socket) : -1;
    }
    if (error != 0) release(t);
    return error;
}

template <typename Post>
int send_one(aio_transport_t* t, Post post)
{
    if (!add_ref(t)) return -1;
    // -EAGAIN while an earlier send has not completed; its own reference keeps the transport alive
    // across the check.
    if (t->sending.exchange(true)) {
        release(t);
        return -EAGAIN;
    }
    int error = with_socket(t, post);
    // A failed post brings no on_send, so the flag is cleared here.
    if (error != 0) t->sending.store(false);
    release(t);
    return error;
}

int clamp_timeout(int ms)
{
    // Example: 50 becomes 100 and 9000000 becomes 7200000; 0 or less stays 0, meaning no time-out.
    if (ms <= 0) return 0;
    if (ms < 100) return 100;
    return ms > 7200000 ? 7200000 : ms;
}

} // namespace

aio_transport_t* aio_transport_create(int socket, const aio_transport_handler_t* handler, void* param)
{
    // On failure the caller keeps its socket.
    auto* t = new (std::nothrow) aio_transport_t();
    if (!t) return nullptr;
    t->socket = aio_socket_create(socket, 1);
    // The allocated transport is freed, and the socket is left to the caller.
    if (!t->socket) {
        delete t;
        return nullptr;
    }
    t->handler = *handler;
    t->param = param;
    return t;
}

aio_transport_t* aio_transport_create2(aio_socket_t* socket, const aio_transport_handler_t* handler, void* param)
{
    auto* t = new (std::nothrow) aio_transport_t();
    if (!t) return nullptr;
    // Takes an already created asynchronous socket as it is.
    t->socket = socket;
    t->handler = *handler;
    t->param = param;
    return t;
}

int aio_transport_destroy(aio_transport_t* transport)
{
    aio_socket_t* socket;
    {
        std::lock_guard<SpinLock> guard(transport->lock);
        socket = transport->socket;
        // Later posts find null and fail with -1. A post already inside the lock finishes first,
        // so its completion still holds a reference.
        transport->socket = nullptr;
    }
    // Its release, after the last pending completion, drops the
    // transport's own reference.
    if (socket) aio_socket_destroy(socket, on_socket_released, transport);
    return 0;
}

int aio_transport_send(aio_transport_t* t, const void* data, size_t bytes)
{
    return send_one(t, [&](aio_socket_t* s) {
        // The send time-out is read when posting. The post fails with EBUSY if the whole-buffer
        // record still has an operation out.
        return aio_socket_send_all(&t->all, t->send_timeout.load(), s, data, bytes, on_send, t);
    });
}

int aio_transport_send_v(aio_transport_t* t, iovec* vec, int n)
{
    return send_one(t, [&](aio_socket_t* s) {
        return aio_socket_send_v_all(&t->all, t->send_timeout.load(), s, vec, n, on_send, t);
    });
}

int aio_transport_sendto(aio_transport_t* t, const sockaddr* addr, socklen_t addrlen, const void* data,
                         size_t bytes)
{
    return send_one(t, [&](aio_socket_t* s) {
        return aio_sendto(&t->datagram, t->send_timeout.load(), s, addr, addrlen, data, bytes, on_send, t);
    });
}

int aio_transport_sendto_v(aio_transport_t* t, const sockaddr* addr, socklen_t addrlen, iovec* vec, int n)
{
    return send_one(t, [&](aio_socket_t* s) {
        return aio_sendto_v(&t->datagram, t->send_timeout.load(), s, addr, addrlen, vec, n, on_send, t);
    });
}

int aio_transport_recv(aio_transport_t* t, void* data, size_t bytes)
{
    return with_socket(t, [&](aio_socket_t* s) {
        // The time-out is computed when posting, so the deadline applies from this point.
        return aio_recv(&t->recv, recv_timeout_now(t), s, data, bytes, on_recv, t);
    });
}

int aio_transport_recv_v(aio_transport_t* t, iovec* vec, int n)
{
    return with_socket(
        t, [&](aio_socket_t* s) { return aio_recv_v(&t->recv, recv_timeout_now(t), s, vec, n, on_recv, t); });
}

int aio_transport_recvfrom(aio_transport_t* t, void* data, size_t bytes)
{
    return with_socket(t, [&](aio_socket_t* s) {
        return aio_recvfrom(&t->recv, recv_timeout_now(t), s, data, bytes, on_recvfrom, t);
    });
}

int aio_transport_recvfrom_v(aio_transport_t* t, iovec* vec, int n)
{
    return with_socket(t, [&](aio_socket_t* s) {
        return aio_recvfrom_v(&t->recv, recv_timeout_now(t), s, vec, n, on_recvfrom, t);
    });
}

void aio_transport_sent(aio_transport_t* t)
{
    t->last_send.store(aio_timeout_clock());
}

void aio_transport_set_recv_deadline(aio_transport_t* t, uint64_t deadline)
{
    // keep_waiting also reads it when a time-out fires, so a change bounds the re-arming of a
    // receive already running.
    t->recv_deadline.store(deadline);
}

int aio_transport_set_timeout(aio_transport_t* t, int recv_ms, int send_ms)
{
    t->recv_timeout.store(clamp_timeout(recv_ms));
    t->send_timeout.store(clamp_timeout(send_ms));
    return 0;
}

int aio_transport_get_timeout(aio_transport_t* t, int* recv_ms, int* send_ms)
{
    if (recv_ms) *recv_ms = t->recv_timeout.load();
    if (send_ms) *send_ms = t->send_timeout.load();
    return 0;
}
