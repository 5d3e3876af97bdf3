/*
 * Connects a unix datagram socket, bound to a local path of its own, to the supplicant's control
 * socket and runs request and reply exchanges over it. wpa_ctrl_open2 builds the struct.
 * wpa_ctrl_request sends through wait_ctrl_command and polls for the reply, passing any event
 * lines that arrive first to a callback. wpa_ctrl_close removes the local file again. The attach
 * helpers are requests whose reply must be exactly "OK\n". wpa_ctrl_recv, wpa_ctrl_pending and
 * wpa_ctrl_get_fd let an attached client read events on its own.
 */
#include "miracast/wpa_p2p/wpa_ctrl.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "boxroot/box_root.h"
#include "miracast/wpa_p2p/wpa_utils.h"
#include "log/Logging.h"

namespace {

// Numbers the local socket paths of this process.
std::atomic<int> g_counter{0};

// sun_path keeps one byte for the terminator, so a path may hold at most this many characters.
constexpr size_t kMaxPath = sizeof(sockaddr_un::sun_path) - 1; // 107
constexpr const char kAbstractPrefix[] = "@abstract:";
constexpr int kReplyTimeoutSecs = 10;

// Returns 0 once the datagram is sent. A full queue (EAGAIN, EBUSY, EWOULDBLOCK) is retried once a
// second, and any other error gives -1 at once. The first failure's monotonic time is kept, and a
// failure more than 5 s later gives -1. For example, if the first failure came at 100.2 s, a
// failure at 105.3 s ends the loop.
int wait_ctrl_command(struct wpa_ctrl* ctrl, const char* cmd, size_t cmd_len)
{
    struct os_reltime started = {0, 0};
    for (;;) {
        if (send(ctrl->s, cmd, cmd_len, 0) >= 0) return 0;
        if (errno != EAGAIN && errno != EBUSY && errno != EWOULDBLOCK) return -1;
        // The supplicant's queue is full: try again for up to 5 seconds.
        struct os_reltime now;
        os_get_reltime(&now);
        // {0, 0} marks that no failure has been timed yet.
        if (started.sec == 0 && started.usec == 0) {
            started = now;
        } else if (now.sec - started.sec > 5 || (now.sec - started.sec == 5 && now.usec > started.usec)) {
            return -1;
        }
        os_sleep(1, 0);
    }
}

} // namespace

struct wpa_ctrl* wpa_ctrl_open(const char* ctrl_path) { return wpa_ctrl_open2(ctrl_path, nullptr); }

struct wpa_ctrl* wpa_ctrl_open2(const char* ctrl_path, const char* cli_path)
{
    if (!ctrl_path) return nullptr;
    auto* ctrl = static_cast<struct wpa_ctrl*>(os_zalloc(sizeof(struct wpa_ctrl)));
    if (!ctrl) return nullptr;
    ctrl->s = socket(PF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (ctrl->s < 0) {
        os_free(ctrl);
        return nullptr;
    }

    ctrl->local.sun_family = AF_UNIX;
    // The pid plus the counter keeps two connections of one process off one local path; for
    // example, pid 812's third open uses ".../wpa_ctrl_812-3".
    int counter = ++g_counter;
    char local_path[512];
    int length;
    if (cli_path && cli_path[0] == '/')
        length = snprintf(local_path, sizeof(local_path), "%s/wpa_ctrl_%d-%d", cli_path, static_cast<int>(getpid()),
                          counter);
    else
        length = snprintf(local_path, sizeof(local_path), "%s/wpa_ctrl_%d-%d", box_path("/tmp").c_str(),
                          static_cast<int>(getpid()), counter);
    // snprintf returns the full length even when it cut the text, so a path that sun_path cannot
    // hold is refused here rather than truncated.
    if (length < 0 || static_cast<size_t>(length) > kMaxPath) {
        close(ctrl->s);
        os_free(ctrl);
        return nullptr;
    }
    // length + 1 copies the terminator too.
    memcpy(ctrl->local.sun_path, local_path, static_cast<size_t>(length) + 1);
    LOG_INFO.format("%s:ctrl->local.sun_path %s", "wpa_ctrl_open2", ctrl->local.sun_path);

    // Only one unlink and retry is made; a second EADDRINUSE, or any other error, gives up.
    bool tried_again = false;
    while (bind(ctrl->s, reinterpret_cast<struct sockaddr*>(&ctrl->local), sizeof(ctrl->local)) < 0) {
        // A file left by an earlier process with the same id and counter.
        if (errno == EADDRINUSE && !tried_again) {
            unlink(ctrl->local.sun_path);
            tried_again = true;
            continue;
        }
        close(ctrl->s);
        os_free(ctrl);
        return nullptr;
    }

    ctrl->dest.sun_family = AF_UNIX;
    socklen_t dest_len = sizeof(ctrl->dest);
    // An abstract name starts with a zero byte and is no file. Its address length counts only the
    // bytes used: "@abstract:wpa" gives offsetof + 1 + 3.
    if (strncmp(ctrl_path, kAbstractPrefix, strlen(kAbstractPrefix)) == 0) {
        const char* name = ctrl_path + strlen(kAbstractPrefix);
        size_t name_len = strlen(name);
        // Cut so that the leading zero byte plus the name fit in sun_path.
        if (name_len > kMaxPath - 1) name_len = kMaxPath - 1;
        ctrl->dest.sun_path[0] = '\0';
        memcpy(ctrl->dest.sun_path + 1, name, name_len);
        dest_len = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + 1 + name_len);
    } else {
        // A file path that is too long is refused, and the local file made by bind is removed
        // first.
        if (strlen(ctrl_path) > kMaxPath) {
            unlink(ctrl->local.sun_path);
            close(ctrl->s);
            os_free(ctrl);
            return nullptr;
        }
        os_strlcpy(ctrl->dest.sun_path, ctrl_path, sizeof(ctrl->dest.sun_path));
    }
    LOG_INFO.format("%s:ctrl->dest.sun_path %s", "wpa_ctrl_open2",
           ctrl->dest.sun_path[0] ? ctrl->dest.sun_path : ctrl->dest.sun_path + 1);

