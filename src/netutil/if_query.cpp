// Interface queries answered by the kernel: addresses, netmask, MAC address,
// carrier and the resolver's name servers.
#include "netutil/netutil.h"
#include "log/Logging.h"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <ifaddrs.h>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <resolv.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// An address counts as global only when it is none of the five kinds tested: fe80::1 (link-local)
// and ::1 (loopback) fail, 2001:db8::1 passes.
bool ipv6_is_global(const in6_addr& address)
{
    return !IN6_IS_ADDR_MULTICAST(&address) && !IN6_IS_ADDR_LINKLOCAL(&address) &&
           !IN6_IS_ADDR_SITELOCAL(&address) && !IN6_IS_ADDR_UNSPECIFIED(&address) &&
           !IN6_IS_ADDR_LOOPBACK(&address);
}

// A request naming the interface; false when the name does not fit.
bool name_request(ifreq& request, const char* interface)
{
    // Zeroing the whole request leaves the name terminated and the union empty before an ioctl
    // fills it.
    memset(&request, 0, sizeof(request));
    // A name that needs all of ifr_name's bytes would leave no room for the terminator, so it is
    // refused rather than cut; null is refused too.
    if (!interface || strlen(interface) >= sizeof(request.ifr_name)) return false;
    strcpy(request.ifr_name, interface);
    return true;
}

// -2 keeps a socket failure apart from the ioctl's own -1, so callers can log which step failed.
constexpr int kNoSocket = -2;

// Asks one interface request on a throwaway socket: kNoSocket when no socket
// can be made, -1 when the request fails (errno kept either way).
int interface_ioctl(unsigned long command, ifreq& request)
{
    // Any AF_INET datagram socket serves as a handle for interface ioctls; one is made and closed
    // per call, so nothing is kept between calls.
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return kNoSocket;
    int result = ioctl(fd, command, &request);
    // close may change errno, so the ioctl's errno is saved and restored for the caller's
    // strerror.
    int saved = errno;
    close(fd);
    errno = saved;
    return result;
}

void ipv4_text(const sockaddr& address, char* out)
{
    // The address is read as sockaddr_in, and out must hold INET_ADDRSTRLEN (16) bytes.
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(address).sin_addr, out, INET_ADDRSTRLEN);
}

int format_mac(const char* interface, char* mac, const char* format)
{
    if (!interface || !mac) return -1;
    ifreq request;
    if (!name_request(request, interface)) return -1;
    int result = interface_ioctl(SIOCGIFHWADDR, request);
    if (result == kNoSocket) {
        LOG_ERROR.format("create socket fail: %s", strerror(errno));
        return -1;
    }
    if (result < 0) {
        LOG_ERROR.format("mac ioctl error");
        return -1;
    }
    const auto* b = reinterpret_cast<const unsigned char*>(request.ifr_hwaddr.sa_data);
    // Six bytes of the hardware address fill the six conversions; mac needs 18 bytes for the colon
    // form and 13 for the plain one.
    sprintf(mac, format, b[0], b[1], b[2], b[3], b[4], b[5]);
    return 0;
}

} // namespace

int GetIP_v4_and_v6_linux(int family, char* address, int size, const char* interface)
{
    if (!address) {
        LOG_INFO.format("in address");
        return -1;
    }
    if (!interface || (family != AF_INET && family != AF_INET6)) return -1;
    ifaddrs* list = nullptr;
    // getifaddrs lists one entry per address, so an interface can appear several times, with
    // different families and addresses.
    if (getifaddrs(&list) != 0) return -1;
    int result = -1;
    for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        // Entries without an address are skipped before their family is read.
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != family) continue;
        if (!(entry->ifa_flags & IFF_UP) || strcmp(entry->ifa_name, interface) != 0) continue;
        char text[INET6_ADDRSTRLEN] = "";
        if (family == AF_INET) {
            ipv4_text(*entry->ifa_addr, text);
        } else {
            const in6_addr& a6 = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr)->sin6_addr;
            // A non-global IPv6 address moves on to the next entry, so a link-local address listed
            // first does not hide a global one.
            if (!ipv6_is_global(a6)) continue;
            inet_ntop(AF_INET6, &a6, text, sizeof(text));
        }
        if (static_cast<int>(strlen(text)) < size) {
            strcpy(address, text);
            result = 0;
        }
        break;
    }
    freeifaddrs(list);
    return result;
}

