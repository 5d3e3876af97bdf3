/*
 * Adds time-outs to asynchronous socket operations through one process-wide timing wheel, and
 * builds whole-buffer sends and receives out of repeated operations. Each operation record moves
 * between IDLE, PENDING, REPORTING and TIMED_OUT with atomic compare-exchange, so the completion
 * callback and the time-out callback race for a single report. start_then_post sets PENDING, arms
 * the timer and then posts. on_timeout claims a PENDING record for the time-out, while claim on
 * the completion path either stops the timer first or waits out a time-out report in progress.
 * aio_recv_retry puts a timed-out receive back to PENDING with a fresh timer, and all_done keeps
 * re-posting a whole-buffer record until it ends.
 */
#include "protocol/aio_timeout.h"

#include <sched.h>

#include <cerrno>
#include <ctime>

namespace {

// IDLE: nothing outstanding, or already settled; PENDING: posted and not yet reported; REPORTING:
// on_timeout is inside the user callback; TIMED_OUT: the time-out was reported while the socket
// operation is still out.
enum { IDLE = 0, PENDING = 1, TIMED_OUT = 2, REPORTING = 3 };

time_wheel_t* wheel()
{
    // Created once, on first use, with the clock at that moment. A null result is kept for good,
    // so every later start and stop returns -1 and processing does nothing.
    static time_wheel_t* const shared = time_wheel_create(aio_timeout_clock());
    return shared;
}

void report(aio_recv_t* op, int code, size_t bytes, const sockaddr* addr, socklen_t addrlen)
{
    // prepare leaves one of the two callbacks null, so the from form is chosen exactly when it was
    // given.
    if (op->onrecvfrom)
        op->onrecvfrom(op->param, code, bytes, addr, addrlen);
    else
        op->onrecv(op->param, code, bytes);
}

void on_timeout(void* param)
{
    auto* op = static_cast<aio_recv_t*>(param);
    int expected = PENDING;
    // Only a record still PENDING is taken; if a completion already moved it to IDLE, the late
    // firing is ignored.
    if (!op->state.compare_exchange_strong(expected, REPORTING)) return;
    report(op, ETIMEDOUT, 0, nullptr, 0);
    // The last touch of the record: a completion waiting on REPORTING may
    // free it once this is seen. A retry from the callback left PENDING.
    expected = REPORTING;
    op->state.compare_exchange_strong(expected, TIMED_OUT);
}

// Settles who reports: true when the completion does (the timer, if any,
// was stopped before it fired), false when the time-out was reported.
bool claim(aio_recv_t* op)
{
    // Spins until the record leaves the transient states; sched_yield lets the time-out thread
    // finish its callback in the meantime.
    for (;;) {
        int state = op->state.load();
        if (state == PENDING) {
            // An untimed operation has no timer to stop. For a timed one, 0 means the timer left
            // the wheel before firing, so no time-out can follow.
            if (!op->timed || aio_timeout_stop(&op->timeout) == 0) {
                // A plain store is enough here: with the timer stopped, nothing else changes the
                // state of a PENDING record.
                op->state.store(IDLE);
                return true;
            }
            // Taken out of the wheel to fire: let the time-out claim it.
            sched_yield();
            continue;
        }
        if (state == REPORTING) {
            sched_yield();
            continue;
        }
        // If the CAS fails (a retry moved the record back to PENDING), state now holds the current
        // value, and the loop tries again with it.
        if (state == TIMED_OUT && op->state.compare_exchange_strong(state, IDLE)) return false;
        if (state == IDLE) return false;
    }
}

template <typename Post>
int start_then_post(aio_recv_t* op, int timeout_ms, Post post)
{
    // Only a positive timeout arms a timer; 0 or less means no time-out at all.
    op->timed = timeout_ms > 0;
    // PENDING is set before the timer is armed, so a time-out that fires at once still finds the
    // record claimable.
    op->state.store(PENDING);
    // If the timer cannot be armed, nothing is posted and the record is left IDLE.
    if (op->timed && aio_timeout_start(&op->timeout, timeout_ms, on_timeout, op) != 0) {
        op->state.store(IDLE);
        return EINVAL;
    }
    int error = post();
    // A time-out that fired before the post failed has been reported.
    if (error != 0 && !claim(op)) return 0;
    // A failed post with claim true means the timer was stopped; the caller gets the error and no
    // callback follows.
    return error;
}

void prepare(aio_recv_t* op, aio_onrecv onrecv, aio_onrecvfrom onrecvfrom, void* param)
{
    // Sets both slots every time, so a record reused with the other form cannot keep a stale
    // callback.
    op->onrecv = onrecv;
    op->onrecvfrom = onrecvfrom;
    op->param = param;
}

void on_done(void* param, int code, size_t bytes)
{
    auto* op = static_cast<aio_recv_t*>(param);
    // The completion reaches the user only when claim wins; otherwise the time-out was already
    // reported and these results are dropped.
    if (claim(op)) op->onrecv(op->param, code, bytes);
}

void on_done_from(void* param, int code, size_t bytes, const sockaddr* addr, socklen_t addrlen)
{
    auto* op = static_cast<aio_recv_t*>(param);
    if (claim(op)) op->onrecvfrom(op->param, code, bytes, addr, addrlen);
}

// --- Whole-buffer operations ----------------------------------------------

void all_report(void* param, int code, size_t)
{
    auto* all = static_cast<aio_socket_all_t*>(param);
    all->proc(all->param, code, all->bytes.load());
}

void skip_empty(aio_socket_all_t* all)
{
    // Afterwards count > 0 means vec[0] has bytes left, which all_done relies on to decide whether
    // to post again.
    while (all->count > 0 && all->vec[0].iov_len == 0) {
        ++all->vec;
        --all->count;
    }
}

void advance(aio_socket_all_t* all, size_t bytes)
{
    // Example: entry lengths {3, 5} and 4 bytes done: the first entry is dropped and the second
    // moves 1 byte in, leaving length 4.
    while (bytes > 0 && all->count > 0) {
        if (bytes >= all->vec[0].iov_len) {
            bytes -= all->vec[0].iov_len;
            ++all->vec;
            --all->count;
        } else {
            all->vec[0].iov_base = static_cast<char*>(all->vec[0].iov_base) + bytes;
            all->vec[0].iov_len -= bytes;
            bytes = 0;
        }
    }
    skip_empty(all);
}

void all_done(void* param, int code, size_t bytes);

int all_post(aio_socket_all_t* all)
{
    // Nothing left (an empty buffer): one empty operation completes it.
    iovec* vec = all->count > 0 ? all->vec : &all->one;
    int count = all->count > 0 ? all->count : 1;
    // Only reached when every entry was used or the buffer was empty; the single-buffer slot is
    // reused as a zero-length entry.
    if (all->count == 0) all->one.iov_len = 0;
    return all->sending ? aio_socket_send_v(all->socket, vec, count, all_done, all)
                        : aio_socket_recv_v(all->socket, vec, count, all_done, all);
}

void all_done(void* param, int code, size_t bytes)
{
    auto* all = static_cast<aio_socket_all_t*>(param);
    // An error, or 0 bytes (a receive that met the end of the stream), ends the whole operation
    // with the total so far.
    if (code == 0 && bytes > 0) {
        all->bytes.fetch_add(bytes);
        advance(all, bytes);
        // If the time-out has already taken the record (REPORTING or TIMED_OUT), no further post
        // is made.
        if (all->count > 0 && all->op.state.load() == PENDING) {
            // The overall limit is checked at each round. Example: started at 1000 ms with timeout
            // 500, a round that completes at 1500 ends with ETIMEDOUT even though bytes remain.
            if (all->timeout > 0 && aio_timeout_clock() >= all->start + static_cast<uint64_t>(all->timeout)) {
                code = ETIMEDOUT;
            } else {
                code = all_post(all);
                // Re-posted: the next completion returns here, and the record stays PENDING under
                // the same timer.
                if (code == 0) return;
            }
        }
    }
    // The record is free for the next start once this is settled.
    bool mine = claim(&all->op);
    // Copied before busy is cleared, because once busy is false a new start may overwrite proc,
    // param and bytes.
    aio_onsend proc = all->proc;
    void* user = all->param;
    size_t total = all->bytes.load();
    all->busy.store(false);
    if (mine) proc(user, code, total);
}

// vec null: the single buffer given.
int all_start(aio_socket_all_t* all, int timeout_ms, aio_socket_t* socket, const void* buffer, size_t bytes,
              iovec* vec, int n, bool sending, aio_onsend proc, void* param)
{
    // Only one chain per record: the flag stays set until all_done settles the last socket
    // operation.
    if (all->busy.exchange(true)) return EBUSY;
    all->one.iov_base = const_cast<void*>(buffer);
    all->one.iov_len = bytes;
    all->socket = socket;
    all->start = aio_timeout_clock();
    all->timeout = timeout_ms;
    all->sending = sending;
    all->vec = vec ? vec : &all->one;
    all->count = vec ? n : 1;
    all->bytes.store(0);
    all->proc = proc;
    all->param = param;
    skip_empty(all);
    // all_report goes in the onrecv slot, so a time-out reports the running total through the same
    // proc.
    prepare(&all->op, all_report, nullptr, all);
    int post_error = 0;
    // post_error keeps the first post's own result, which start_then_post hides (returning 0) when
    // a time-out was reported first.
    int error = start_then_post(&all->op, timeout_ms, [&] { return post_error = all_post(all); });
    // A failed first post means no all_done will run to clear busy.
    if (post_error != 0) all->busy.store(false);
    return error;
}

} // namespace

