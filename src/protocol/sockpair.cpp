/*
 * Allocates RTP/RTCP socket pairs, which are two UDP sockets bound to an even port and the port
 * above it on a given local address. Server pairs come either from random even ports above the
 * configured base or from a fixed list taken in turn. Client pairs come from random offsets within
 * the configured base and count. bind_some_pair drives each strategy through bind_pair and
 * bind_udp, retrying until a pair binds, the attempts run out or no socket can be made. The port
 * and multicast ranges are process-wide settings, read and written through atomics and a mutex.
 */
#include "protocol/sockpair.h"
#include "log/Logging.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <random>
#include <thread>

namespace {

// The process-wide range set by sockpair_set_port_range; the server's random mode uses only the
// base, the client draw both.
std::atomic<unsigned short> g_base_port{50000};
std::atomic<unsigned short> g_port_count{50000};
// Even ports only, each pair taking the next odd one for RTCP, e.g. 54320 and 54321.
constexpr unsigned short kServerPorts[] = {54320, 54322, 54324, 54326, 54328,
                                           54330, 54332, 54334, 54336, 54338};
constexpr unsigned kServerPortCount = sizeof(kServerPorts) / sizeof(kServerPorts[0]);
// Shared cursor into the list, advanced by every draw on any thread.
std::atomic<unsigned> g_next_server_port{0};

std::mutex g_multicast_mutex;
// 46 bytes holds the longest IPv6 address text with its terminator; a longer text is truncated.
char g_multicast_base[46] = "";
int g_multicast_count = 250;

// A server pair is drawn within this many ports above the base port.
constexpr int kRandomSpan = 5000;
// Busy ports lead to another draw, but not for ever: the range may be full.
constexpr int kAttempts = 1000;
// The highest port whose pair still fits, RTCP taking 65535.
constexpr int kHighestRtpPort = 65534;

// busy means bind failed for any reason, so another port may work; no_socket means the socket
// itself could not be made, which ends the search.
enum class Bound { ok, busy, no_socket };

void set_port(sockaddr_storage& addr, int port)
{
    if (addr.ss_family == AF_INET6)
        reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port = htons(static_cast<uint16_t>(port));
    else
        reinterpret_cast<sockaddr_in*>(&addr)->sin_port = htons(static_cast<uint16_t>(port));
}

socklen_t length_of(const sockaddr* addr)
{
    return addr->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

Bound bind_udp(const sockaddr* addr, int port, bool v6only, int* out)
{
    int fd = socket(addr->sa_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Bound::no_socket;
    sockaddr_storage local = {};
    memcpy(&local, addr, length_of(addr));
    set_port(local, port);
    if (addr->sa_family == AF_INET6) {
        int only = v6only ? 1 : 0;
        // Only IPv6 sockets get the option: server pairs accept IPv6 only, client pairs also take
        // IPv4-mapped traffic.
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof(only));
    }
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), length_of(addr)) != 0) {
        close(fd);
        // Every bind error counts as busy, so a failing address is retried until the attempts run
        // out.
        return Bound::busy;
    }
    *out = fd;
    return Bound::ok;
}

Bound bind_pair(const sockaddr* addr, int port, bool v6only, int sockets[2], unsigned short ports[2])
{
    int rtp = -1, rtcp = -1;
    Bound bound = bind_udp(addr, port, v6only, &rtp);
    if (bound != Bound::ok) return bound;
    // If RTCP on port + 1 fails the RTP socket is closed, so a pair binds whole or not at all and
    // the outputs are written only on success.
    bound = bind_udp(addr, port + 1, v6only, &rtcp);
    if (bound != Bound::ok) {
        close(rtp);
        return bound;
    }
    sockets[0] = rtp;
    sockets[1] = rtcp;
    ports[0] = static_cast<unsigned short>(port);
    ports[1] = static_cast<unsigned short>(port + 1);
    return Bound::ok;
}

uint64_t random_seed()
{
    uint64_t seed = 0;
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        LOG_ERROR.format("Could not load seed from /dev/urandom: %s", strerror(errno));
        return static_cast<uint64_t>(time(nullptr));
    }
    // A short read, like an unopenable device, falls back to the current time.
    if (read(fd, &seed, sizeof(seed)) != static_cast<ssize_t>(sizeof(seed))) seed = static_cast<uint64_t>(time(nullptr));
    close(fd);
    return seed;
}

// Tries port after port until a pair binds: -1 once the socket itself
// cannot be made (out of descriptors) or the attempts are used up.
template <typename NextPort>
int bind_some_pair(const sockaddr* addr, bool v6only, int attempts, NextPort next_port, int sockets[2],
                   unsigned short ports[2])
{
    for (int attempt = 0; attempt < attempts; ++attempt) {
        int port = next_port();
        // A draw below zero means no usable port and ends the search at once.
        if (port < 0) return -1;
        Bound bound = bind_pair(addr, port, v6only, sockets, ports);
        if (bound == Bound::ok) return 0;
        if (bound == Bound::no_socket) return -1;
    }
    return -1;
}

} // namespace