int link_check(const char* interface)
{
    char address[16];
    // 16 bytes hold any dotted quad with its terminator, so only a missing, down or unaddressed
    // interface gives -1.
    return GetIP_v4_and_v6_linux(AF_INET, address, sizeof(address), interface) == 0 ? 0 : -1;
}

int getCardIp(const char* interface, char* ip)
{
    if (!interface || !ip) return -1;
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        LOG_ERROR.format("======socket failed");
        return -1;
    }
    // Room for 25 interfaces, as many as a box ever has.
    char buffer[1024];
    ifconf config;
    config.ifc_len = sizeof(buffer);
    config.ifc_buf = buffer;
    // SIOCGIFCONF fills the buffer with one ifreq per interface that has an IPv4 address and sets
    // ifc_len to the bytes used.
    int result = ioctl(fd, SIOCGIFCONF, &config);
    close(fd);
    if (result < 0) {
        LOG_ERROR.format("======ioctl failed");
        return -1;
    }
    // Bytes used divided by the entry size gives the entry count: 80 bytes of 40-byte entries make
    // 2.
    int count = config.ifc_len / static_cast<int>(sizeof(ifreq));
    for (int i = 0; i < count; i++) {
        const ifreq& entry = config.ifc_req[i];
        if (strncmp(entry.ifr_name, interface, sizeof(entry.ifr_name)) != 0) continue;
        ipv4_text(entry.ifr_addr, ip);
        // Success returns 1, not 0 as most functions here do.
        return 1;
    }
    return -1;
}

int get_ip_netmask(const char* interface, char* ip, char* netmask)
{
    if (!interface || (!ip && !netmask)) {
        LOG_ERROR.format("params err");
        return -1;
    }
    char address_text[INET_ADDRSTRLEN] = "";
    char mask_text[INET_ADDRSTRLEN] = "";
    ifreq request;
    if (!name_request(request, interface)) return -1;
    if (ip) {
        // The name stays in the request after the address fills the union, so the same request
        // serves the netmask query.
        if (interface_ioctl(SIOCGIFADDR, request) < 0) return -1;
        ipv4_text(request.ifr_addr, address_text);
    }
    if (netmask) {
        if (interface_ioctl(SIOCGIFNETMASK, request) < 0) return -1;
        ipv4_text(request.ifr_netmask, mask_text);
    }
    // The outputs are written only after every wanted query succeeded, so a failure leaves the
    // caller's buffers untouched.
    if (ip) strcpy(ip, address_text);
    if (netmask) strcpy(netmask, mask_text);
    LOG_INFO.format("IFNAME:IPv4:MASK");
    LOG_INFO.format("%s:%s:%s", interface, address_text, mask_text);
    return 0;
}

int get_dns_from_resovlh(char (*dns)[16])
{
    if (!dns) return -1;
    struct __res_state state;
    memset(&state, 0, sizeof(state));
    // A cleared RES_INIT makes the resolver read its configuration again.
    state.options &= ~RES_INIT;
    if (res_ninit(&state) != 0) return -1;
    LOG_INFO.format("res_ninit ok,nscount %d", state.nscount);
    // The count is capped at MAXNS, so dns never gets more than its three entries.
    int count = state.nscount < MAXNS ? state.nscount : MAXNS;
    for (int i = 0; i < count; i++) {
        // Only each server's IPv4 address is converted, into 16 bytes.
        inet_ntop(AF_INET, &state.nsaddr_list[i].sin_addr, dns[i], 16);
        LOG_INFO.format("%d:dns %s", i, dns[i]);
    }
    // Frees what res_ninit set up; the texts are already copied.
    res_nclose(&state);
    return count;
}

int get_mac_addr(const char* interface, char* mac)
{
    return format_mac(interface, mac, "%02X:%02X:%02X:%02X:%02X:%02X");
}

int get_mac_addr1(const char* interface, char* mac)
{
    return format_mac(interface, mac, "%02X%02X%02X%02X%02X%02X");
}

int get_netlink_status(const char* interface)
{
    ifreq request;
    if (!name_request(request, interface)) return -1;
    ethtool_value value;
    value.cmd = ETHTOOL_GLINK;
    value.data = 0;
    // The ethtool command reaches the driver through ifr_data, and the driver writes the link
    // state into value.data.
    request.ifr_data = reinterpret_cast<char*>(&value);
    if (interface_ioctl(SIOCETHTOOL, request) < 0) {
        LOG_ERROR.format("%s-%d:%s", __func__, __LINE__, strerror(errno));
        return -1;
    }
    return static_cast<int>(value.data);
}
