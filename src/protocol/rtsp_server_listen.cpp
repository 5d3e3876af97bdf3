/*
 * Accepts TCP clients for the RTSP server and turns each into a session. rtsp_server_listen binds
 * the first usable address and starts asynchronous accepting with on_accept. on_accept drops
 * clients once stopped, applies the per-address newcomer limit and the session cap, then hands the
 * socket to rtsp_session_create. The places record of live sessions and newcomers is shared with
 * the sessions. The listener is deleted only in on_accept_stopped, after rtsp_server_unlisten.
 */
#include "protocol/rtsp_server_listen.h"

#include "protocol/aio_accept.h"
#include "protocol/rtsp_server_session.h"

#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "log_budget.h"

struct rtsp_server_listener_t {
    aio_accept_t* accept = nullptr;
    void* param = nullptr;
    rtsp_listen_handler_t handler{};
    int port = 0;
    std::atomic<bool> stopped{false};
    std::atomic<int> recv_timeout{RTSP_SESSION_RECV_TIMEOUT};
    std::atomic<int> send_timeout{RTSP_SESSION_SEND_TIMEOUT};
    // Read at each accept, so a change applies from the next client on; 0 or less means no cap.
    std::atomic<int> max_sessions{0};
    std::atomic<bool> limit_newcomers{false};
    // Shared with the sessions, as they may outlive the listener.
    std::shared_ptr<rtsp_session_places> places = std::make_shared<rtsp_session_places>();
    // Lines about clients refused, which come as fast as a peer connects.
    std::mutex refusals_lock;
    LogBudget refusals{"rtsp_server_listen: refused clients"};
};

namespace {

// The budget of the lines about refused clients, held until the lock goes.
// Settled at every accept: the count of lines held back is told at the next
// client after a quiet second.
std::unique_lock<std::mutex> refusal_budget(rtsp_server_listener_t* listener)
{
    std::unique_lock<std::mutex> guard(listener->refusals_lock);
    listener->refusals.settle();
    return guard;
}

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
        LOG_INFO.format("http_server_onaccept code: %d", code);
        return;
    }
    // The guard is dropped at once: only the settling is wanted here, not holding the lock through
    // the checks below.
    refusal_budget(listener); // settled, and let go
    rtsp_session_places& places = *listener->places;
    std::string newcomer_from;
    if (listener->limit_newcomers.load()) {
        char ip[INET6_ADDRSTRLEN];
        unsigned short port;
        rtsp_session_peer_text(addr, ip, &port);
        // A client refused here is closed before any session place is taken.
        if (!places.newcomers.admit(ip)) {
            close(socket);
            auto held = refusal_budget(listener);
            LOG_WITHIN(listener->refusals, INFO) << "rtsp_server_listen: " << ip << " has "
                                                 << NewcomerLimit::kPerAddress
                                                 << " connections without a request, a new one refused";
            return;
        }
        // The address goes with the session, and is handed back through settled if the session cap
        // refuses the client below.
        newcomer_from = ip;
    }
    // The place is taken before the check, so that accepts on two threads
    // cannot both take the last one.
    const int most = listener->max_sessions.load();
    // fetch_add returns the count before this client. With most 2 and two sessions alive it
    // returns 2, so the client is refused and the count put back; most 0 or less never refuses.
    if (places.alive.fetch_add(1) >= most && most > 0) {
        --places.alive;
        if (!newcomer_from.empty()) places.newcomers.settled(newcomer_from);
        close(socket);
        auto held = refusal_budget(listener);
        LOG_WITHIN(listener->refusals, INFO) << "rtsp_server_listen: " << most << " sessions, a new client refused";
        return;
    }
    // Time-outs are read now, so rtsp_server_listen_set_timeout affects only sessions accepted
    // later.
    rtsp_session_create(socket, addr, addrlen, &listener->handler, listener->param, listener->recv_timeout.load(),
                        listener->send_timeout.load(), listener->places, std::move(newcomer_from));
}

// Runs once accepting has stopped, so the listener is deleted here rather than in
// rtsp_server_unlisten.
void on_accept_stopped(void* param)
{
    auto* listener = static_cast<rtsp_server_listener_t*>(param);
    listener->refusals.end();
    delete listener;
}

// The first address of the list that a listening socket can be made on.
int listen_on(addrinfo* list, int* port)
{
    // Each address is tried in turn; a socket failing any step is closed and the next address
    // tried.
    for (addrinfo* a = list; a; a = a->ai_next) {
        int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) continue;
        int on = 1, off = 0;
        sockaddr_storage bound = {};
        socklen_t len = sizeof(bound);
        // IPV6_V6ONLY is turned off so an IPv6 wildcard socket also takes IPv4 clients.
        // getsockname gives the port actually bound, which differs from the one asked for when
        // that was 0.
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
    // With ip null, AI_PASSIVE yields wildcard addresses; AI_NUMERICSERV keeps the port string
    // from any service lookup.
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
    // One exit serves both failures: deleting a null listener does nothing, and the socket is
    // closed since no accept owns it.
    if (!listener || !listener->accept) {
        LOG_ERROR.format("rtsp_server_listen(%s, %d): start accept error.", ip ? ip : "", port);
        close(fd);
        delete listener;
        return nullptr;
    }
    return listener;
}

int rtsp_server_unlisten(rtsp_server_listener_t* listener)
{
    if (!listener) return -1;
    // Set before stopping, so an accept completing meanwhile closes its socket in on_accept
    // instead of starting a session.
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

void rtsp_server_listen_limit_newcomers(rtsp_server_listener_t* listener, bool on)
{
    listener->limit_newcomers.store(on);
}
