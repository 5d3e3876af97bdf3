#pragma once

// A casting dongle on the far end of a datagram socket pair, of a
// pseudo-terminal in raw mode that the box opens by its path as if it were a
// hidraw device, or of a fake hidraw device (with the dongle's vendor and
// product) at a path: it keeps every 4096-byte message the box writes and
// answers the n-th with the n-th reply of its script (an empty reply: no
// answer).

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <string>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "input/fake_device.h"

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
    enum Transport { kSocketPair, kTerminal, kFakeDevice };

    // kFakeDevice: the device is made at `path`.
    explicit FakeDongle(std::vector<Bytes> script, Transport transport = kSocketPair, const std::string& path = "")
        : script_(std::move(script))
    {
        if (transport == kFakeDevice) {
            FakeDeviceInfo info;
            info.name = "casting dongle";
            info.bus = 3;
            info.vendor = 0x15A2;
            info.product = 0xBD82;
            device_ = std::make_unique<FakeInputDevice>(path, info);
            path_ = path;
            ok_ = device_->ok();
            if (ok_) thread_ = std::thread([this] { run_device(); });
            return;
        }
        ok_ = transport == kSocketPair ? socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds_) == 0
                                       : open_terminal();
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
    // The path the box opens (a terminal's), for a link at /dev/hidraw<n>.
    const std::string& device_path() const { return path_; }
    std::vector<Bytes> received() const
    {
        std::lock_guard<std::mutex> guard(lock_);
        return received_;
    }

private:
    // fds_[1] is the terminal's master side; fds_[0] its other side, kept
    // open (and in raw mode) for as long as the dongle lives.
    bool open_terminal()
    {
        fds_[1] = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (fds_[1] < 0 || grantpt(fds_[1]) != 0 || unlockpt(fds_[1]) != 0) return false;
        const char* name = ptsname(fds_[1]);
        if (!name) return false;
        path_ = name;
        fds_[0] = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        struct termios raw;
        if (fds_[0] < 0 || tcgetattr(fds_[0], &raw) != 0) return false;
        cfmakeraw(&raw);
        return tcsetattr(fds_[0], TCSANOW, &raw) == 0;
    }

    void run()
    {
        Bytes buffer(8192);
        Bytes message; // a terminal hands over bytes, not reports: 4096 make one
        while (!stop_) {
            struct pollfd pfd = {fds_[1], POLLIN, 0};
            if (poll(&pfd, 1, 20) <= 0) continue;
            ssize_t n = read(fds_[1], buffer.data(), buffer.size());
            if (n <= 0) return;
            message.insert(message.end(), buffer.begin(), buffer.begin() + n);
            if (path_.empty() || message.size() >= 4096) answer(message);
        }
    }

    void run_device()
    {
        while (!stop_)
            for (Bytes& message : device_->receive(std::chrono::milliseconds(20))) answer(message);
    }

    void answer(Bytes& message)
    {
        size_t index;
        {
            std::lock_guard<std::mutex> guard(lock_);
            received_.push_back(message);
            index = received_.size() - 1;
        }
        message.clear();
        if (index >= script_.size() || script_[index].empty()) return;
        if (device_)
            device_->send(script_[index]);
        else
            (void)!write(fds_[1], script_[index].data(), script_[index].size());
    }

    std::vector<Bytes> script_;
    std::unique_ptr<FakeInputDevice> device_;
    std::string path_;
    int fds_[2] = {-1, -1};
    bool ok_ = false;
    std::atomic<bool> stop_{false};
    mutable std::mutex lock_;
    std::vector<Bytes> received_;
    std::thread thread_;
};