uint64_t aio_timeout_clock()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Example: tv_sec 12 and tv_nsec 345678901 give 12 * 1000 + 345 = 12345 ms.
    return static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000;
}

int aio_timeout_start(aio_timeout_t* timeout, int timeout_ms, void (*ontimeout)(void* param), void* param)
{
    time_wheel_t* w = wheel();
    if (!w) return -1;
    // A negative timeout is treated as 0, so the timer becomes due at the next
    // aio_timeout_process.
    timeout->timer.expire = aio_timeout_clock() + static_cast<uint64_t>(timeout_ms > 0 ? timeout_ms : 0);
    timeout->timer.ontimeout = ontimeout;
    timeout->timer.param = param;
    return twtimer_start(w, &timeout->timer);
}

int aio_timeout_stop(aio_timeout_t* timeout)
{
    time_wheel_t* w = wheel();
    return w ? twtimer_stop(w, &timeout->timer) : -1;
}

void aio_timeout_process()
{
    if (time_wheel_t* w = wheel()) twtimer_process(w, aio_timeout_clock());
}

int aio_recv(aio_recv_t* op, int timeout_ms, aio_socket_t* socket, void* buffer, size_t bytes, aio_onrecv proc,
             void* param)
{
    prepare(op, proc, nullptr, param);
    // The lambda captures by reference and runs inside start_then_post, before this function
    // returns.
    return start_then_post(op, timeout_ms, [&] { return aio_socket_recv(socket, buffer, bytes, on_done, op); });
}