    // A connected datagram socket has a fixed peer, so send and recv need no address and only the
    // supplicant's datagrams arrive.
    if (connect(ctrl->s, reinterpret_cast<struct sockaddr*>(&ctrl->dest), dest_len) < 0) {
        close(ctrl->s);
        unlink(ctrl->local.sun_path);
        os_free(ctrl);
        return nullptr;
    }

    // Replies are waited for with poll; a receive must never block.
    int flags = fcntl(ctrl->s, F_GETFL);
    if (flags < 0 || fcntl(ctrl->s, F_SETFL, flags | O_NONBLOCK) < 0)
        LOG_ERROR.format("fcntl(ctrl->s, O_NONBLOCK): %s", strerror(errno));
    return ctrl;
}

void wpa_ctrl_close(struct wpa_ctrl* ctrl)
{
    if (!ctrl) return;
    unlink(ctrl->local.sun_path);
    if (ctrl->s >= 0) close(ctrl->s);
    os_free(ctrl);
}

int wpa_ctrl_request(struct wpa_ctrl* ctrl, const char* cmd, size_t cmd_len, char* reply, size_t* reply_len,
                     void (*msg_cb)(char* msg, size_t len))
{
    if (wait_ctrl_command(ctrl, cmd, cmd_len) < 0) return -1;

    for (;;) {
        // poll rather than select: any descriptor number works.
        struct pollfd pfd = {ctrl->s, POLLIN, 0};
        // Each pass waits up to 10 s anew, so a stream of event lines can keep the call waiting
        // longer than that in all.
        int res = poll(&pfd, 1, kReplyTimeoutSecs * 1000);
        if (res < 0 && errno == EINTR) continue;
        if (res < 0) return res;
        if (res == 0) return -2;

        // A datagram longer than *reply_len is cut to that size, and the rest is lost.
        ssize_t n = recv(ctrl->s, reply, *reply_len, 0);
        if (n < 0) return static_cast<int>(n);
        // An empty datagram counts as success with an empty reply.
        if (n == 0) {
            *reply_len = 0;
            return 0;
        }
        size_t got = static_cast<size_t>(n);
        // Any datagram starting with '<' is taken as an event; without msg_cb it is dropped.
        if (reply[0] == '<') {
            // An event line that came before the reply: hand it on and wait on.
            if (msg_cb) {
                // The terminator needs one byte, so a datagram that filled the buffer loses its
                // last byte.
                if (got == *reply_len) got = *reply_len - 1;
                reply[got] = '\0';
                msg_cb(reply, got);
            }
            continue;
        }
        *reply_len = got;
        return 0;
    }
}

namespace {

int attach_helper(struct wpa_ctrl* ctrl, bool attach)
{
    char buf[10];
    size_t len = sizeof(buf);
    // Both words have 6 characters, so one length serves both; no terminator is sent.
    int ret = wpa_ctrl_request(ctrl, attach ? "ATTACH" : "DETACH", 6, buf, &len, nullptr);
    if (ret < 0) return ret;
    // Any other reply, such as "FAIL\n", gives -1.
    if (len == 3 && memcmp(buf, "OK\n", 3) == 0) return 0;
    return -1;
}

} // namespace

int wpa_ctrl_attach(struct wpa_ctrl* ctrl) { return attach_helper(ctrl, true); }

int wpa_ctrl_detach(struct wpa_ctrl* ctrl) { return attach_helper(ctrl, false); }

int wpa_ctrl_recv(struct wpa_ctrl* ctrl, char* reply, size_t* reply_len)
{
    // The socket was made non-blocking at open, so with nothing waiting this fails at once and a
    // negative value comes back.
    ssize_t n = recv(ctrl->s, reply, *reply_len, 0);
    if (n < 0) return static_cast<int>(n);
    *reply_len = static_cast<size_t>(n);
    return 0;
}

int wpa_ctrl_pending(struct wpa_ctrl* ctrl)
{
    struct pollfd pfd = {ctrl->s, POLLIN, 0};
    // A timeout of 0 checks without waiting.
    return poll(&pfd, 1, 0) > 0 && (pfd.revents & POLLIN) ? 1 : 0;
}

int wpa_ctrl_get_fd(struct wpa_ctrl* ctrl) { return ctrl->s; }