int socket_addr_from(const char* ip, sockaddr_storage* addr, socklen_t* len)
{
    memset(addr, 0, sizeof(*addr));
    auto* in = reinterpret_cast<sockaddr_in*>(addr);
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = htonl(INADDR_ANY);
    *len = sizeof(sockaddr_in);
    // A null or empty ip leaves the IPv4 any address; a dotted IPv4 text is taken without a
    // lookup.
    if (!ip || !*ip) return 0;
    if (inet_pton(AF_INET, ip, &in->sin_addr) == 1) return 0;

    addrinfo hints = {};
    hints.ai_family = AF_INET;
    addrinfo* found = nullptr;
    // Other names resolve to IPv4 only, and the first result is used.
    int error = getaddrinfo(ip, "0", &hints, &found);
    if (error != 0 || !found) {
        LOG_ERROR.format("socket_addr_from getaddrinfo err %d...", error);
        // On a failed lookup the address is reset to any, and -1 tells callers not to use it.
        in->sin_addr.s_addr = htonl(INADDR_ANY);
        return -1;
    }
    in->sin_addr = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
    freeaddrinfo(found);
    return 0;
}

int sockpair_create_srv(int mode, const char* ip, int sockets[2], unsigned short ports[2])
{
    sockaddr_storage addr;
    socklen_t len;
    if (socket_addr_from(ip, &addr, &len) != 0) return -1;
    return sockpair_create2_srv(mode, reinterpret_cast<sockaddr*>(&addr), sockets, ports);
}

int sockpair_create2_srv(int mode, const sockaddr* addr, int sockets[2], unsigned short ports[2])
{
    int result;
    if (mode == SOCKPAIR_MODE_RANDOM) {
        // Reseeded from /dev/urandom on each call.
        std::mt19937_64 random(random_seed());
        int base = g_base_port.load();
        // The span is cut so no draw passes the highest port: base 50000 gives span 5000 and draws
        // 50000 + 2 × (0..2500); base 62000 gives 3534 and at most 65534; a base above 65534 gives
        // a negative span and no draw.
        int span = base + kRandomSpan <= kHighestRtpPort ? kRandomSpan : kHighestRtpPort - base;
        auto draw = [&] { return span < 0 ? -1 : base + 2 * static_cast<int>(random() % (span / 2 + 1)); };
        result = bind_some_pair(addr, true, kAttempts, draw, sockets, ports);
    } else {
        // The list has ten ports; after the tenth pair it starts over.
        auto next = [] { return static_cast<int>(kServerPorts[g_next_server_port.fetch_add(1) % kServerPortCount]); };
        result = bind_some_pair(addr, true, kServerPortCount, next, sockets, ports);
    }
    if (result == 0)
        LOG_INFO.format("sockpair_create2 pair[0]:%d,pair[1]:%d;port[0]:%d,port[1]:%d...", sockets[0], sockets[1],
                        ports[0], ports[1]);
    return result;
}

int sockpair_create(const char* ip, int sockets[2], unsigned short ports[2])
{
    sockaddr_storage addr;
    socklen_t len;
    if (socket_addr_from(ip, &addr, &len) != 0) return -1;
    return sockpair_create2(reinterpret_cast<sockaddr*>(&addr), sockets, ports);
}

int sockpair_create2(const sockaddr* addr, int sockets[2], unsigned short ports[2])
{
    // One generator per thread, seeded once from the time mixed with a hash of the thread id.
    thread_local std::mt19937 random(static_cast<unsigned>(time(nullptr)) ^
                                     static_cast<unsigned>(std::hash<std::thread::id>()(std::this_thread::get_id())));
    int base = g_base_port.load();
    // Offsets 0 .. count - 3, never past the highest port.
    int offsets = g_port_count.load() - 2;
    // With base 50000 and count 50000, offsets 49998 is capped at 15535, so draws run from 50000
    // to 65534.
    if (offsets > kHighestRtpPort + 1 - base) offsets = kHighestRtpPort + 1 - base;
    auto draw = [&] {
        if (base > kHighestRtpPort) return -1;
        int port = base + (offsets > 0 ? static_cast<int>(random() % static_cast<unsigned>(offsets)) : 0);
        // Clearing bit 0 keeps RTP on an even port, which with an even base never falls below the
        // base; with no offsets the base itself is drawn every time.
        return port & ~1;
    };
    // Client pairs leave IPV6_V6ONLY off.
    return bind_some_pair(addr, false, kAttempts, draw, sockets, ports);
}

int sockpair_set_port_range(unsigned short base, unsigned short count)
{
    if (base % 2 != 0) {
        // An odd base moves up to the next even port and gives up one port of count: 50001 with
        // 100 becomes 50002 with 99, and 65535 becomes 65534.
        base = static_cast<unsigned short>(base < kHighestRtpPort ? base + 1 : kHighestRtpPort);
        if (count > 0) --count;
    }
    g_base_port.store(base);
    g_port_count.store(count);
    return 0;
}

int sockpair_get_port_range(unsigned short* base, unsigned short* count)
{
    if (base) *base = g_base_port.load();
    if (count) *count = g_port_count.load();
    return 0;
}

int sockpair_set_multicast_range(const char* ip, int count)
{
    std::lock_guard<std::mutex> guard(g_multicast_mutex);
    // A null ip stores an empty base; the count is kept as given.
    snprintf(g_multicast_base, sizeof(g_multicast_base), "%s", ip ? ip : "");
    g_multicast_count = count;
    return 0;
}

int sockpair_get_multicast_range(char* buffer, int* count)
{
    std::lock_guard<std::mutex> guard(g_multicast_mutex);
    // Copies the whole 46-byte buffer, so the caller's must be at least that large.
    if (buffer) memcpy(buffer, g_multicast_base, sizeof(g_multicast_base));
    if (count) *count = g_multicast_count;
    return 0;
}
