#pragma once

// Moves the whole test process into a network namespace of its own before
// any thread starts, so that a test of a server on the box's fixed ports
// (10000, 39999, 40000 ...) collides with nothing else on the machine. As
// root it is a plain network namespace; otherwise a user namespace maps the
// user to root inside first. Loopback comes up, and `extra_addresses`
// (dotted IPv4 text) are added to it as aliases. enter_with_own_processes
// adds a process table of its own.

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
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

// Unshares `flags`, in a user namespace of its own too when not root.
inline int unshare_as_root(int flags, std::string* why)
{
    if (geteuid() == 0) {
        if (unshare(flags) != 0) {
            *why = "unshare failed";
            return -1;
        }
        return 0;
    }
    const std::string uid = std::to_string(geteuid()), gid = std::to_string(getegid());
    if (unshare(CLONE_NEWUSER | flags) != 0 || !write_file("/proc/self/setgroups", "deny") ||
        !write_file("/proc/self/uid_map", "0 " + uid + " 1") || !write_file("/proc/self/gid_map", "0 " + gid + " 1")) {
        *why = "no user and network namespace for this user";
        return -1;
    }
    return 0;
}

// The ports the kernel picks for a socket bound to none lie above the box's
// fixed ports (59999 among them), so that a socket of the code under test
// can never hold one that a test then binds. Where the setting cannot be
// written the kernel's range stays, as on the machine.
inline void keep_picked_ports_off_fixed_ones()
{
    write_file("/proc/sys/net/ipv4/ip_local_port_range", "60001 64999");
}

inline int loopback_up(std::initializer_list<const char*> extra_addresses, std::string* why)
{
    keep_picked_ports_off_fixed_ones();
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

// 0 once inside with loopback up; -1 (`why` says what failed) otherwise.
inline int enter(std::initializer_list<const char*> extra_addresses, std::string* why)
{
    if (unshare_as_root(CLONE_NEWNET, why) != 0) return -1;
    return loopback_up(extra_addresses, why);
}

// As enter, in pid and mount namespaces of its own too, with /proc mounted
// anew: what the code under test finds or ends by process name is the
// test's own. The calling process only forks and waits: 0 is returned in
// the child (the namespace's first process, which runs the tests and ends
// with its caller), and the caller exits with the child's status. Call it
// before any thread starts.
inline int enter_with_own_processes(std::initializer_list<const char*> extra_addresses, std::string* why)
{
    if (unshare_as_root(CLONE_NEWNET | CLONE_NEWNS | CLONE_NEWPID, why) != 0) return -1;
    fflush(nullptr);
    const pid_t child = fork();
    if (child < 0) {
        *why = "fork failed";
        return -1;
    }
    if (child > 0) {
        int status = 0;
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    }
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
        *why = "no process table of its own";
        return -1;
    }
    return loopback_up(extra_addresses, why);
}

} // namespace private_network
