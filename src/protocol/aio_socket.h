#pragma once
// Asynchronous sockets on epoll: the owner posts at most one operation per
// direction (read side: accept, receive; write side: connect, send) with a
// completion callback; worker threads wait on one shared epoll set, perform
// the system call once the socket is ready and call the callback. Worker 0
// also drives the timing wheel of the time-outs (aio_timeout.h).
//
// Post calls return 0 or an error number (EBUSY when an operation of the
// same direction is pending). Completion codes are error numbers too: 0 with
// the byte count, or the error with 0 bytes. A hang-up or socket error ends
// a pending operation with EPIPE; data the peer sent before closing is still
// delivered first, and the end of the stream then completes a receive with
// code 0 and 0 bytes.
#include <sys/socket.h>
#include <sys/uio.h>

#include <cstddef>

struct aio_socket_t;

typedef void (*aio_onaccept)(void* param, int code, int socket, const struct sockaddr* addr, socklen_t addrlen);
typedef void (*aio_onconnect)(void* param, int code);
typedef void (*aio_onrecv)(void* param, int code, size_t bytes);
typedef void (*aio_onsend)(void* param, int code, size_t bytes);
typedef void (*aio_onrecvfrom)(void* param, int code, size_t bytes, const struct sockaddr* addr, socklen_t addrlen);
// local is the address the datagram was sent to, when the socket asked for
// it (IP_PKTINFO, IPV6_RECVPKTINFO); else null.
typedef void (*aio_onrecvmsg)(void* param, int code, size_t bytes, const struct sockaddr* peer, socklen_t peerlen,
                              const struct sockaddr* local, socklen_t locallen);
typedef void (*aio_ondestroy)(void* param);

// Most worker threads.
constexpr int AIO_WORKER_MAX = 1000;

// Creates the epoll set and starts n workers (at most AIO_WORKER_MAX; 0
// starts none). 0, or -1 when the epoll set cannot be made, a worker could
// not be started, or the workers already run.
int aio_worker_init(int n);
// Stops and joins the n workers (a worker calling it is detached instead)
// and closes the epoll set.
int aio_worker_clean(int n);

// own: close the socket when the object is released. Null when out of
// memory or descriptors.
aio_socket_t* aio_socket_create(int socket, int own);
// Shuts the socket down in both directions, so pending operations complete;
// the object is released (ondestroy called) after the last completion.
int aio_socket_destroy(aio_socket_t* socket, aio_ondestroy ondestroy, void* param);

int aio_socket_accept(aio_socket_t* socket, aio_onaccept proc, void* param);
// The socket is switched to non-blocking for the connect call only.
int aio_socket_connect(aio_socket_t* socket, const struct sockaddr* addr, socklen_t addrlen, aio_onconnect proc,
                       void* param);

// Buffers and vectors stay the caller's and must live until the completion.
int aio_socket_recv(aio_socket_t* socket, void* buffer, size_t bytes, aio_onrecv proc, void* param);
int aio_socket_send(aio_socket_t* socket, const void* buffer, size_t bytes, aio_onsend proc, void* param);
int aio_socket_recv_v(aio_socket_t* socket, struct iovec* vec, int n, aio_onrecv proc, void* param);
int aio_socket_send_v(aio_socket_t* socket, struct iovec* vec, int n, aio_onsend proc, void* param);

int aio_socket_recvfrom(aio_socket_t* socket, void* buffer, size_t bytes, aio_onrecvfrom proc, void* param);
int aio_socket_sendto(aio_socket_t* socket, const struct sockaddr* addr, socklen_t addrlen, const void* buffer,
                      size_t bytes, aio_onsend proc, void* param);
int aio_socket_recvfrom_v(aio_socket_t* socket, struct iovec* vec, int n, aio_onrecvfrom proc, void* param);
int aio_socket_sendto_v(aio_socket_t* socket, const struct sockaddr* addr, socklen_t addrlen, struct iovec* vec,
                        int n, aio_onsend proc, void* param);

int aio_socket_recvmsg(aio_socket_t* socket, void* buffer, size_t bytes, aio_onrecvmsg proc, void* param);
int aio_socket_recvmsg_v(aio_socket_t* socket, struct iovec* vec, int n, aio_onrecvmsg proc, void* param);
// local (may be null) chooses the source address of the datagram.
int aio_socket_sendmsg(aio_socket_t* socket, const struct sockaddr* peer, socklen_t peerlen,
                       const struct sockaddr* local, socklen_t locallen, const void* buffer, size_t bytes,
                       aio_onsend proc, void* param);
int aio_socket_sendmsg_v(aio_socket_t* socket, const struct sockaddr* peer, socklen_t peerlen,
                         const struct sockaddr* local, socklen_t locallen, struct iovec* vec, int n,
                         aio_onsend proc, void* param);
