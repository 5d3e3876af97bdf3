/*
 * Runs the hotplug watcher threads. Each entry point takes a counted reference to the shared main
 * context and runs run_uevent_watcher. That loop creates the eventfd that shutdown writes to stop
 * it and opens the kernel netlink socket and the root relay. It can pair a dongle already plugged
 * in, then polls all three and drains whichever source is readable into parse_uevent. Both the
 * scan here and the dongle events write the context's pairing_state.
 */
#include "hotplug/hotplug_threads.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "hotplug/dongle_pairing.h"
#include "hotplug/uevent_source.h"
#include "log/CurrentThread.h"
#include "log/Logging.h"
#include "main.h"
#include "miracast/hidraw.h"
#include "rkdrm/display_hooks.h"
#include "services/exported.h"
#include "services/service_hooks.h"
#include "thread_util.h"

using namespace std::chrono_literals;

namespace {

constexpr int kHidrawDevices = 8;

// The on-screen display is up, or this build has none to wait for.
bool osd_ready()
{
    // With no ui_inited hook there is no display to wait for, so the check passes.
    const ServiceHooks& hooks = service_hooks();
    return !hooks.ui_inited || hooks.ui_inited();
}

void watcher_thread(const char* name, std::atomic<int32_t> CMirrorCtrl::*slot, UEVENT_TYPE type, bool scan)
{
    // The copy keeps the context alive for the whole loop even if the global pointer is reset
    // meanwhile.
    std::shared_ptr<CMirrorCtrl> holder = spMirrorCtrlPtr;
    if (!holder) return;
    run_uevent_watcher(*holder, name, (*holder).*slot, type, scan);
}

} // namespace

void dispatch_waiting_uevents(int fd, bool kernel, UEVENT_TYPE type)
{
    char text[kUeventMaxSize + 1];
    for (;;) {
        // Loops until a reader returns a negative count; a read of 0 is skipped without dispatch.
        ssize_t n = kernel ? read_kernel_uevent(fd, text, sizeof(text)) : read_root_uevent(fd, text, sizeof(text));
        if (n < 0) return;
        if (n > 0) parse_uevent(type, text);
    }
}

bool scan_hidraw_dongles(CMirrorCtrl& ctx)
{
    // Waits in 10 ms steps; when sleep_unless_quit reports shutdown, the scan returns false and
    // the watcher never starts listening.
    while (!osd_ready())
        if (sleep_unless_quit(ctx, 10ms)) return false;
    for (int n = 0; n < kHidrawDevices; ++n) {
        int fd = HID_DevOpen(n);
        if (fd < 0) continue;
        uint16_t vendor = 0, product = 0;
        // A failed pairing leaves -1 in pairing_state and the scan moves on to the next device.
        if (HID_GetRawInfo(fd, nullptr, &vendor, &product) == 0 && VidPidChk(vendor, product)) {
            LOG_DEBUG << " open hidraw" << n << " for pairing ok,fd " << fd;
            ctx.pairing_state = do_hid_pairing(fd);
            // On success the device is closed here and the loop stops, skipping the close below,
            // so each descriptor is closed once.
            if (ctx.pairing_state == 0) {
                if (ctx.media_num == 0) {
                    const DisplayHooks& hooks = display_hooks();
                    if (hooks.osd_draw_info) hooks.osd_draw_info("Pairing finished.");
                }
                HID_ModUnInit(fd);
                break;
            }
        }
        HID_ModUnInit(fd);
    }
    return true;
}

void run_uevent_watcher(CMirrorCtrl& ctx, const char* name, std::atomic<int32_t>& efd_slot, UEVENT_TYPE type,
                        bool scan_dongles)
{
    LOG_DEBUG << " starting...";
    CurrentThread::setName(name);
    int efd = eventfd(0, EFD_CLOEXEC);
    if (efd < 0) {
        LOG_ERROR << "Failed in eventfd: " << strerror(errno);
        return;
    }
    // Stored before the sources are opened, so shutdown can find it and wake the loop.
    efd_slot = efd;
    // Events that come while a dongle is paired below wait in the sockets.
    int netlink = open_uevent_netlink();
    int root = subscribe_root_uevents();
    // One source is enough; a failed one stays -1, and poll ignores a negative descriptor.
    bool listening = netlink >= 0 || root >= 0;

    if (listening && scan_dongles) listening = scan_hidraw_dongles(ctx);
    while (listening && !ctx.quit_flag) {
        struct pollfd fds[3] = {{efd, POLLIN, 0}, {netlink, POLLIN, 0}, {root, POLLIN, 0}};
        int ready = poll(fds, 3, -1);
        // A signal only restarts the poll; any other error ends the watcher.
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) break;
        if (fds[0].revents) {
            uint64_t value;
            (void)!read(efd, &value, sizeof(value));
            break;
        }
        if (fds[1].revents) dispatch_waiting_uevents(netlink, true, type);
        if (fds[2].revents) dispatch_waiting_uevents(root, false, type);
    }
    LOG_DEBUG << " quit...";
    if (netlink >= 0) close(netlink);
    unsubscribe_root_uevents(root);
    // The eventfd stays open: shutdown may be about to write it, and a
    // number closed under it could be another file's by then.
}

void pairing_thread() { watcher_thread("pairthread", &CMirrorCtrl::pairing_efd, UEVENT_DONGLE, true); }

void udisk_thread() { watcher_thread("udisk-thread", &CMirrorCtrl::udisk_efd, UEVENT_UDISK, false); }

void hdmi_thread() { watcher_thread("hdmi-thread", &CMirrorCtrl::hdmi_efd, UEVENT_HDMI, false); }
