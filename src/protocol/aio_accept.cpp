/*
 * Keeps one accept posted on a listening aio socket, reposting it from each completion and handing
 * every result to onaccept outside the mutex. One reference is dropped when the aio socket
 * finishes destroying, and another is held while a pause timeout runs. aio_accept_stop clears
 * listener so later completions stop reposting, and the last release closes the descriptor and
 * calls ondestroy.
 */
#include "protocol/aio_accept.h"

#include "protocol/aio_timeout.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <new>

struct aio_accept_t {
    std::recursive_mutex mutex;
    aio_socket_t* listener = nullptr; // null once stopped
    int fd = -1;
    aio_onaccept onaccept = nullptr;
    void* param = nullptr;
    aio_ondestroy ondestroy = nullptr;
    void* destroy_param = nullptr;
    // One for the listening aio socket, one while a pause is under way.
    std::atomic<int> ref{1};
    aio_timeout_t pause{};
    // True while the pause timeout is armed; aio_accept_stop then tries to cancel it.
    bool pausing = false;
};

namespace {

void release(aio_accept_t* a)
{
    // fetch_sub returns the old count, so only the call that takes it from 1 to 0 frees the
    // object.
    if (a->ref.fetch_sub(1) != 1) return;
    if (a->fd >= 0) close(a->fd);
    if (a->ondestroy) a->ondestroy(a->destroy_param);
    delete a;
}

void on_socket_released(void* param)
{
    release(static_cast<aio_accept_t*>(param));
}

// Errors that say the listening socket itself is broken; after any other
// the next connection may well be accepted.
bool listener_broken(int code)
{
    return code == EBADF || code == EINVAL || code == ENOTSOCK || code == EFAULT || code == EOPNOTSUPP ||
           code == EPIPE;
}

// Accepting again at once would fail again at once.
bool out_of_resources(int code)
{
    return code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM;
}

void on_accept(void* param, int code, int socket, const sockaddr* addr, socklen_t addrlen);

void on_pause_over(void* param)
{
    auto* a = static_cast<aio_accept_t*>(param);
    int error = 0;
    {
        std::lock_guard<std::recursive_mutex> guard(a->mutex);
        // Reposts only if not stopped meanwhile; the pause reference is dropped afterwards.
        a->pausing = false;
        if (a->listener) error = aio_socket_accept(a->listener, on_accept, a);
    }
    if (error) a->onaccept(a->param, error, -1, nullptr, 0);
    release(a);
}

void on_accept(void* param, int code, int socket, const sockaddr* addr, socklen_t addrlen)
{
    auto* a = static_cast<aio_accept_t*>(param);
    bool open;
    int error = 0;
    {
        std::lock_guard<std::recursive_mutex> guard(a->mutex);
        open = a->listener != nullptr;
        // The extra reference keeps the object alive until on_pause_over runs; if the timeout
        // cannot start, the accept is reposted at once.
        if (open && code != 0 && out_of_resources(code)) {
            a->ref.fetch_add(1);
            a->pausing = aio_timeout_start(&a->pause, AIO_ACCEPT_PAUSE_MS, on_pause_over, a) == 0;
            if (!a->pausing) {
                a->ref.fetch_sub(1);
                error = aio_socket_accept(a->listener, on_accept, a);
            }
        } else if (open && (code == 0 || !listener_broken(code))) {
            error = aio_socket_accept(a->listener, on_accept, a);
        }
    }
    a->onaccept(a->param, code, code == 0 ? socket : -1, code == 0 ? addr : nullptr, code == 0 ? addrlen : 0);
    // An accept that completes after the stop is still delivered, then followed by code -1.
    if (!open && code == 0)
        a->onaccept(a->param, -1, -1, nullptr, 0);
    else if (error)
        a->onaccept(a->param, error, -1, nullptr, 0);
}

} // namespace

aio_accept_t* aio_accept_start(int socket, aio_onaccept onaccept, void* param)
{
    auto* a = new (std::nothrow) aio_accept_t();
    if (!a) return nullptr;
    a->fd = socket;
    a->onaccept = onaccept;
    a->param = param;
    // Created with own 0: the descriptor is closed by release here, not by the aio socket.
    a->listener = aio_socket_create(socket, 0);
    if (!a->listener) {
        delete a;
        return nullptr;
    }
    int error;
    {
        // A completion that fires at once waits on the mutex until this post returns.
        std::lock_guard<std::recursive_mutex> guard(a->mutex);
        error = aio_socket_accept(a->listener, on_accept, a);
    }
    if (error) {
        // Nothing is pending: the socket goes back to the caller.
        a->fd = -1;
        // The aio socket's release drops the only reference; with fd -1 and ondestroy null,
        // release only frees.
        aio_socket_destroy(a->listener, on_socket_released, a);
        return nullptr;
    }
    return a;
}

int aio_accept_stop(aio_accept_t* a, aio_ondestroy ondestroy, void* param)
{
    aio_socket_t* listener;
    bool pause_stopped = false;
    {
        std::lock_guard<std::recursive_mutex> guard(a->mutex);
        listener = a->listener;
        a->listener = nullptr;
        a->ondestroy = ondestroy;
        a->destroy_param = param;
        // A pause cancelled before firing never runs on_pause_over, so its reference is dropped
        // here.
        if (a->pausing && aio_timeout_stop(&a->pause) == 0) {
            a->pausing = false;
            pause_stopped = true;
        }
    }
    if (pause_stopped) release(a);
    if (listener) aio_socket_destroy(listener, on_socket_released, a);
    return 0;
}
