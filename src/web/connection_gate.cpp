#include "web/connection_gate.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <utility>
#include <vector>

namespace {

// The inode of the socket that the link `name` (in `dir`) of /proc/self/fd
// stands for; 0 when it is no socket. Read from the link, so that no
// descriptor another thread may be closing is touched.
ino_t socket_inode(int dir, const char* name)
{
    char target[64] = {};
    unsigned long inode = 0;
    if (readlinkat(dir, name, target, sizeof(target) - 1) <= 0 || sscanf(target, "socket:[%lu]", &inode) != 1)
        return 0;
    return static_cast<ino_t>(inode);
}

// This process's descriptors that stand for sockets, with their inodes.
std::vector<std::pair<int, ino_t>> own_sockets()
{
    std::vector<std::pair<int, ino_t>> out;
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return out;
    for (dirent* entry; (entry = readdir(dir)) != nullptr;) {
        char* end = nullptr;
        const long fd = strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end) continue;
        if (ino_t inode = socket_inode(dirfd(dir), entry->d_name)) out.emplace_back(static_cast<int>(fd), inode);
    }
    closedir(dir);
    return out;
}

// An address of the kernel's TCP table as text: each 32-bit word of it is
// written in hex as it lies in memory.
bool address_text(const char* hex, int family, char* text, size_t size)
{
    const size_t words = family == AF_INET ? 1 : 4;
    if (strlen(hex) != words * 8) return false;
    unsigned char bytes[16] = {};
    for (size_t i = 0; i < words; ++i) {
        char word[9] = {};
        memcpy(word, hex + 8 * i, 8);
        const uint32_t value = static_cast<uint32_t>(strtoul(word, nullptr, 16));
        memcpy(bytes + 4 * i, &value, sizeof(value));
    }
    return inet_ntop(family, bytes, text, static_cast<socklen_t>(size)) != nullptr;
}

// From the kernel's table of TCP sockets (/proc/self/net/tcp or tcp6): the
// peer's address of each connection whose own port is `port`, by the
// socket's inode.
void connections_of_port(const char* table, int family, int port, std::unordered_map<ino_t, std::string>& out)
{
    FILE* file = fopen(table, "re");
    if (!file) return;
    constexpr unsigned kListening = 0x0A;
    char line[512];
    for (bool heading = true; fgets(line, sizeof(line), file); heading = false) {
        char local[40], remote[40], text[INET6_ADDRSTRLEN];
        unsigned local_port = 0, remote_port = 0, state = 0;
        unsigned long inode = 0;
        if (heading ||
            sscanf(line, " %*u: %39[0-9A-Fa-f]:%x %39[0-9A-Fa-f]:%x %x %*s %*s %*s %*s %*s %lu", local, &local_port,
                   remote, &remote_port, &state, &inode) != 6 ||
            static_cast<int>(local_port) != port || state == kListening || inode == 0 ||
            !address_text(remote, family, text, sizeof(text)))
            continue;
        out[static_cast<ino_t>(inode)] = text;
    }
    fclose(file);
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
    refusals_.settle();
    // The process's sockets first, then the kernel's table: a connection
    // taken after the first is left to the next look. A socket is known by
    // its inode, as a descriptor's number may be closed and given again
    // between two looks; those of the port not seen before are newcomers.
    const std::vector<std::pair<int, ino_t>> sockets = own_sockets();
    std::unordered_map<ino_t, std::string> peers;
    connections_of_port("/proc/self/net/tcp", AF_INET, port_, peers);
    connections_of_port("/proc/self/net/tcp6", AF_INET6, port_, peers);
    std::unordered_map<ino_t, Seen> now;
    std::vector<std::pair<int, ino_t>> newcomers;
    std::map<std::string, int> let_in;
    for (const auto& [fd, inode] : sockets) {
        auto peer = peers.find(inode);
        if (peer == peers.end() || now.count(inode)) continue;
        auto known = seen_.find(inode);
        if (known == seen_.end()) {
            newcomers.emplace_back(fd, inode);
            now.emplace(inode, Seen{peer->second, false});
            continue;
        }
        if (known->second.let_in) ++let_in[known->second.address];
        now.emplace(inode, std::move(known->second));
    }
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
