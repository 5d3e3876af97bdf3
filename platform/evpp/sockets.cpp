/*
 * IPv4 socket helpers over the POSIX calls. They make non-blocking close-on-exec sockets, set
 * options, read pending errors, and convert between sockaddr_in and "a.b.c.d:port" text. Failures
 * come back as -1, false or an empty string.
 */
#include "evpp/sockets.h"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "log/Logging.h"

namespace evpp::sock {

int CreateUDPServer(int port)
{
    // A port outside 0 to 65535 would not fit the 16-bit sin_port, so it fails before any socket
    // is made.
    if (port < 0 || port > 65535) return -1;
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        LOG_ERROR << "udp socket failed, errno " << errno;
        return -1;
    }
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int CreateNonblockingSocket()
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) LOG_ERROR << "tcp socket failed, errno " << errno;
    return fd;
}

bool SetKeepAlive(int fd, bool on)
{
    int value = on ? 1 : 0;
    return ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &value, sizeof value) == 0;
}

bool SetTCPNoDelay(int fd, bool on)
{
    int value = on ? 1 : 0;
    return ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &value, sizeof value) == 0;
}

int GetSocketError(int fd)
{
    int error = 0;
    socklen_t len = sizeof error;
    // When getsockopt itself fails, its errno is returned, so a nonzero result means an error
    // either way.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) return errno;
    return error;
}

bool ParseFromIPPort(const std::string& address, struct sockaddr_in* out)
{
    size_t colon = address.rfind(':');
    if (colon == std::string::npos || colon + 1 >= address.size()) return false;
    std::string host = address.substr(0, colon);
    std::string port_text = address.substr(colon + 1);
    char* end = nullptr;
    long port = std::strtol(port_text.c_str(), &end, 10);
    // end must reach the terminator, so "80x" fails; the range check rejects "-1" and "70000".
    if (*end != '\0' || port < 0 || port > 65535) return false;
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) return false;
    *out = addr;
    return true;
}

std::string ToIPPort(const struct sockaddr_in& address)
{
    char host[INET_ADDRSTRLEN] = "";
    ::inet_ntop(AF_INET, &address.sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(address.sin_port));
}

std::string LocalAddress(int fd)
{
    struct sockaddr_in addr = {};
    socklen_t len = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<struct sockaddr*>(&addr), &len) != 0) return std::string();
    return ToIPPort(addr);
}

std::string PeerAddress(int fd)
{
    struct sockaddr_in addr = {};
    socklen_t len = sizeof addr;
    if (::getpeername(fd, reinterpret_cast<struct sockaddr*>(&addr), &len) != 0) return std::string();
    return ToIPPort(addr);
}

} // namespace evpp::sock
