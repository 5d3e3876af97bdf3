#include "multicast/multicast_socket.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// A burst of datagrams (a key frame is a few hundred) waits here for the thread.
constexpr int kReceiveBuffer = 4 * 1024 * 1024;

bool group_and_interface(const char* netif, const char* group, in_addr& addr, int& ifindex)
{
    if (!netif || !group || inet_pton(AF_INET, group, &addr) != 1 || !IN_MULTICAST(ntohl(addr.s_addr))) return false;
    ifindex = static_cast<int>(if_nametoindex(netif));
    return ifindex > 0;
}

int fail(int fd)
{
    close(fd);
    return -3;
}

} // namespace

int multicast_receive_socket(const char* netif, const char* group, uint16_t port)
{
    in_addr addr{};
    int ifindex = 0;
    if (!group_and_interface(netif, group, addr, ifindex)) return -1;
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -3;
    const int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return fail(fd);
    // Past the system's limit where allowed; else as much as it grants.
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &kReceiveBuffer, sizeof kReceiveBuffer) != 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kReceiveBuffer, sizeof kReceiveBuffer);
    // Bound to the group itself: datagrams of other groups on the port stay out.
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    local.sin_addr = addr;
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return fail(fd);
    ip_mreqn join{};
    join.imr_multiaddr = addr;
    join.imr_ifindex = ifindex;
    if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join) != 0) return fail(fd);
    return fd;
}

int multicast_send_socket(const char* netif, const char* group, uint16_t port)
{
    in_addr addr{};
    int ifindex = 0;
    if (!group_and_interface(netif, group, addr, ifindex)) return -1;
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -3;
    // Out of the interface, whatever the routes say.
    ip_mreqn out{};
    out.imr_ifindex = ifindex;
    const int ttl = 1;
    if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &out, sizeof out) != 0 ||
        setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0)
        return fail(fd);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr = addr;
    if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return fail(fd);
    return fd;
}