int aio_recv_v(aio_recv_t* op, int timeout_ms, aio_socket_t* socket, iovec* vec, int n, aio_onrecv proc,
               void* param)
{
    prepare(op, proc, nullptr, param);
    return start_then_post(op, timeout_ms, [&] { return aio_socket_recv_v(socket, vec, n, on_done, op); });
}

int aio_recvfrom(aio_recv_t* op, int timeout_ms, aio_socket_t* socket, void* buffer, size_t bytes,
                 aio_onrecvfrom proc, void* param)
{
    prepare(op, nullptr, proc, param);
    return start_then_post(op, timeout_ms,
                           [&] { return aio_socket_recvfrom(socket, buffer, bytes, on_done_from, op); });
}

int aio_recvfrom_v(aio_recv_t* op, int timeout_ms, aio_socket_t* socket, iovec* vec, int n, aio_onrecvfrom proc,
                   void* param)
{
    prepare(op, nullptr, proc, param);
    return start_then_post(op, timeout_ms, [&] { return aio_socket_recvfrom_v(socket, vec, n, on_done_from, op); });
}

int aio_send(aio_send_t* op, int timeout_ms, aio_socket_t* socket, const void* buffer, size_t bytes,
             aio_onsend proc, void* param)
{
    prepare(op, proc, nullptr, param);
    // Sends use the onrecv slot and on_done, which carry the same code and byte-count arguments as
    // a send completion.
    return start_then_post(op, timeout_ms, [&] { return aio_socket_send(socket, buffer, bytes, on_done, op); });
}

