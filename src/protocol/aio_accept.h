#pragma once
// Keeps an accept posted on a listening socket. Each accepted connection is
// handed to onaccept(param, 0, socket, address, length); an error is handed
// on as onaccept(param, code, -1, null, 0). A failed accept does not end
// accepting: it is posted again, after a short pause when descriptors or
// memory ran out; only a listening socket that broke ends it.
#include "protocol/aio_socket.h"

struct aio_accept_t;

// The pause after an accept failed for want of descriptors or memory.
constexpr int AIO_ACCEPT_PAUSE_MS = 100;

// Takes over the listening socket (closed when the object goes); null on
// failure, the socket then staying the caller's.
aio_accept_t* aio_accept_start(int socket, aio_onaccept onaccept, void* param);
// Stops accepting. Once the last pending accept has been delivered (an
// accept that completes after the stop is handed on, then followed by
// onaccept(param, -1, -1, null, 0)), ondestroy(param) is called and the
// object freed.
int aio_accept_stop(aio_accept_t* accept, aio_ondestroy ondestroy, void* param);
