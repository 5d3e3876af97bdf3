#pragma once
// Shared pieces of the asynchronous-socket tests: the workers, a recorder
// of completions and socket pairs.
#include "protocol/aio_socket.h"

#include "common/loopback_peer.h"
#include "common/wait_until.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <string>
#include <vector>

// Four workers for the length of one test.
class AioWorkers : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(0, aio_worker_init(kWorkers)); }
    void TearDown() override { aio_worker_clean(kWorkers); }
    static constexpr int kWorkers = 4;
};

// Completions as they arrive on the workers.
struct Completion {
    std::string what;
    int code;
    size_t bytes;
};

class Recorder {
public:
    void add(const std::string& what, int code, size_t bytes)
    {
        std::lock_guard<std::mutex> guard(mutex_);
        list_.push_back({what, code, bytes});
    }
    size_t count() const
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return list_.size();
    }
    std::vector<Completion> all() const
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return list_;
    }
    bool wait_for(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const
    {
        return wait_until([&] { return count() >= n; }, timeout);
    }
    // The first completion named `what`; code -1000 when there is none.
    Completion find(const std::string& what) const
    {
        std::lock_guard<std::mutex> guard(mutex_);
        for (const Completion& c : list_)
            if (c.what == what) return c;
        return {what, -1000, 0};
    }

private:
    mutable std::mutex mutex_;
    std::vector<Completion> list_;
};

// Callbacks that record into a Recorder given as param.
inline void record_recv(void* param, int code, size_t bytes)
{
    static_cast<Recorder*>(param)->add("recv", code, bytes);
}
inline void record_send(void* param, int code, size_t bytes)
{
    static_cast<Recorder*>(param)->add("send", code, bytes);
}
inline void record_destroy(void* param)
{
    static_cast<Recorder*>(param)->add("destroy", 0, 0);
}

// Two connected stream sockets: [0] for the code under test, [1] the peer.
struct StreamPair {
    int fd[2] = {-1, -1};
    ~StreamPair()
    {
        for (int f : fd)
            if (f >= 0) close(f);
    }
    // Hands [0] over to an owner that closes it.
    int take() { return std::exchange(fd[0], -1); }
    void close_peer()
    {
        close(fd[1]);
        fd[1] = -1;
    }
};

inline bool make_socketpair(StreamPair& pair)
{
    return socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair.fd) == 0;
}

inline bool make_tcp_pair(StreamPair& pair)
{
    int listener = loopback::listen_tcp(0);
    if (listener < 0) return false;
    pair.fd[1] = loopback::connect_tcp(loopback::local_port(listener));
    pair.fd[0] = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    close(listener);
    return pair.fd[0] >= 0 && pair.fd[1] >= 0;
}

// Shrinks the buffers between the two and fills them, so that a send from
// `from` waits until the other side reads.
inline void fill_send_buffer(int from, int to)
{
    int small = 4096;
    setsockopt(from, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    setsockopt(to, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    char chunk[4096] = {};
    while (send(from, chunk, sizeof chunk, MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
    }
}