int aio_send_v(aio_send_t* op, int timeout_ms, aio_socket_t* socket, iovec* vec, int n, aio_onsend proc,
               void* param)
{
    prepare(op, proc, nullptr, param);
    return start_then_post(op, timeout_ms, [&] { return aio_socket_send_v(socket, vec, n, on_done, op); });
}

int aio_sendto(aio_send_t* op, int timeout_ms, aio_socket_t* socket, const sockaddr* addr, socklen_t addrlen,
               const void* buffer, size_t bytes, aio_onsend proc, void* param)
{
    prepare(op, proc, nullptr, param);
    return start_then_post(
        op, timeout_ms, [&] { return aio_socket_sendto(socket, addr, addrlen, buffer, bytes, on_done, op); });
}

int aio_sendto_v(aio_send_t* op, int timeout_ms, aio_socket_t* socket, const sockaddr* addr, socklen_t addrlen,
                 iovec* vec, int n, aio_onsend proc, void* param)
{
    prepare(op, proc, nullptr, param);
    return start_then_post(op, timeout_ms,
                           [&] { return aio_socket_sendto_v(socket, addr, addrlen, vec, n, on_done, op); });
}

int aio_recv_retry(aio_recv_t* op, int timeout_ms)
{
    int state = op->state.load();
    // REPORTING is accepted for a call made from inside the time-out callback. The record is then
    // left PENDING, so on_timeout's final compare-exchange fails.
    if ((state != TIMED_OUT && state != REPORTING) || !op->state.compare_exchange_strong(state, PENDING)) return -1;
    // A completion arriving now waits until the timer is in the wheel.
    op->timed = true;
    // A timeout below 1 is raised to 1, so a retried receive always gets a timer rather than none.
    aio_timeout_start(&op->timeout, timeout_ms < 1 ? 1 : timeout_ms, on_timeout, op);
    return 0;
}

int aio_recvfrom_retry(aio_recv_t* op, int timeout_ms)
{
    // Same record and states; the from callback was already chosen by prepare.
    return aio_recv_retry(op, timeout_ms);
}

int aio_socket_send_all(aio_socket_all_t* all, int timeout_ms, aio_socket_t* socket, const void* buffer,
                        size_t bytes, aio_onsend proc, void* param)
{
    // A null vector makes all_start use its single-buffer slot with the given pointer and length.
    return all_start(all, timeout_ms, socket, buffer, bytes, nullptr, 0, true, proc, param);
}

int aio_socket_send_v_all(aio_socket_all_t* all, int timeout_ms, aio_socket_t* socket, iovec* vec, int n,
                          aio_onsend proc, void* param)
{
    return all_start(all, timeout_ms, socket, nullptr, 0, vec, n, true, proc, param);
}

int aio_socket_recv_all(aio_socket_all_t* all, int timeout_ms, aio_socket_t* socket, void* buffer, size_t bytes,
                        aio_onrecv proc, void* param)
{
    return all_start(all, timeout_ms, socket, buffer, bytes, nullptr, 0, false, proc, param);
}

int aio_socket_recv_v_all(aio_socket_all_t* all, int timeout_ms, aio_socket_t* socket, iovec* vec, int n,
                          aio_onrecv proc, void* param)
{
    return all_start(all, timeout_ms, socket, nullptr, 0, vec, n, false, proc, param);
}
