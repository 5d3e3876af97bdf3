#include "sender_link.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace msg_sender {

namespace {

uint32_t be32(const std::string& bytes, size_t at)
{
    return (uint32_t{static_cast<uint8_t>(bytes[at])} << 24) | (uint32_t{static_cast<uint8_t>(bytes[at + 1])} << 16) |
           (uint32_t{static_cast<uint8_t>(bytes[at + 2])} << 8) | uint32_t{static_cast<uint8_t>(bytes[at + 3])};
}

uint32_t le32(const std::string& bytes, size_t at)
{
    return uint32_t{static_cast<uint8_t>(bytes[at])} | (uint32_t{static_cast<uint8_t>(bytes[at + 1])} << 8) |
           (uint32_t{static_cast<uint8_t>(bytes[at + 2])} << 16) | (uint32_t{static_cast<uint8_t>(bytes[at + 3])} << 24);
}

void put_le32(std::string& out, size_t at, int32_t value) { memcpy(&out[at], &value, 4); }

} // namespace

std::string greeting_msg(bool fec)
{
    std::string msg(56, '\0');
    msg[0] = static_cast<char>(0x99);
    if (fec) msg[24] = static_cast<char>(0xFE);
    return msg;
}

std::string capability_msg(const SenderConfig& config)
{
    std::string msg(16, '\0');
    msg[0] = static_cast<char>(0x98);
    msg[4] = static_cast<char>(config.cap_fec);
    msg[8] = static_cast<char>(config.cap_protocol);
    msg[9] = static_cast<char>(config.cap_dimension);
    return msg;
}

std::string info_msg(const SenderConfig& config)
{
    std::string msg(73, '\0');
    msg[0] = 0x30;
    put_le32(msg, 1, config.width);
    put_le32(msg, 5, config.height);
    memcpy(&msg[13], config.name.data(), std::min<size_t>(config.name.size(), 29)); // keep a terminator
    memcpy(&msg[43], config.code.data(), std::min<size_t>(config.code.size(), 6));
    return msg;
}

std::string frame(const std::string& body)
{
    std::string out(4, '\0');
    const uint32_t len = static_cast<uint32_t>(body.size());
    out[0] = static_cast<char>(len >> 24);
    out[1] = static_cast<char>(len >> 16);
    out[2] = static_cast<char>(len >> 8);
    out[3] = static_cast<char>(len);
    return out + body;
}

bool parse_hex(const std::string& text, std::string* out)
{
    out->clear();
    int high = -1;
    for (char c : text) {
        if (c == ' ' || c == ':') continue;
        int v = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
        if (v < 0) return false;
        if (high < 0) {
            high = v;
        } else {
            out->push_back(static_cast<char>(high << 4 | v));
            high = -1;
        }
    }
    return high < 0;
}

std::string to_hex(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

std::string describe(const std::string& frame)
{
    if (frame.size() < 5) return "?";
    const size_t body = frame.size() - 4;
    switch (static_cast<uint8_t>(frame[4])) {
    case 0x99:
        if (body < 12) return "greeting reply (short)";
        return "greeting reply port=" + std::to_string(be32(frame, 8)) + (body >= 13 ? " fec" : " plain");
    case 0x98:
        if (body < 16) return "capability reply (short)";
        return "capability fec=" + std::to_string(static_cast<uint8_t>(frame[8])) +
               " protocol=" + std::to_string(static_cast<uint8_t>(frame[12])) +
               " dimension=" + std::to_string(static_cast<uint8_t>(frame[13]));
    case 0x66:
        return "heartbeat";
    case 0x13:
        return "start your video";
    case 0x14:
        return "stop your video";
    case 0x15:
        return "start your audio";
    case 0x16:
        return "stop your audio";
    case 0x19:
        return "screen full";
    case 0x55:
        return "wrong connection code";
    case 0x20:
        if (body < 21) return "encoder reset (short)";
        return "encoder reset class=" + std::to_string(le32(frame, 5)) + " rate=" + std::to_string(le32(frame, 21));
    default:
        return "unknown";
    }
}

SenderLink::~SenderLink() { close(); }

bool SenderLink::connect(const std::string& host, int port, std::string* error, const std::string& local_ip)
{
    close();
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
        *error = "not an IPv4 address: " + host;
        return false;
    }
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ >= 0 && !local_ip.empty()) {
        sockaddr_in local = {};
        local.sin_family = AF_INET;
        if (inet_pton(AF_INET, local_ip.c_str(), &local.sin_addr) != 1 ||
            bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            *error = "cannot bind to " + local_ip + ": " + strerror(errno);
            close();
            return false;
        }
    }
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        *error = "cannot connect to " + host + ":" + std::to_string(port) + ": " + strerror(errno);
        close();
        return false;
    }
    int on = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    pending_.clear();
    return true;
}

void SenderLink::close()
{
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool SenderLink::send(const std::string& bytes)
{
    size_t done = 0;
    while (fd_ >= 0 && done < bytes.size()) {
        ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return fd_ >= 0;
}

SenderLink::Read SenderLink::read_frame(int timeout_ms, std::string* frame)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        if (pending_.size() >= 4) {
            const uint64_t whole = 4 + uint64_t{be32(pending_, 0)};
            if (pending_.size() >= whole) {
                *frame = pending_.substr(0, whole);
                pending_.erase(0, whole);
                return Read::kFrame;
            }
        }
        if (fd_ < 0) return Read::kClosed;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return Read::kTimeout;
        pollfd p = {fd_, POLLIN, 0};
        int ready = poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return Read::kTimeout;
        char chunk[4096];
        ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            close();
            return Read::kClosed;
        }
        pending_.append(chunk, static_cast<size_t>(n));
    }
}

} // namespace msg_sender
