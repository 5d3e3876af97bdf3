/*
 * Gives the hotplug watchers their uevent descriptors. open_uevent_netlink makes a netlink socket
 * for each caller, and read_kernel_uevent reads it, keeping only datagrams whose sender port is 0.
 * Under a box root, subscribe_root_uevents binds run/uevent on first use and starts one relay
 * thread that copies each received datagram to every subscriber's socket pair; read_root_uevent
 * reads those copies. The Relay's mutex guards the subscriber list that the relay thread walks.
 * stop_root_uevent_relay wakes the thread through an eventfd, joins it outside the lock, then
 * closes and unlinks the socket, and a later subscription starts it all again.
 */
#include "hotplug/uevent_source.h"

#include <linux/netlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "boxroot/box_root.h"
#include "boxroot/root_socket.h"
#include "log/CurrentThread.h"
#include "log/Logging.h"

namespace {

constexpr int kNetlinkBuffer = 65536;

// The relay of run/uevent: one reader, a copy to every subscriber.
struct Relay {
    std::mutex lock;
    // first is what subscribe_root_uevents returns and unsubscribe_root_uevents looks up; the
    // relay thread writes each copy to second.
    std::vector<std::pair<int, int>> subscribers; // (read end handed out, write end)
    std::thread thread;
    int socket = -1;
    int wake = -1; // eventfd written to stop the thread
};

Relay& relay()
{
    static Relay* r = new Relay; // never destroyed: the thread may outlive main's statics
    return *r;
}

int bind_root_socket()
{
    int fd = bind_root_datagram_socket("/run/uevent");
    if (fd < 0) LOG_ERROR << " uevent socket " << box_path("/run/uevent") << ": " << strerror(errno);
    return fd;
}

void relay_thread(int socket, int wake)
{
    CurrentThread::setName("ueventrelay");
    // A datagram longer than kUeventMaxSize is cut by recv, and only the bytes that fit are
    // relayed.
    char text[kUeventMaxSize];
    for (;;) {
        struct pollfd fds[2] = {{socket, POLLIN, 0}, {wake, POLLIN, 0}};
        int ready = poll(fds, 2, -1);
        if (ready < 0 && errno == EINTR) continue;
        // Any other poll error, or the eventfd turning readable, ends the thread; the socket and
        // eventfd stay open here and are closed by stop_root_uevent_relay after the join.
        if (ready < 0 || fds[1].revents) break;
        // MSG_DONTWAIT makes a wakeup with nothing queued return at once and loop back to poll, so
        // the thread never blocks in recv past a stop request.
        ssize_t n = recv(socket, text, sizeof(text), MSG_DONTWAIT);
        if (n <= 0) continue;
        std::lock_guard<std::mutex> guard(relay().lock);
        // A subscriber that does not keep up loses the copy, as a full
        // netlink socket loses the event.
        for (const auto& [read_end, write_end] : relay().subscribers)
            (void)!send(write_end, text, static_cast<size_t>(n), MSG_DONTWAIT);
    }
}

// kernel_only asks for the sender's address so it can be checked; `size` must leave room for the
// terminating NUL.
ssize_t read_datagram(int fd, char* text, size_t size, bool kernel_only)
{
    if (size == 0) return -1;
    struct sockaddr_nl from = {};
    // One byte is held back for the NUL written below: with size 2049, at most 2048 bytes are
    // read.
    struct iovec iov = {text, size - 1};
    struct msghdr msg = {};
    msg.msg_name = kernel_only ? &from : nullptr;
    msg.msg_namelen = kernel_only ? sizeof(from) : 0;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    ssize_t n;
    do {
        n = recvmsg(fd, &msg, MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return -1;
    // A longer datagram was cut to the buffer: its text ends there.
    size_t len = std::min(static_cast<size_t>(n), size - 1);
    text[len] = '\0';
    // A uevent sent by the kernel carries port id 0. A datagram from a user process has its own
    // port and returns 0 rather than -1, so callers go on reading.
    if (kernel_only && (msg.msg_namelen < sizeof(from) || from.nl_family != AF_NETLINK || from.nl_pid != 0)) {
        LOG_DEBUG << " uevent from port " << from.nl_pid << " dropped: not the kernel";
        return 0;
    }
    return static_cast<ssize_t>(len);
}

} // namespace

int open_uevent_netlink()
{
    int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
    if (fd < 0) {
        LOG_ERROR << " new socket for netlink failed...";
        return -1;
    }
    int size = kNetlinkBuffer;
    int on = 1;
    // These options are requests only; binding goes ahead whatever they return.
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on));
    struct sockaddr_nl addr = {};
    addr.nl_family = AF_NETLINK;
    // Using the thread id as the port id lets each thread of one process bind a socket of its own.
    addr.nl_pid = static_cast<uint32_t>(CurrentThread::tid());
    // Every group bit is set, so the socket receives whichever group the kernel multicasts on.
    addr.nl_groups = 0xFFFFFFFFu;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        close(fd);
        LOG_ERROR << " bind failed...";
        return -1;
    }
    return fd;
}

ssize_t read_kernel_uevent(int fd, char* text, size_t size) { return read_datagram(fd, text, size, true); }

ssize_t read_root_uevent(int fd, char* text, size_t size) { return read_datagram(fd, text, size, false); }

int subscribe_root_uevents()
{
    // Without a box root there is no run/uevent to relay from.
    if (box_root().empty()) return -1;
    Relay& r = relay();
    std::lock_guard<std::mutex> guard(r.lock);
    // The first subscriber binds the socket and starts the thread while holding the lock, so two
    // first calls at once still make only one relay.
    if (r.socket < 0) {
        r.socket = bind_root_socket();
        if (r.socket < 0) return -1;
        r.wake = eventfd(0, EFD_CLOEXEC);
        if (r.wake < 0) {
            close(r.socket);
            r.socket = -1;
            return -1;
        }
        r.thread = std::thread(relay_thread, r.socket, r.wake);
    }
    int pair[2];
    // A datagram socket pair keeps each relayed event as one message for read_root_uevent. If it
    // fails, the relay keeps running for its earlier subscribers.
    if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair) != 0) return -1;
    r.subscribers.emplace_back(pair[0], pair[1]);
    return pair[0];
}

void unsubscribe_root_uevents(int fd)
{
    if (fd < 0) return;
    Relay& r = relay();
    {
        std::lock_guard<std::mutex> guard(r.lock);
        // Subscribers are found by their read end. An fd that was never handed out matches
        // nothing, but it is still closed below.
        auto it = std::find_if(r.subscribers.begin(), r.subscribers.end(),
                               [fd](const auto& subscriber) { return subscriber.first == fd; });
        if (it != r.subscribers.end()) {
            close(it->second);
            r.subscribers.erase(it);
        }
    }
    close(fd);
}

void stop_root_uevent_relay()
{
    Relay& r = relay();
    std::thread thread;
    {
        std::lock_guard<std::mutex> guard(r.lock);
        // The relay was never started or is already stopped, so there is nothing to wake.
        if (r.wake < 0) return;
        uint64_t one = 1;
        (void)!write(r.wake, &one, sizeof(one));
        // The thread handle is moved out so the join can happen after the lock is released.
        thread.swap(r.thread);
    }
    // Outside the lock: the thread takes it to hand out a copy.
    if (thread.joinable()) thread.join();
    std::lock_guard<std::mutex> guard(r.lock);
    close(r.socket);
    close(r.wake);
    r.socket = r.wake = -1;
    // No socket file is left behind in the root.
    unlink(box_path("/run/uevent").c_str());
}
