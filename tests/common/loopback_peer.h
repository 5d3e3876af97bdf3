#pragma once

// Plain blocking sockets and waits used as the far side of the loopback
// tests. Every wait has a deadline, so a fault fails the test instead of
// hanging it.

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "common/wait_until.h"

namespace loopback {

using Clock = std::chrono::steady_clock;

using ::wait_until;

inline int port_of(const std::string& ip_port) { return std::stoi(ip_port.substr(ip_port.rfind(':') + 1)); }

inline sockaddr_in address(int port)
{
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

inline void set_timeouts(int fd, int seconds)
{
    timeval tv = {seconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// A blocking TCP client connected to 127.0.0.1:port, or -1.
inline int connect_tcp(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = address(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    set_timeouts(fd, 10);
    return fd;
}

// A blocking TCP listener on 127.0.0.1 (port 0: any free port), or -1.
inline int listen_tcp(int port = 0)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr = address(port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 64) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// True when a connection to 127.0.0.1:port is refused: nobody listens there.
inline bool nobody_listens(int port)
{
    int fd = connect_tcp(port);
    if (fd >= 0) close(fd);
    return fd < 0;
}

// The socket inode of a TCP listener on the port (IPv4 or IPv6), or 0 when
// nobody listens there; `net` is the network's /proc folder (another
// process's: "/proc/<pid>/net").
inline unsigned long listener_inode(int port, const std::string& net = "/proc/net")
{
    char wanted[8];
    snprintf(wanted, sizeof wanted, ":%04X", port);
    for (const char* table : {"/tcp", "/tcp6"}) {
        std::ifstream in(net + table);
        std::string line;
        std::getline(in, line); // the column titles
        // sl local remote st tx:rx tr:when retransmits uid timeout inode
        std::string sl, local, remote, state, queues, timer, retransmits, uid, timeout;
        unsigned long inode = 0;
        while (in >> sl >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode) {
            if (state == "0A" && local.size() > 5 && local.compare(local.size() - 5, 5, wanted) == 0) return inode;
            std::getline(in, line);
        }
    }
    return 0;
}

// Whether a descriptor of this process still refers to the socket: it is
// gone only once its last duplicate is closed.
inline bool socket_open(unsigned long inode)
{
    const std::string target = "socket:[" + std::to_string(inode) + "]";
    DIR* dir = opendir("/proc/self/fd");
    bool found = false;
    while (dirent* entry = readdir(dir)) {
        char link[64];
        std::string path = std::string("/proc/self/fd/") + entry->d_name;
        ssize_t n = readlink(path.c_str(), link, sizeof link - 1);
        if (n > 0 && target.compare(0, std::string::npos, link, static_cast<size_t>(n)) == 0) found = true;
    }
    closedir(dir);
    return found;
}

inline int local_port(int fd)
{
    sockaddr_in addr = {};
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
}

// The address a socket is bound to, as "ip:port": how a server names the
// peer at the other end. Two sockets bound to different addresses may be
// given the same port, so a peer is known by the whole of it.
inline std::string local_addr(int fd)
{
    sockaddr_in addr = {};
    socklen_t len = sizeof addr;
    char ip[INET_ADDRSTRLEN] = {};
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
        !inet_ntop(AF_INET, &addr.sin_addr, ip, sizeof ip))
        return "";
    return std::string(ip) + ":" + std::to_string(ntohs(addr.sin_port));
}

inline bool write_all(int fd, const void* data, size_t len)
{
    const char* p = static_cast<const char*>(data);
    while (len > 0) {
        ssize_t n = send(fd, p, len, MSG_NOSIGNAL);
        if (n <= 0) return false;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

inline bool write_all(int fd, const std::string& data) { return write_all(fd, data.data(), data.size()); }

// Exactly len bytes, or what came before the peer closed or the time-out.
inline std::string read_exact(int fd, size_t len)
{
    std::string out(len, '\0');
    size_t got = 0;
    while (got < len) {
        ssize_t n = recv(fd, &out[got], len - got, 0);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    out.resize(got);
    return out;
}

// True when the peer has closed (end of stream or reset) within the time-out.
inline bool peer_closed(int fd)
{
    char chunk[4096];
    for (;;) {
        ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n == 0) return true;
        if (n < 0) return errno == ECONNRESET;
    }
}

// True when a thread of this process has the given kernel name.
inline bool thread_named(const std::string& name)
{
    DIR* dir = opendir("/proc/self/task");
    bool found = false;
    while (dirent* entry = readdir(dir)) {
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string line;
        if (std::getline(comm, line) && line == name) found = true;
    }
    closedir(dir);
    return found;
}

// The number of descriptors this process has open.
inline size_t open_descriptors()
{
    DIR* dir = opendir("/proc/self/fd");
    size_t count = 0;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] != '.') ++count;
    }
    closedir(dir);
    return count - 1; // the listing's own
}

// A frame of the box's TCP protocols: 4-byte big-endian length, then body.
inline std::string frame(const std::string& body)
{
    uint32_t be = htonl(static_cast<uint32_t>(body.size()));
    return std::string(reinterpret_cast<const char*>(&be), 4) + body;
}

} // namespace loopback
