/*
 * Runs a length-framed echo server on bare libevent, on a thread of its own. The constructor makes
 * a thread-safe base, binds a listener to loopback::address(0), records the port the socket got
 * and starts the loop. OnAccept wraps each accepted socket in a bufferevent whose read callback is
 * echo_frames, and records it in open_. OnEvent frees it on end of stream or error. The destructor
 * stops the loop and joins the thread before freeing what is left.
 */
#include "libevent_echo_server.h"

#include <arpa/inet.h>
#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <event2/listener.h>
#include <event2/thread.h>
#include <netinet/tcp.h>

#include <cstdint>
#include <cstring>

#include "common/loopback_peer.h"

namespace {

// Moves every whole frame (4-byte big-endian length, then body) from the
// input to the output; bufferevent writes it once the callback returns.
void echo_frames(struct bufferevent* bev, void*)
{
    struct evbuffer* input = bufferevent_get_input(bev);
    struct evbuffer* output = bufferevent_get_output(bev);
    for (;;) {
        uint32_t be;
        // Copies the length prefix without draining it, so a frame whose header or body is still
        // incomplete stays whole in the input for the next read callback.
        if (evbuffer_copyout(input, &be, sizeof be) != static_cast<ev_ssize_t>(sizeof be)) return;
        // For example, a prefix of 00 00 00 10 gives 16, so the whole frame is 20 bytes.
        size_t whole = sizeof be + ntohl(be);
        if (evbuffer_get_length(input) < whole) return;
        // Moves exactly one frame; any bytes after it are checked on the next turn of the loop.
        evbuffer_remove_buffer(input, output, whole);
    }
}

} // namespace

void LibeventEchoServer::OnEvent(struct bufferevent* bev, short events, void* arg)
{
    if ((events & (BEV_EVENT_EOF | BEV_EVENT_ERROR)) == 0) return;
    // Erased before the free so the destructor never frees this bufferevent a second time.
    static_cast<LibeventEchoServer*>(arg)->open_.erase(bev);
    bufferevent_free(bev);
}

void LibeventEchoServer::OnAccept(struct evconnlistener* listener, int fd, struct sockaddr*, int, void* arg)
{
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // With BEV_OPT_CLOSE_ON_FREE, freeing the bufferevent also closes fd.
    struct bufferevent* bev = bufferevent_socket_new(evconnlistener_get_base(listener), fd, BEV_OPT_CLOSE_ON_FREE);
    bufferevent_setcb(bev, echo_frames, nullptr, &LibeventEchoServer::OnEvent, arg);
    bufferevent_enable(bev, EV_READ | EV_WRITE);
    static_cast<LibeventEchoServer*>(arg)->open_.insert(bev);
}

LibeventEchoServer::LibeventEchoServer()
{
    // Must come before event_base_new so the base gets locks; the destructor calls
    // event_base_loopbreak from another thread.
    evthread_use_pthreads();
    base_ = event_base_new();
    sockaddr_in addr = loopback::address(0);
    listener_ = evconnlistener_new_bind(base_, &LibeventEchoServer::OnAccept, this, LEV_OPT_CLOSE_ON_FREE | LEV_OPT_REUSEABLE, 128,
                                        reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    if (listener_) port_ = loopback::local_port(evconnlistener_get_fd(listener_));
    // EVLOOP_NO_EXIT_ON_EMPTY keeps the loop running even when it has no events, such as when the
    // bind failed.
    thread_ = std::thread([this] { event_base_loop(base_, EVLOOP_NO_EXIT_ON_EMPTY); });
}

LibeventEchoServer::~LibeventEchoServer()
{
    event_base_loopbreak(base_);
    thread_.join();
    // Safe to walk open_ only after the join, since until then the loop thread changes it.
    for (struct bufferevent* bev : open_) bufferevent_free(bev);
    if (listener_) evconnlistener_free(listener_);
    event_base_free(base_);
}

int LibeventEchoServer::Connect() const { return loopback::connect_tcp(port_); }
