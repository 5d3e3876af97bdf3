// Outgoing TCP connections on non-blocking sockets.
#include "netutil/netutil.h"

#include "netutil/socket_setup.h"
#include "log/Logging.h"

#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// A non-blocking TCP socket with address reuse, no-delay and lingering off;
// the failure lines name the caller through `prefix`.
int connect_socket(const std::string& prefix, bool defer_accept)
{
    // Kind 0 asks for TCP. The descriptor is already closed on exec, so only the options below
    // remain to be set.
    int fd = new_ipv4_socket(0);
    if (fd < 0) {
        LOG_ERROR.format("======%screate socket failed", prefix.c_str());
        return -1;
    }
    if (hh_socket_nonblock(fd, 1) < 0) {
        LOG_ERROR.format("======%sset socket noblock failed", prefix.c_str());
        close(fd);
        return -1;
    }
    // These strings are built before the calls because SocketOption only keeps a pointer to its
    // failure line. They must stay alive until set_socket_options returns.
    std::string reuse = "======" + prefix + "set socket reuseaddr failed";
    std::string nodelay = "======" + prefix + "set tcp socket TCP_NODELAY failed";
    std::string defer = "======" + prefix + "set tcp socket TCP_DEFER_ACCEPT failed";
    std::string linger = "======" + prefix + "set tcp socket SO_LINGER failed";
    // The options are set in groups, and each group runs only when the previous one succeeded.
    // Only the first failure is printed, and any failure closes the socket.
    bool done = set_socket_options(
        fd, {{SOL_SOCKET, SO_REUSEADDR, 1, reuse.c_str()}, {IPPROTO_TCP, TCP_NODELAY, 1, nodelay.c_str()}}, false);
    // Only short_tcp_connect asks for this option; the tcp_connect callers pass false.
    if (done && defer_accept) done = set_socket_options(fd, {{IPPROTO_TCP, TCP_DEFER_ACCEPT, 5, defer.c_str()}}, false);
    if (done) done = set_socket_options(fd, {{SOL_SOCKET, SO_LINGER, 0, linger.c_str()}}, false);
    if (!done) {
        close(fd);
        return -1;
    }
    return fd;
}

// The address comes from hh_make_sockAddr. On this non-blocking socket connect usually returns -1
// with errno set while the connection is still under way.
int start_connect(int fd, const char* ip, int port)
{
    sockaddr_in address;
    socklen_t length = hh_make_sockAddr(&address, ip, port);
    return connect(fd, reinterpret_cast<sockaddr*>(&address), length);
}

enum class Wait { connected, timed_out, refused };

// Waits for a connect in progress to finish.
Wait wait_connected(int fd, int timeout_ms)
{
    pollfd entry{fd, POLLOUT, 0};
    // A poll error (including EINTR) is reported as timed_out, just like a real time-out.
    if (poll(&entry, 1, timeout_ms) <= 0) return Wait::timed_out;
    int error = 0;
    socklen_t length = sizeof(error);
    // Being writable only means the connect has finished. SO_ERROR holds its outcome, and any
    // non-zero value (a refused or unreachable peer) counts as refused.
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) < 0 || error != 0) return Wait::refused;
    return Wait::connected;
}

// EAGAIN is also treated as a connect still under way.
bool connect_in_progress(int error) { return error == EINPROGRESS || error == EAGAIN; }

} // namespace

// Succeeds only when connect completes at once. A connect still in progress closes the socket and
// returns -1.
int tcp_connect_quick(const char* ip, int port)
{
    int fd = connect_socket("tcp_connect ", false);
    if (fd < 0) return -1;
    if (start_connect(fd, ip, port) == 0) return fd;
    close(fd);
    return -1;
}

int tcp_connect(const char* ip, int port)
{
    int fd = connect_socket("tcp_connect ", false);
    if (fd < 0) return -1;
    if (start_connect(fd, ip, port) == 0) return fd;
    // errno still holds connect's result here, because start_connect returns that result directly.
    if (connect_in_progress(errno)) {
        Wait state = wait_connected(fd, 1000);
        if (state == Wait::connected) return fd;
        // The refused case prints the getsockopt line even when getsockopt itself succeeded and
        // SO_ERROR was non-zero.
        if (state == Wait::refused)
            LOG_ERROR.format("======getsockopt failed");
        else
            LOG_ERROR.format("======tcp_connect connect select failed");
    } else if (errno == EINTR) {
        LOG_ERROR.format("======tcp_connect connect failed EINTR");
    } else {
        LOG_ERROR.format("======tcp_connect connect failed:%s", strerror(errno));
    }
    close(fd);
    // A failed attempt pauses, so callers that retry at once do not spin.
    sleep(1);
    return -1;
}

int short_tcp_connect(int local_port, const char* ip, int port, int timeout_ms)
{
    if (port < 0 || port > 65535) {
        LOG_ERROR.format("======short_tcp_connect error port num %d", port);
        return -1;
    }
    // local_port is only logged and is never bound, so the kernel always picks the local port.
    if (local_port > 65535) LOG_INFO.format("======short_tcp_connect port auto");
    int fd = connect_socket("", true);
    if (fd < 0) return -1;
    if (start_connect(fd, ip, port) == 0) return fd;
    if (connect_in_progress(errno)) {
        // A negative timeout would make poll wait forever, so it becomes 0: for example, -5 turns
        // into a single immediate check.
        if (wait_connected(fd, timeout_ms < 0 ? 0 : timeout_ms) == Wait::connected) return fd;
    } else if (errno != EINTR) {
        LOG_ERROR.format("======short_tcp_connect connect failed");
    }
    close(fd);
    return -1;
}
