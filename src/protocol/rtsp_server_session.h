#pragma once
// One accepted RTSP client of the listener.
#include "protocol/rtsp_server_listen.h"

#include <sys/socket.h>

#include <atomic>
#include <memory>

// Takes over the socket in every case. 0, -12 when out of memory, -107 when
// the first receive could not be posted. `alive` (may be null) has been
// counted up for this session already; it is counted down as the session
// ends, or at once when it cannot be made.
int rtsp_session_create(int socket, const sockaddr* addr, socklen_t addrlen, const rtsp_listen_handler_t* handler,
                        void* param, int recv_timeout_ms, int send_timeout_ms,
                        std::shared_ptr<std::atomic<int>> alive = nullptr);
