#pragma once
// A reference-counted socket transport over the asynchronous sockets:
// per-operation time-outs, whole-buffer sends (one at a time) and a handler
// table. ondestroy runs once every pending completion has been delivered
// after aio_transport_destroy.
#include "protocol/aio_socket.h"

#include <cstddef>
#include <cstdint>

struct aio_transport_t;

struct aio_transport_handler_t {
    void (*ondestroy)(void* param);
    void (*onrecv)(void* param, int code, size_t bytes);
    void (*onrecvfrom)(void* param, int code, size_t bytes, const struct sockaddr* addr, socklen_t addrlen);
    void (*onsend)(void* param, int code, size_t bytes);
};

// Default time-outs in ms.
constexpr int AIO_TRANSPORT_RECV_TIMEOUT = 240000;
constexpr int AIO_TRANSPORT_SEND_TIMEOUT = 120000;

// Takes over the socket (closed when the transport goes). Null on failure.
aio_transport_t* aio_transport_create(int socket, const aio_transport_handler_t* handler, void* param);
aio_transport_t* aio_transport_create2(aio_socket_t* socket, const aio_transport_handler_t* handler, void* param);
int aio_transport_destroy(aio_transport_t* transport);

// 0, -1 when the transport is gone, -11 when a send is still pending, or the
// post's error number. A receive time-out is reported only when no send
// completed within the last receive time-out; otherwise the receive goes on
// waiting.
int aio_transport_send(aio_transport_t* transport, const void* data, size_t bytes);
// The vector is advanced in place while it is sent.
int aio_transport_send_v(aio_transport_t* transport, struct iovec* vec, int n);
int aio_transport_sendto(aio_transport_t* transport, const struct sockaddr* addr, socklen_t addrlen,
                         const void* data, size_t bytes);
int aio_transport_sendto_v(aio_transport_t* transport, const struct sockaddr* addr, socklen_t addrlen,
                           struct iovec* vec, int n);
int aio_transport_recv(aio_transport_t* transport, void* data, size_t bytes);
int aio_transport_recv_v(aio_transport_t* transport, struct iovec* vec, int n);
int aio_transport_recvfrom(aio_transport_t* transport, void* data, size_t bytes);
int aio_transport_recvfrom_v(aio_transport_t* transport, struct iovec* vec, int n);

// A send its owner made on the socket itself completed now: it counts as
// one of the transport's for the receive time-out.
void aio_transport_sent(aio_transport_t* transport);

// Receives posted from now on time out at `deadline` (aio_timeout_clock ms)
// at the latest, whatever was sent meanwhile; 0 takes the deadline away.
void aio_transport_set_recv_deadline(aio_transport_t* transport, uint64_t deadline);

// 0 or less: no time-out; other values are held to 100 .. 7200000 ms.
int aio_transport_set_timeout(aio_transport_t* transport, int recv_ms, int send_ms);
int aio_transport_get_timeout(aio_transport_t* transport, int* recv_ms, int* send_ms);
