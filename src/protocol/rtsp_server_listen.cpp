#include "protocol/rtsp_server_listen.h"

#include "protocol/aio_accept.h"
#include "protocol/rtsp_server_session.h"

#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <cstdio>
#include <new>
#include <string>

struct rtsp_server_listener_t {
    aio_accept_t* accept = nullptr;
    void* param = nullptr;
    rtsp_listen_handler_t handler{};
    int port = 0;
    std::atomic<bool> stopped{false};
    std::atomic<int> recv_timeout{RTSP_SESSION_RECV_TIMEOUT};
    std::atomic<int> send_timeout{RTSP_SESSION_SEND_TIMEOUT};
    std::atomic<int> max_sessions{0};
    // Sessions alive; shared with them, as they may outlive the listener.
    std::shared_ptr<std::atomic<int>> sessions = std::make_shared<std::atomic<int>>(0);
};

namespace {

void on_accept(void* param, int code, int socket, const sockaddr* addr, socklen_t addrlen)
{
    auto* listener = static_cast<rtsp_server_listener_t*>(param);
    // After unlisten: the listening socket's own end, or a connection that
    // raced with it (the owner is going away).
    if (listener->stopped.load()) {
        if (code == 0) close(socket);
        return;
    }
    if (code != 0) {
        printf("http_server_onaccept code: %d\n", code);
        return;
    }
    // The place is taken before the check, so that accepts on two threads
    // cannot both take the last one.
    const int most = listener->max_sessions.load();
    if (listener->sessions->fetch_add(1) >= most && most > 0) {
        --*listener->sessions;
        printf("rtsp_server_listen: %d sessions, a new client refused\n", most);
        close(socket);
        return;
    }
    rtsp_session_create(socket, addr, addrlen, &listener->handler, listener->param, listener->recv_timeout.load(),
                        listener->send_timeout.load(), listener->sessions);
}

void on_accept_stopped(void* param)
{
    delete static_cast<rtsp_server_listener_t*>(param);
}

// The first address of the list that a listening socket can be made on.
int listen_on(addrinfo* list, int* port)
{
    for (addrinfo* a = list; a; a = a->ai_next) {
        int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) continue;
        int on = 1, off = 0;
        sockaddr_storage bound = {};
        socklen_t len = sizeof(bound);
        if (setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on)) == 0 &&
            (a->ai_family != AF_INET6 || setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off)) == 0) &&
            bind(fd, a->ai_addr, a->ai_addrlen) == 0 && listen(fd, 4096) == 0 &&
            getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) == 0) {
            *port = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                                      : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
            return fd;
        }
        close(fd);
    }
    return -1;
}

} // namespace

rtsp_server_listener_t* rtsp_server_listen(const char* ip, int port, const rtsp_listen_handler_t* handler,
                                           void* param)
{
    addrinfo hints = {};
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (getaddrinfo(ip, std::to_string(port).c_str(), &hints, &list) != 0) return nullptr;
    int bound_port = 0;
    int fd = listen_on(list, &bound_port);
    freeaddrinfo(list);
    if (fd < 0) return nullptr;

    auto* listener = new (std::nothrow) rtsp_server_listener_t();
    if (listener) {
        listener->param = param;
        listener->handler = *handler;
        listener->port = bound_port;
        listener->accept = aio_accept_start(fd, on_accept, listener);
    }
    if (!listener || !listener->accept) {
        printf("rtsp_server_listen(%s, %d): start accept error.\n", ip ? ip : "", port);
        close(fd);
        delete listener;
        return nullptr;
    }
    return listener;
}

int rtsp_server_unlisten(rtsp_server_listener_t* listener)
{
    if (!listener) return -1;
    listener->stopped.store(true);
    return aio_accept_stop(listener->accept, on_accept_stopped, listener);
}

int rtsp_server_listen_port(rtsp_server_listener_t* listener)
{
    return listener->port;
}

void rtsp_server_listen_set_timeout(rtsp_server_listener_t* listener, int recv_ms, int send_ms)
{
    listener->recv_timeout.store(recv_ms);
    listener->send_timeout.store(send_ms);
}

void rtsp_server_listen_set_max_sessions(rtsp_server_listener_t* listener, int count)
{
    listener->max_sessions.store(count);
}
