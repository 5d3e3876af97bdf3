/*
 * Plays the device end of a fake input device: a nonblocking SEQPACKET listener at the device
 * path, a text sidecar describing it, and a list of accepted connections. Most calls first accept
 * any pending connections, so opens show up only when the owner calls in. Each send goes to every
 * connection as one message. The destructor removes only files whose inode still matches the ones
 * this object made.
 */
#include "fake_device.h"

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <thread>

namespace {

constexpr size_t kMaxMessage = 65536;

ino_t inode_of(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Removes the file only while it is still the one this device made (a
// newer device may have taken the path).
void unlink_own(const std::string& path, ino_t inode)
{
    if (inode != 0 && inode_of(path) == inode) unlink(path.c_str());
}

} // namespace

FakeInputDevice::FakeInputDevice(std::string path, const FakeDeviceInfo& info) : path_(std::move(path))
{
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    // The path must leave room for the terminating zero, which the zeroed address supplies. A path
    // that is too long leaves the device not ok.
    if (path_.size() >= sizeof(addr.sun_path)) return;
    memcpy(addr.sun_path, path_.c_str(), path_.size());
    // The description first: the device may be opened as soon as it exists.
    {
        std::ofstream out(fake_info_path(path_), std::ios::trunc);
        out << format_fake_info(info);
        if (!out.flush()) return;
    }
    info_inode_ = inode_of(fake_info_path(path_));
    unlink(path_.c_str());
    // Removing a left-over grab file keeps grabbed() from reporting a grab of an older device.
    unlink(fake_grab_path(path_).c_str());
    // Sequenced packets keep each send a separate message. The nonblocking listener makes accept4
    // fail once nothing is waiting, which ends accept_pending's loop.
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(fd, 16) != 0) {
        close(fd);
        return;
    }
    listener_ = fd;
    socket_inode_ = inode_of(path_);
}

FakeInputDevice::~FakeInputDevice()
{
    drop_connections();
    if (listener_ >= 0) {
        close(listener_);
        unlink_own(path_, socket_inode_);
    }
    unlink_own(fake_info_path(path_), info_inode_);
}

void FakeInputDevice::accept_pending()
{
    if (listener_ < 0) return;
    for (;;) {
        int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        clients_.push_back(fd);
        ++accepted_;
    }
}

void FakeInputDevice::reap_closed()
{
    for (auto it = clients_.begin(); it != clients_.end();) {
        // A zero timeout means poll never waits. MSG_PEEK leaves any byte it finds in place for
        // receive.
        struct pollfd pfd = {*it, POLLIN, 0};
        char byte;
        // A closed connection reads as ended; pending writes of the box stay.
        if (poll(&pfd, 1, 0) > 0 && (pfd.revents & (POLLHUP | POLLERR)) &&
            recv(*it, &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0) {
            close(*it);
            it = clients_.erase(it);
        } else {
            ++it;
        }
    }
}

int FakeInputDevice::opened()
{
    accept_pending();
    reap_closed();
    return static_cast<int>(clients_.size());
}

int FakeInputDevice::open_count()
{
    accept_pending();
    // Counts every accept, including connections already closed or dropped by drop_connections.
    // Unlike opened(), it does not reap.
    return accepted_;
}

bool FakeInputDevice::grabbed() const
{
    struct stat st;
    return stat(fake_grab_path(path_).c_str(), &st) == 0;
}

bool FakeInputDevice::wait_opened(int count, std::chrono::milliseconds timeout)
{
    const auto until = std::chrono::steady_clock::now() + timeout;
    // Polls every 5 ms and ends only when the count is reached exactly, which includes connections
    // closing down to it.
    while (opened() != count) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

bool FakeInputDevice::wait_read(std::chrono::milliseconds timeout)
{
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Only connections already accepted are checked, so with none this returns true at once.
        bool unread = false;
        for (int fd : clients_) {
            int queued = 0; // bytes sent that the other end has not read
            if (ioctl(fd, SIOCOUTQ, &queued) == 0 && queued > 0) unread = true;
        }
        if (!unread) return true;
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

bool FakeInputDevice::send(const void* data, size_t size)
{
    accept_pending();
    bool any = false;
    // MSG_NOSIGNAL makes a send to a closed peer fail instead of raising SIGPIPE.
    for (int fd : clients_)
        if (::send(fd, data, size, MSG_NOSIGNAL) == static_cast<ssize_t>(size)) any = true;
    return any;
}

bool FakeInputDevice::send_events(const std::vector<input_event>& events)
{
    return send(events.data(), events.size() * sizeof(input_event));
}

std::vector<std::vector<uint8_t>> FakeInputDevice::receive(std::chrono::milliseconds timeout)
{
    std::vector<std::vector<uint8_t>> messages;
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        accept_pending();
        std::vector<struct pollfd> fds;
        for (int fd : clients_) fds.push_back({fd, POLLIN, 0});
        // A pass waits for the time left only until the first message is there. After that it
        // waits 0, so the call collects what is already queued and returns.
        int wait = messages.empty()
                       ? static_cast<int>(std::max<int64_t>(
                             0, std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now())
                                    .count()))
                       : 0;
        if (fds.empty()) {
            if (wait == 0) return messages;
            std::this_thread::sleep_for(std::chrono::milliseconds(std::min(wait, 5)));
            continue;
        }
        // Waiting at most 5 ms per pass lets connections opened in the meantime be accepted on the
        // next pass.
        int ready = poll(fds.data(), fds.size(), std::min(wait, 5));
        bool got = false;
        for (const struct pollfd& p : fds) {
            if (ready <= 0 || !(p.revents & POLLIN)) continue;
            std::vector<uint8_t> buffer(kMaxMessage);
            ssize_t n = recv(p.fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (n <= 0) continue;
            buffer.resize(static_cast<size_t>(n));
            messages.push_back(std::move(buffer));
            got = true;
        }
        // Example: with a 100 ms timeout and one message arriving after 20 ms, the passes wait in
        // 5 ms steps and read it. The next pass, with no wait, finds nothing and returns the
        // message.
        if (!got && (wait == 0 || std::chrono::steady_clock::now() >= until)) return messages;
    }
}

void FakeInputDevice::drop_connections()
{
    // accepted_ is left as it was, so open_count() still counts these connections.
    for (int fd : clients_) close(fd);
    clients_.clear();
}
