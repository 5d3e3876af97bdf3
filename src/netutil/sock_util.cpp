// Stream helpers and the socket makers and setters every service uses.
#include "netutil/netutil.h"

#include "netutil/socket_setup.h"
#include "log/Logging.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

// Sets each option in order and stops at the first failure, leaving the later ones unset.
// with_reason adds strerror(errno) to the logged failure text.
bool set_socket_options(int fd, std::initializer_list<SocketOption> options, bool with_reason)
{
    for (const SocketOption& option : options) {
        int result;
        // SO_LINGER takes a struct linger, not an int, so it gets lingering on with the option's
        // value as its time in seconds; time 0 makes close drop the connection at once.
        if (option.level == SOL_SOCKET && option.name == SO_LINGER) {
            linger value{1, option.value};
            result = setsockopt(fd, option.level, option.name, &value, sizeof(value));
        } else {
            result = setsockopt(fd, option.level, option.name, &option.value, sizeof(option.value));
        }
        if (result == 0) continue;
        if (with_reason)
            LOG_ERROR.format("%s:%s", option.failure, strerror(errno));
        else
            LOG_ERROR.format("%s", option.failure);
        return false;
    }
    return true;
}

int new_ipv4_socket(int kind)
{
    // Kind 0 makes a TCP stream and kind 1 a UDP datagram socket, both close-on-exec so started
    // programs do not inherit them.
    if (kind == 0) return socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (kind == 1) return socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Any other kind sets EINVAL, so the caller's strerror has a reason.
    errno = EINVAL;
    return -1;
}

ssize_t writen(int fd, const void* buffer, size_t count)
{
    const char* next = static_cast<const char*>(buffer);
    size_t left = count;
    // Loops over partial writes and retries after a signal. Any other error, or a write of 0,
    // gives -1 even when part was already written.
    while (left > 0) {
        ssize_t written = write(fd, next, left);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return -1;
        left -= written;
        next += written;
    }
    return static_cast<ssize_t>(count);
}

ssize_t readn(int fd, void* buffer, size_t count)
{
    char* next = static_cast<char*>(buffer);
    size_t left = count;
    // A read of 0 is end of stream and returns what arrived: 10 of 16 asked gives 10. An error
    // gives -1, and the bytes already read go uncounted.
    while (left > 0) {
        ssize_t got = read(fd, next, left);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return -1;
        if (got == 0) break;
        left -= got;
        next += got;
    }
    return static_cast<ssize_t>(count - left);
}

// Reads errno, so it must be called before anything else changes errno.
void hh_network_error(const char* text) { LOG_ERROR.format("======%s error: %s", text, strerror(errno)); }

static int set_timeout(int fd, int option, int milliseconds)
{
    // Splits milliseconds into seconds and microseconds: 1500 becomes 1 s and 500000 µs. 0 means
    // no timeout.
    timeval value{milliseconds / 1000, (milliseconds % 1000) * 1000};
    return setsockopt(fd, SOL_SOCKET, option, &value, sizeof(value));
}

int SetSocketStimeout(int fd, int milliseconds)
{
    int result = set_timeout(fd, SO_SNDTIMEO, milliseconds);
    if (result < 0) LOG_ERROR.format("setsockopt() Set Send Time Failed");
    return result;
}

int SetSocketRtimeout(int fd, int milliseconds) { return set_timeout(fd, SO_RCVTIMEO, milliseconds); }

int hh_socket_nonblock(int fd, int on)
{
    // Reads the current flags and changes only O_NONBLOCK, so the other status flags stay.
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0) return flags;
    flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    return fcntl(fd, F_SETFL, flags);
}

int hh_make_sockAddr(struct sockaddr_in* address, const char* ip, int port)
{
    memset(address, 0, sizeof(*address));
    address->sin_family = AF_INET;
    // The port is cut to 16 bits and put in network byte order: 8080 (0x1F90) is stored as bytes
    // 0x1F, 0x90.
    address->sin_port = htons(static_cast<uint16_t>(port));
    // Text that is not an address gives inet_addr's error value, 255.255.255.255.
    address->sin_addr.s_addr = ip ? inet_addr(ip) : htonl(INADDR_ANY);
    // The returned size can be passed straight to bind or connect as the address length.
    return sizeof(*address);
}

int hh_set_socket(int fd)
{
    bool done = set_socket_options(fd,
                                   {{SOL_SOCKET, SO_REUSEADDR, 1, "======hh_set_socket reuseaddr failed"},
                                    {IPPROTO_TCP, TCP_NODELAY, 1, "======hh_set_socket TCP_NODELAY failed"},
                                    {SOL_SOCKET, SO_LINGER, 0, "======hh_set_socket SO_LINGER failed"}},
                                   false);
    return done ? 0 : -1;
}

static int get_buffer_size(int fd, int option)
{
    int size = 0;
    socklen_t length = sizeof(size);
    // A failure logs errno and gives 0, which callers cannot tell from a real size of 0.
    if (getsockopt(fd, SOL_SOCKET, option, &size, &length) < 0) {
        hh_network_error("getBufferSize() error: ");
        return 0;
    }
    return size;
}

static int set_buffer_to(int fd, int option, int size)
{
    // The setsockopt result is not checked. The size read back afterwards is the answer, and the
    // kernel may report it differently from the size asked.
    setsockopt(fd, SOL_SOCKET, option, &size, sizeof(size));
    return get_buffer_size(fd, option);
}

