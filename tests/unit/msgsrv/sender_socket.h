#pragma once

// A sender's TCP connection to the message server, as the tests drive it.

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "common/loopback_peer.h"
#include "sender_frames.h"

namespace sender {

// A sender's TCP connection, from 127.0.0.1 or a given local address.
class Sender {
public:
    explicit Sender(int port, const char* from = nullptr)
    {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (from) {
            sockaddr_in local = {};
            local.sin_family = AF_INET;
            inet_pton(AF_INET, from, &local.sin_addr);
            bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
        }
        sockaddr_in addr = loopback::address(port);
        if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            close(fd_);
            fd_ = -1;
        }
        loopback::set_timeouts(fd_, 10);
    }
    ~Sender() { close_now(); }
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;

    void close_now()
    {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }
    int fd() const { return fd_; }
    // The sender's own address, as the server names its peer.
    std::string local_addr() const { return loopback::local_addr(fd_); }
    bool send(const std::string& bytes) { return loopback::write_all(fd_, bytes); }
    // The next n bytes from the box, as hex.
    std::string read_hex(size_t n) { return to_hex(loopback::read_exact(fd_, n)); }
    // Sends a heartbeat and reads everything up to its echo: the box has
    // handled all that was sent before. The bytes that came first, as hex
    // (read expected echoes first). A busy machine may take its time over
    // what came before (each start or stop makes the next wait as long as it
    // took): the echo is waited for up to a minute. Should it not come by
    // then, it still counts: the next sync reads past it, and hands back
    // only what came after it, not the replies this one gave up on.
    std::string sync()
    {
        if (!send(one(0x66))) return "send failed";
        ++echoes_due_;
        const std::string echo = hex("0000000166");
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        std::string got;
        while (echoes_due_ > 0) {
            char byte = 0;
            const ssize_t n = recv(fd_, &byte, 1, 0);
            if (n <= 0) {
                const bool waiting = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
                if (waiting && std::chrono::steady_clock::now() < deadline) continue;
                return (waiting ? "no echo in a minute: " : "closed: ") + to_hex(got);
            }
            got += byte;
            if (got.size() < 5 || got.compare(got.size() - 5, 5, echo) != 0) continue;
            --echoes_due_;
            got.resize(got.size() - 5);
            if (echoes_due_ > 0) got.clear(); // an earlier sync's replies
        }
        return to_hex(got);
    }
    // The UDP media port from a greeting's reply.
    int greet(bool fec = false)
    {
        send(loopback::frame(sender::greeting_msg(fec)));
        std::string reply = loopback::read_exact(fd_, fec ? 17 : 16);
        if (reply.size() < 12) return -1;
        return (static_cast<uint8_t>(reply[10]) << 8) | static_cast<uint8_t>(reply[11]);
    }

private:
    int fd_ = -1;
    int echoes_due_ = 0; // heartbeats sent by sync whose echo has not been read
};

} // namespace sender
