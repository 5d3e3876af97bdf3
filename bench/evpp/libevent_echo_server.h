#pragma once

// The comparison for the echo benchmark: the same framed echo written
// straight on libevent's bufferevents, on a thread of its own, with
// no-delay on as the box's servers set it.

#include <set>
#include <thread>

struct bufferevent;
struct event_base;
struct evconnlistener;
struct sockaddr;

class LibeventEchoServer {
public:
    LibeventEchoServer();
    ~LibeventEchoServer();
    LibeventEchoServer(const LibeventEchoServer&) = delete;
    LibeventEchoServer& operator=(const LibeventEchoServer&) = delete;

    // A blocking client connected to it (the unit tests' loopback helper).
    int Connect() const;

private:
    static void OnAccept(struct evconnlistener* listener, int fd, struct sockaddr* peer, int len, void* arg);
    static void OnEvent(struct bufferevent* bev, short events, void* arg);

    struct event_base* base_ = nullptr;
    struct evconnlistener* listener_ = nullptr;
    int port_ = 0;
    std::thread thread_;
    // Loop thread only, then the destructor once the thread has ended.
    std::set<struct bufferevent*> open_;
};
