/*
 * Binds and sends Unix datagram sockets at paths inside a root. Both sides fill the address
 * through unix_address, which refuses paths too long for sun_path.
 */
#include "boxroot/root_socket.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "boxroot/box_root.h"

namespace {

// The socket address of `path`; false (errno ENAMETOOLONG) when it does not fit.
bool unix_address(const std::string& path, sockaddr_un* addr)
{
    *addr = {};
    addr->sun_family = AF_UNIX;
    // The path needs room for a terminating zero, which the zeroed address already supplies.
    if (path.size() >= sizeof(addr->sun_path)) {
        errno = ENAMETOOLONG;
        return false;
    }
    memcpy(addr->sun_path, path.c_str(), path.size());
    return true;
}

} // namespace

int bind_root_datagram_socket(std::string_view absolute_path)
{
    std::string path = box_path(absolute_path);
    struct sockaddr_un addr;
    if (!unix_address(path, &addr)) return -1;
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // A socket file left at the path would make bind fail with EADDRINUSE, so it is removed first.
    unlink(path.c_str());
    mode_t old = umask(077); // the root's owner only
    int bound = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    // The process mask is restored right after bind, so later files keep their usual modes.
    umask(old);
    if (bound != 0) {
        int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

int send_root_datagram(const std::string& root, std::string_view absolute_path, const void* data, size_t size)
{
    const std::string path = root + std::string(absolute_path);
    struct sockaddr_un addr;
    if (!unix_address(path, &addr)) return -1;
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const ssize_t sent = sendto(fd, data, size, 0, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    // errno is saved before close, which may overwrite it, so the caller sees the error from
    // sendto.
    const int error = errno;
    close(fd);
    errno = error;
    // A partial send counts as a failure.
    return sent == static_cast<ssize_t>(size) ? 0 : -1;
}