// Asks for the wanted size and, while the kernel refuses, for half-way sizes
// down to the current one.
static int increase_buffer_to(int fd, int option, int size)
{
    int current = get_buffer_size(fd, option);
    // long keeps current + wanted from overflowing int when both are near INT_MAX.
    long wanted = size;
    while (wanted > current) {
        int value = static_cast<int>(wanted);
        // Success returns the size asked, not the one the kernel reports.
        if (setsockopt(fd, SOL_SOCKET, option, &value, sizeof(value)) == 0) return value;
        // Each retry asks halfway toward the current size. With current 100 and size 500, it tries
        // 500, 300, 200, 150, 125, 112, 106, 103 and 101, then stops, since (100 + 101) / 2 is
        // 100.
        wanted = (current + wanted) / 2;
    }
    return get_buffer_size(fd, option);
}

static int set_buffer(int fd, int option, int size, const char* failure)
{
    // A negative descriptor gives 0 without any system call.
    if (fd < 0) return 0;
    if (setsockopt(fd, SOL_SOCKET, option, &size, sizeof(size)) == 0) return 1;
    hh_network_error(failure);
    return 0;
}

int getSendBufferSize(int fd) { return get_buffer_size(fd, SO_SNDBUF); }
int getReceiveBufferSize(int fd) { return get_buffer_size(fd, SO_RCVBUF); }
int hh_setSendBufferTo(int fd, int size) { return set_buffer_to(fd, SO_SNDBUF, size); }
int hh_setReceiveBufferTo(int fd, int size) { return set_buffer_to(fd, SO_RCVBUF, size); }
int hh_increaseSendBufferTo(int fd, int size) { return increase_buffer_to(fd, SO_SNDBUF, size); }
int hh_increaseReceiveBufferTo(int fd, int size) { return increase_buffer_to(fd, SO_RCVBUF, size); }
int hh_set_socket_sendBUf(int fd, int size) { return set_buffer(fd, SO_SNDBUF, size, "set socket sendBuf"); }
int hh_set_socket_recvBUf(int fd, int size) { return set_buffer(fd, SO_RCVBUF, size, "set socket recvBuf"); }

// A non-blocking socket with address reuse; TCP sockets also get no-delay,
// lingering off on close (time 0) and keep-alive on or off, with its timing
// (4 s idle, 1 s between probes, 3 probes) when on.
static int make_socket(int kind, bool keepalive)
{
    // An unknown kind is refused before a socket is made, so nothing is logged or left open.
    if (kind != 0 && kind != 1) return -1;
    int fd = new_ipv4_socket(kind);
    if (fd < 0) {
        LOG_ERROR.format("======create socket failed:%s", strerror(errno));
        return -1;
    }
    // Each failure after the socket exists closes it, so no descriptor leaks.
    if (hh_socket_nonblock(fd, 1) < 0) {
        LOG_ERROR.format("======noblock failed:%s", strerror(errno));
        close(fd);
        return -1;
    }
    // SO_REUSEADDR must be in place before bind, because it only affects binds that follow.
    bool done = set_socket_options(fd, {{SOL_SOCKET, SO_REUSEADDR, 1, "======reuseaddr failed"}}, true);
    // The TCP options come only after reuse succeeded; a UDP socket stops here.
    if (done && kind == 0) {
        done = set_socket_options(fd,
                                  {{IPPROTO_TCP, TCP_NODELAY, 1, "======TCP_NODELAY failed"},
                                   {SOL_SOCKET, SO_KEEPALIVE, keepalive ? 1 : 0, "======keepalive failed"},
                                   {SOL_SOCKET, SO_LINGER, 0, "======linger failed"}},
                                  true);
    }
    // With this timing, a silent peer is given up after about 4 s idle plus 3 unanswered probes 1
    // s apart.
    if (done && kind == 0 && keepalive) {
        done = set_socket_options(fd,
                                  {{IPPROTO_TCP, TCP_KEEPIDLE, 4, "======keepidle failed"},
                                   {IPPROTO_TCP, TCP_KEEPINTVL, 1, "======keepintvl failed"},
                                   {IPPROTO_TCP, TCP_KEEPCNT, 3, "======keepcnt failed"}},
                                  true);
    }
    if (!done) {
        close(fd);
        return -1;
    }
    return fd;
}

// Keep-alive on and left unbound, for outgoing connections.
int hh_socket(int kind) { return make_socket(kind, true); }

int hh_socket_creat(int kind, int port, const char* ip)
{
    // All options are set before bind, so address reuse applies to the bind below.
    int fd = make_socket(kind, false);
    if (fd < 0) return -1;
    sockaddr_in address;
    socklen_t length = hh_make_sockAddr(&address, ip, port);
    // A failed bind, such as a port in use, closes the socket and gives -1.
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), length) < 0) {
        LOG_ERROR.format("------bind failed:%s", strerror(errno));
        close(fd);
        return -1;
    }
    return fd;
}

void hh_socket_close(int fd)
{
    // A negative descriptor is ignored, so -1 left in a field can be passed safely.
    if (fd >= 0) close(fd);
}

int hh_socket_getPort(int fd)
{
    sockaddr_in address;
    socklen_t length = sizeof(address);
    // An error gives 0, as does a socket not yet bound.
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) < 0) return 0;
    return ntohs(address.sin_port);
}

const char* hh_socket_getPeerIp(int fd)
{
    // One buffer per thread, so callers on different threads do not clash.
    thread_local char text[INET_ADDRSTRLEN];
    sockaddr_in address;
    socklen_t length = sizeof(address);
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) < 0) return nullptr;
    // A peer of another family gives null rather than wrong text.
    if (address.sin_family != AF_INET) return nullptr;
    // The text stays valid until the next call on the same thread.
    return inet_ntop(AF_INET, &address.sin_addr, text, sizeof(text));
}
