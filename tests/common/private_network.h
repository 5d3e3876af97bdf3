#pragma once

// Moves the whole test process into a network namespace of its own before
// any thread starts, so that a test of a server on the box's fixed ports
// (10000, 39999, 40000 ...) collides with nothing else on the machine. As
// root it is a plain network namespace; otherwise a user namespace maps the
// user to root inside first. Loopback comes up, and `extra_addresses`
// (dotted IPv4 text) are added to it as aliases.

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>

namespace private_network {

inline bool write_file(const char* path, const std::string& text)
{
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok;
}

inline bool set_address(int sock, const char* name, const char* ip)
{
    ifreq request = {};
    snprintf(request.ifr_name, sizeof request.ifr_name, "%s", name);
    auto* addr = reinterpret_cast<sockaddr_in*>(&request.ifr_addr);
    addr->sin_family = AF_INET;
    if (inet_pton(AF_INET, ip, &addr->sin_addr) != 1) return false;
    if (ioctl(sock, SIOCSIFADDR, &request) != 0) return false;
    inet_pton(AF_INET, "255.255.255.255", &addr->sin_addr);
    if (ioctl(sock, SIOCSIFNETMASK, &request) != 0) return false;
    request.ifr_flags = IFF_UP | IFF_RUNNING | IFF_LOOPBACK;
    return ioctl(sock, SIOCSIFFLAGS, &request) == 0;
}

// 0 once inside with loopback up; -1 (`why` says what failed) otherwise.
inline int enter(std::initializer_list<const char*> extra_addresses, std::string* why)
{
    if (geteuid() == 0) {
        if (unshare(CLONE_NEWNET) != 0) {
            *why = "unshare(CLONE_NEWNET) failed";
            return -1;
        }
    } else {
        const std::string uid = std::to_string(geteuid()), gid = std::to_string(getegid());
        if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0 || !write_file("/proc/self/setgroups", "deny") ||
            !write_file("/proc/self/uid_map", "0 " + uid + " 1") || !write_file("/proc/self/gid_map", "0 " + gid + " 1")) {
            *why = "no user and network namespace for this user";
            return -1;
        }
    }
    int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request = {};
    snprintf(request.ifr_name, sizeof request.ifr_name, "lo");
    request.ifr_flags = IFF_UP | IFF_RUNNING | IFF_LOOPBACK;
    bool ok = sock >= 0 && ioctl(sock, SIOCSIFFLAGS, &request) == 0;
    int alias = 1;
    for (const char* ip : extra_addresses)
        ok = ok && set_address(sock, ("lo:" + std::to_string(alias++)).c_str(), ip);
    if (sock >= 0) close(sock);
    if (!ok) *why = "loopback of the private network could not be set up";
    return ok ? 0 : -1;
}

} // namespace private_network
