#pragma once

// A casting dongle on the far end of a datagram socket pair: it keeps every
// 4096-byte message the box writes and answers the n-th with the n-th reply
// of its script (an empty reply: no answer).

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

using Bytes = std::vector<uint8_t>;

// A dongle's reply: the header with the command byte, padded to `size`.
inline Bytes dongle_reply(uint8_t command, size_t size = 64)
{
    Bytes reply(size, 0);
    const uint8_t head[16] = {0xAA, 0xBB, 0xCC, 0xDD, 0x03, 0, 0, 0, 16, 0, 1, 0, 0, 0, 0, command};
    std::copy(head, head + 16, reply.begin());
    return reply;
}

class FakeDongle {
public:
    explicit FakeDongle(std::vector<Bytes> script) : script_(std::move(script))
    {
        ok_ = socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds_) == 0;
        if (ok_) thread_ = std::thread([this] { run(); });
    }
    ~FakeDongle()
    {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        for (int fd : fds_)
            if (fd >= 0) close(fd);
    }
    FakeDongle(const FakeDongle&) = delete;
    FakeDongle& operator=(const FakeDongle&) = delete;

    bool ok() const { return ok_; }
    // The box's end, as the device it opened.
    int device() const { return fds_[0]; }
    std::vector<Bytes> received() const
    {
        std::lock_guard<std::mutex> guard(lock_);
        return received_;
    }

private:
    void run()
    {
        Bytes buffer(8192);
        while (!stop_) {
            struct pollfd pfd = {fds_[1], POLLIN, 0};
            if (poll(&pfd, 1, 20) <= 0) continue;
            ssize_t n = read(fds_[1], buffer.data(), buffer.size());
            if (n <= 0) return;
            size_t index;
            {
                std::lock_guard<std::mutex> guard(lock_);
                received_.emplace_back(buffer.begin(), buffer.begin() + n);
                index = received_.size() - 1;
            }
            if (index < script_.size() && !script_[index].empty())
                (void)!write(fds_[1], script_[index].data(), script_[index].size());
        }
    }

    std::vector<Bytes> script_;
    int fds_[2] = {-1, -1};
    bool ok_ = false;
    std::atomic<bool> stop_{false};
    mutable std::mutex lock_;
    std::vector<Bytes> received_;
    std::thread thread_;
};
