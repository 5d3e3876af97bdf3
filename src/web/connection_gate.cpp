#include "web/connection_gate.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <utility>
#include <vector>

namespace {

// The inode of the socket that the link `name` (in `dir`) of /proc/self/fd
// stands for; 0 when it is no socket. Read from the link, not through the
// descriptor, which may be another thread's file being closed.
ino_t socket_inode(int dir, const char* name)
{
    char target[64] = {};
    unsigned long inode = 0;
    if (readlinkat(dir, name, target, sizeof(target) - 1) <= 0 || sscanf(target, "socket:[%lu]", &inode) != 1)
        return 0;
    return static_cast<ino_t>(inode);
}

int port_of(const sockaddr_storage& address)
{
    if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
    if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
    return -1;
}

// The peer's address of a connected TCP socket whose own port is `port`;
// "" for any other socket (a listening one, another port's, another kind).
std::string peer_of_port(int fd, int port)
{
    sockaddr_storage own = {}, peer = {};
    socklen_t own_size = sizeof(own), peer_size = sizeof(peer);
    int type = 0;
    socklen_t type_size = sizeof(type);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&own), &own_size) != 0 || port_of(own) != port ||
        getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &type_size) != 0 || type != SOCK_STREAM ||
        getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0)
        return "";
    char text[INET6_ADDRSTRLEN] = {};
    const void* address = peer.ss_family == AF_INET6
                              ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in6&>(peer).sin6_addr)
                              : static_cast<const void*>(&reinterpret_cast<const sockaddr_in&>(peer).sin_addr);
    if ((peer.ss_family != AF_INET && peer.ss_family != AF_INET6) ||
        !inet_ntop(peer.ss_family, address, text, sizeof(text)))
        return "";
    return text;
}

// Shuts the connection down, its descriptor checked to stand for it still.
// A newcomer's descriptor is not closed meanwhile: the worker that takes it
// goes on only after a look begun later has ended.
void shut_down(int fd, ino_t inode)
{
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    if (socket_inode(AT_FDCWD, link.c_str()) == inode) shutdown(fd, SHUT_RDWR);
}

} // namespace

void ConnectionGate::watch(int port)
{
    std::unique_lock<std::mutex> guard(lock_);
    looked_.wait(guard, [this] { return !looking_; });
    port_ = port;
    seen_.clear();
}

void ConnectionGate::connection_taken()
{
    // A look begun before this connection was taken may have missed it; the
    // next one begun will not. Many come at once in a storm: one look then
    // serves every worker that came while the one before it ran.
    std::unique_lock<std::mutex> guard(lock_);
    const uint64_t needed = begun_ + 1;
    while (done_ < needed) {
        if (looking_) {
            looked_.wait(guard);
            continue;
        }
        looking_ = true;
        const uint64_t mine = ++begun_;
        guard.unlock();
        look();
        guard.lock();
        looking_ = false;
        done_ = mine;
        looked_.notify_all();
    }
}

void ConnectionGate::look()
{
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return;
    refusals_.settle();
    // The process's sockets as they stand, each known by its inode: a
    // descriptor's number may be closed and given again between two looks.
    // Those of the port not seen before are the newcomers.
    std::unordered_map<ino_t, Seen> now;
    std::vector<std::pair<int, ino_t>> newcomers;
    std::map<std::string, int> let_in;
    for (dirent* entry; (entry = readdir(dir)) != nullptr;) {
        char* end = nullptr;
        const long fd = strtol(entry->d_name, &end, 10);
        const ino_t inode = end == entry->d_name || *end ? 0 : socket_inode(dirfd(dir), entry->d_name);
        if (inode == 0 || now.count(inode)) continue;
        auto known = seen_.find(inode);
        if (known != seen_.end()) {
            if (known->second.let_in) ++let_in[known->second.address];
            now.emplace(inode, std::move(known->second));
            continue;
        }
        // A socket not seen before is asked through its descriptor, which is
        // then checked to stand for it still; else it is left to the next look.
        std::string address = peer_of_port(static_cast<int>(fd), port_);
        if (socket_inode(dirfd(dir), entry->d_name) != inode) continue;
        if (!address.empty()) newcomers.emplace_back(static_cast<int>(fd), inode);
        now.emplace(inode, Seen{std::move(address), false});
    }
    closedir(dir);
    for (const auto& [fd, inode] : newcomers) {
        Seen& connection = now[inode];
        int& count = let_in[connection.address];
        if (count < kPerAddress) {
            ++count;
            connection.let_in = true;
            continue;
        }
        shut_down(fd, inode);
        LOG_WITHIN(refusals_, INFO) << "web server: " << connection.address << " holds " << kPerAddress
                                    << " connections, a further one refused";
    }
    seen_.swap(now);
}
