#pragma once
// One accepted RTSP client of the listener.
#include "protocol/rtsp_server_listen.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <memory>
#include <string>

#include "netutil/newcomer_limit.h"

// What a listener shares with its sessions, which may outlive it: how many
// are alive, and per client address those whose client has not yet sent a
// whole request.
struct rtsp_session_places {
    std::atomic<int> alive{0};
    NewcomerLimit newcomers;
};

// Takes over the socket in every case. 0, -12 when out of memory, -107 when
// the first receive could not be posted. The session has been counted in
// `places` (may be null) as alive already, and as a newcomer of
// `newcomer_from` unless that is empty; it leaves both counts as it ends,
// the newcomer one already at its first whole request, or at once when it
// cannot be made.
int rtsp_session_create(int socket, const sockaddr* addr, socklen_t addrlen, const rtsp_listen_handler_t* handler,
                        void* param, int recv_timeout_ms, int send_timeout_ms,
                        std::shared_ptr<rtsp_session_places> places = nullptr, std::string newcomer_from = {});
// The address text of a peer (IPv4 or IPv6; empty for another family), and
// its port.
void rtsp_session_peer_text(const sockaddr* addr, char ip[INET6_ADDRSTRLEN], unsigned short* port);
