#pragma once
// Time-outs of asynchronous socket operations, on the process-wide timing
// wheel that worker 0 drives. Each timed operation reports exactly once: its
// completion, or ETIMEDOUT (110) when the time-out passes first. A time-out
// does not cancel the socket operation: it stays posted, and its late
// completion is dropped (a receive may instead be re-armed with
// aio_recv_retry from the time-out callback).
#include "protocol/aio_socket.h"
#include "protocol/time_wheel.h"

#include <atomic>
#include <cstdint>

// Monotonic clock of the time-outs, in ms.
uint64_t aio_timeout_clock();

// A bare timer on the wheel: fires ontimeout(param) once timeout_ms have
// passed. The node must stay alive until it fired or was stopped.
struct aio_timeout_t {
    twtimer_t timer;
};
int aio_timeout_start(aio_timeout_t* timeout, int timeout_ms, void (*ontimeout)(void* param), void* param);
// 0 when stopped before firing; -1 when it was not in the wheel (fired,
// firing right now, or never started).
int aio_timeout_stop(aio_timeout_t* timeout);
// Fires what is due; worker 0 calls it.
void aio_timeout_process();

// The record of one timed operation; owned by the caller and alive until the
// operation reported.
struct aio_recv_t {
    aio_timeout_t timeout;
    std::atomic<int> state; // 0 idle, 1 pending, 2 timed out, 3 time-out being reported
    bool timed;
    aio_onrecv onrecv; // receive and send forms
    aio_onrecvfrom onrecvfrom;
    void* param;
};
typedef aio_recv_t aio_send_t;

// timeout_ms 0 or less: no time-out. Each returns 0 or the post's error
// number.
int aio_recv(aio_recv_t* op, int timeout_ms, aio_socket_t* socket, void* buffer, size_t bytes, aio_onrecv proc,
             void* param);
int aio_recv_v(aio_recv_t* op, int timeout_ms, aio_socket_t* socket, struct iovec* vec, int n, aio_onrecv proc,
               void* param);
int aio_recvfrom(aio_recv_t* op, int timeout_ms, aio_socket_t* socket, void* buffer, size_t bytes,
                 aio_onrecvfrom proc, void* param);
int aio_recvfrom_v(aio_recv_t* op, int timeout_ms, aio_socket_t* socket, struct iovec* vec, int n,
                   aio_onrecvfrom proc, void* param);
int aio_send(aio_send_t* op, int timeout_ms, aio_socket_t* socket, const void* buffer, size_t bytes,
             aio_onsend proc, void* param);
int aio_send_v(aio_send_t* op, int timeout_ms, aio_socket_t* socket, struct iovec* vec, int n, aio_onsend proc,
               void* param);
int aio_sendto(aio_send_t* op, int timeout_ms, aio_socket_t* socket, const struct sockaddr* addr,
               socklen_t addrlen, const void* buffer, size_t bytes, aio_onsend proc, void* param);
int aio_sendto_v(aio_send_t* op, int timeout_ms, aio_socket_t* socket, const struct sockaddr* addr,
                 socklen_t addrlen, struct iovec* vec, int n, aio_onsend proc, void* param);
// Re-arms a receive whose time-out was reported, the socket operation still
// being posted: 0, or -1 when the receive is not in the timed-out state.
int aio_recv_retry(aio_recv_t* op, int timeout_ms);
int aio_recvfrom_retry(aio_recv_t* op, int timeout_ms);

// A whole buffer or vector sent (or received) by repeated operations under
// one overall time-out; the callback gets the code and the total bytes done.
// A vector is advanced in place. A receive that meets the end of the stream
// ends with code 0 and the bytes it got. A record whose last socket
// operation is still out (after a time-out) refuses a new start with EBUSY.
struct aio_socket_all_t {
    aio_recv_t op;
    aio_socket_t* socket;
    uint64_t start;
    int timeout;
    bool sending;
    iovec one;
    iovec* vec;
    int count;
    std::atomic<size_t> bytes;
    std::atomic<bool> busy;
    aio_onsend proc;
    void* param;
};
int aio_socket_send_all(aio_socket_all_t* all, int timeout_ms, aio_socket_t* socket, const void* buffer,
                        size_t bytes, aio_onsend proc, void* param);
int aio_socket_send_v_all(aio_socket_all_t* all, int timeout_ms, aio_socket_t* socket, struct iovec* vec, int n,
                          aio_onsend proc, void* param);
int aio_socket_recv_all(aio_socket_all_t* all, int timeout_ms, aio_socket_t* socket, void* buffer, size_t bytes,
                        aio_onrecv proc, void* param);
int aio_socket_recv_v_all(aio_socket_all_t* all, int timeout_ms, aio_socket_t* socket, struct iovec* vec, int n,
                          aio_onrecv proc, void* param);
