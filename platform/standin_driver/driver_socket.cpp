/*
 * Serves a length-framed request and reply protocol over a unix stream socket, and provides the
 * one-shot client for it. start binds the socket file, creates an eventfd that serves as a stop
 * signal, and runs serve on a thread. That thread accepts one client at a time and splits each
 * frame at its first newline into a command line and a payload. It passes these to the handler and
 * writes the reply back as a frame. Every blocking wait on the thread also polls the eventfd, so
 * stop can wake it, join it, close both descriptors and remove the socket file.
 */
#include "standin_driver/driver_socket.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace {

bool fill_address(const std::string& path, sockaddr_un* addr)
{
    *addr = {};
    addr->sun_family = AF_UNIX;
    // sun_path must keep a terminating zero, so a path that fills all of it is refused; the zeroed
    // address supplies that zero.
    if (path.empty() || path.size() >= sizeof(addr->sun_path)) return false;
    memcpy(addr->sun_path, path.c_str(), path.size());
    return true;
}

bool write_all(int fd, const void* data, size_t len)
{
    const char* at = static_cast<const char*>(data);
    while (len > 0) {
        // MSG_NOSIGNAL makes a closed peer fail the send instead of raising SIGPIPE; a short send
        // loops to write the rest.
        ssize_t done = send(fd, at, len, MSG_NOSIGNAL);
        if (done < 0 && errno == EINTR) continue;
        // A zero-byte send is treated as failure so the loop cannot spin.
        if (done <= 0) return false;
        at += done;
        len -= static_cast<size_t>(done);
    }
    return true;
}

// Reads exactly len bytes; false at the end of the link or when stop_fd
// becomes readable first (stop_fd < 0: no stop).
bool read_all(int fd, void* data, size_t len, int stop_fd)
{
    char* at = static_cast<char*>(data);
    while (len > 0) {
        // When stop_fd is negative, only the first entry is passed to poll.
        pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
        if (poll(fds, stop_fd >= 0 ? 2 : 1, -1) < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // A stop request wins even when data is also ready, so a client that keeps sending cannot
        // hold up stop.
        if (stop_fd >= 0 && fds[1].revents) return false;
        ssize_t got = read(fd, at, len);
        if (got < 0 && errno == EINTR) continue;
        // A read of 0 bytes means the peer closed the link.
        if (got <= 0) return false;
        at += got;
        len -= static_cast<size_t>(got);
    }
    return true;
}

bool write_frame(int fd, std::string_view a, std::string_view b = {})
{
    // The body goes out as a header plus two separate writes, so the line and the payload are
    // never joined into one buffer.
    uint32_t total = static_cast<uint32_t>(a.size() + b.size());
    uint8_t header[4] = {static_cast<uint8_t>(total), static_cast<uint8_t>(total >> 8),
                         static_cast<uint8_t>(total >> 16), static_cast<uint8_t>(total >> 24)};
    return write_all(fd, header, 4) && write_all(fd, a.data(), a.size()) && write_all(fd, b.data(), b.size());
}

// One frame's body, at most kDriverMaxRequest bytes.
bool read_frame(int fd, std::string* body, int stop_fd)
{
    uint8_t header[4];
    if (!read_all(fd, header, 4, stop_fd)) return false;
    uint32_t len = header[0] | header[1] << 8 | header[2] << 16 | static_cast<uint32_t>(header[3]) << 24;
    // The length is checked before resizing, so a bad header cannot make the server allocate up to
    // 4 GiB.
    if (len > kDriverMaxRequest) return false;
    body->resize(len);
    return read_all(fd, body->data(), len, stop_fd);
}

} // namespace

DriverSocket::~DriverSocket() { stop(); }

int DriverSocket::start(const std::string& path, Handler handler)
{
    // A second start while running is refused and leaves the first socket untouched.
    if (running()) return -1;
    sockaddr_un addr;
    if (!fill_address(path, &addr)) return -1;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // Removes a leftover socket file so that bind does not fail with the address in use.
    unlink(path.c_str());
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || chmod(path.c_str(), 0600) != 0 ||
        listen(fd, 4) != 0) {
        close(fd);
        return -1;
    }
    // The eventfd is created last, so when it fails only the listening socket and its file need
    // undoing.
    stop_fd_ = eventfd(0, EFD_CLOEXEC);
    if (stop_fd_ < 0) {
        close(fd);
        unlink(path.c_str());
        return -1;
    }
    listen_fd_ = fd;
    path_ = path;
    handler_ = std::move(handler);
    // All fields are set before the thread starts, so serve reads them without locking.
    thread_ = std::thread(&DriverSocket::serve, this);
    return 0;
}

void DriverSocket::stop()
{
    // Does nothing when the socket was never started or is already stopped.
    if (!thread_.joinable()) return;
    // Any non-zero count makes the eventfd readable, and nothing ever reads it, so every later
    // poll on the thread sees the stop.
    uint64_t one = 1;
    (void)!write(stop_fd_, &one, sizeof(one));
    thread_.join();
    // Descriptors are closed only after the join, so the thread never polls a closed descriptor.
    close(listen_fd_);
    close(stop_fd_);
    listen_fd_ = stop_fd_ = -1;
    unlink(path_.c_str());
}

void DriverSocket::serve()
{
    for (;;) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents) return;
        int client = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        // Clients are handled inline, so a second client waits in the listen backlog until the
        // first one disconnects.
        serve_client(client);
        close(client);
    }
}

void DriverSocket::serve_client(int client)
{
    std::string body;
    // The body is reused across frames; a stop, a close, an oversized frame or a read error ends
    // this client.
    while (read_frame(client, &body, stop_fd_)) {
        size_t end = body.find('\n');
        DriverRequest request;
        std::string_view all(body);
        request.line = std::string(all.substr(0, end));
        // Without a newline the whole body is the line and the payload stays empty; the payload
        // points into body, so it is valid only during the handler call.
        if (end != std::string::npos) request.payload = all.substr(end + 1);
        if (!write_frame(client, handler_(request))) return;
    }
}

bool driver_request(const std::string& path, const std::string& line, std::string_view payload, std::string* reply)
{
    sockaddr_un addr;
    if (!fill_address(path, &addr)) return false;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // Appends the newline the server splits on; the reply is read with no stop descriptor, so this
    // blocks until the server answers or closes.
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
              write_frame(fd, line + "\n", payload) && read_frame(fd, reply, -1);
    close(fd);
    return ok;
}
