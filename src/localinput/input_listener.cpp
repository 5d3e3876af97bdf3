/*
 * Watches kernel uevents for input devices and, once they go quiet, asks the capture thread to
 * open the pending ones. The thread polls its eventfd wake-up (published in ts_listen_efd), a
 * uevent netlink socket and a root uevent subscription, and hands ready uevents to
 * dispatch_waiting_uevents.
 */
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "hotplug/hotplug_threads.h"
#include "hotplug/uevent_source.h"
#include "localinput/input_threads.h"
#include "log/CurrentThread.h"
#include "log/Logging.h"
#include "main.h"

namespace {

// The poll timeout; asking happens only when a poll times out, so a steady stream of uevents puts
// it off.
constexpr int kWaitMs = 1000;
// Devices are opened once their events have been quiet this long.
constexpr int64_t kQuietUs = 800000;
// The start is asked for; the next ask waits this long.
constexpr int64_t kNextAskUs = 10000000;

void ask_for_capture(CMirrorCtrl& ctx)
{
    if (ctx.input_dev_num.load() <= 0) return;
    const int64_t now = Timestamp::now().microSecondsSinceEpoch();
    const int64_t quiet = now - ctx.input_hotplug_time.load();
    LOG_DEBUG << " cur - last " << quiet;
    if (quiet <= kQuietUs) return;
    // Pushes the recorded time forward so the next timeouts stay quiet: last uevent at 0 s, asked
    // at 1.0 s, the time becomes 10 s, and asking again needs now past 10.8 s.
    ctx.input_hotplug_time = ctx.input_hotplug_time.load() + kNextAskUs;
    async_send_msg(ctx.ts_capture_efd.load(), AsyncIPCMsg{IPC_MSG_INPUT_START, 1});
}

} // namespace

void ts_listen_thread()
{
    std::shared_ptr<CMirrorCtrl> holder = spMirrorCtrlPtr;
    if (!holder) return;
    CMirrorCtrl& ctx = *holder;
    LOG_DEBUG << " starting...";
    CurrentThread::setName("ts_listen_th");
    int efd = eventfd(0, EFD_CLOEXEC);
    if (efd < 0) {
        LOG_ERROR << "Failed in eventfd: " << strerror(errno);
        return;
    }
    ctx.ts_listen_efd = efd;
    const int netlink = open_uevent_netlink();
    const int root = subscribe_root_uevents();
    // A source that failed is -1, which poll skips; the thread ends only when both fail.
    if (netlink < 0 && root < 0) return;
    while (!ctx.quit_flag) {
        struct pollfd fds[3] = {{efd, POLLIN, 0}, {netlink, POLLIN, 0}, {root, POLLIN, 0}};
        const int ready = poll(fds, 3, kWaitMs);
        if (ready < 0) {
            if (errno == EINTR) continue;
            LOG_ERROR << " select error " << strerror(errno);
            break;
        }
        if (ready == 0) {
            ask_for_capture(ctx);
            continue;
        }
        // Any write to the eventfd ends the loop.
        if (fds[0].revents) break;
        if (fds[1].revents) dispatch_waiting_uevents(netlink, true, UEVENT_INPUT);
        if (fds[2].revents) dispatch_waiting_uevents(root, false, UEVENT_INPUT);
    }
    LOG_DEBUG << " quit...";
    if (netlink >= 0) close(netlink);
    unsubscribe_root_uevents(root);
    // The eventfd stays open: shutdown may be writing it.
}
