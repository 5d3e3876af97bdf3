// In-process commands: slow or disruptive actions (network switches, access
// point, reboot, factory reset) asked for by the web settings, the
// supervisor and shutdown, run one after another on their own thread.
#include "services/async_thread.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include "boxroot/box_root.h"
#include "boxroot/root_socket.h"
#include "config/ini.h"
#include "log/CurrentThread.h"
#include "log/Logging.h"
#include "main.h"
#include "services/access_point.h"
#include "services/network_setup.h"
#include "rkdrm/display_hooks.h"
#include "services/service_hooks.h"
#include "thread_util.h"

namespace {

void run(const std::string& command) { ExecCommand(command.c_str()); }

// The delay of a command: waited when positive; `fallback` ms otherwise.
// False when shutdown began meanwhile: the command is then dropped.
bool wait_delay(const CMirrorCtrl& ctx, const AsyncIPCMsg& msg, int fallback_ms = 0)
{
    int delay = static_cast<int32_t>(msg.delay);
    if (delay <= 0) delay = fallback_ms;
    if (delay <= 0) return true;
    return !sleep_unless_quit(ctx, std::chrono::milliseconds(delay));
}

void redraw_home_osd()
{
    const DisplayHooks& hooks = display_hooks();
    if (hooks.osd_draw_home) hooks.osd_draw_home();
}

// HDMI-input capture stops before a reboot, unless the box has none running.
void stop_hdmi_capture(const CMirrorCtrl& ctx)
{
    const ServiceHooks& hooks = service_hooks();
    if (!is_multishow_non_sender(ctx) && hooks.capture_disable) hooks.capture_disable();
}

void reboot()
{
    LOG_DEBUG << "======reboot system";
    run("busybox reboot");
}

void start_dhcpcd(const char* conf)
{
    run(box_shell_path("/etc/init.d/aS41dhcpcd") + " start " + box_shell_path(conf));
}

// The wired uplink again, by DHCP or with the static address.
void eth0_up(const CMirrorCtrl& ctx, const AsyncIPCMsg& msg, const char* dhcpcd_conf, const char* done)
{
    run("killall wpa_supplicant");
    run("killall dhcpcd");
    usleep(50 * 1000);
    run("ip address flush eth0");
    if (!wait_delay(ctx, msg, 1000)) return;
    run("ifconfig sta0 down");
    start_dhcpcd(dhcpcd_conf);
    run("sync");
    LOG_DEBUG << done;
}

// The wired uplink off and the Wi-Fi station on in its place.
void eth0_disable(CMirrorCtrl& ctx, const AsyncIPCMsg& msg)
{
    run("killall wpa_supplicant");
    run("killall dhcpcd");
    if (!wait_delay(ctx, msg, 1000)) return;
    run("ifconfig eth0 down");
    run("ip address flush sta0");
    bool psk = stored_flag(box_setting::kStationPskOn);
    const char* conf = psk ? "/params/conf/etc/wpa_supplicant.conf" : "/params/conf/etc/wpa_supplicant-nopsk.conf";
    run("wpa_supplicant -B -i sta0 -c " + box_shell_path(conf));
    start_dhcpcd("/params/conf/etc/dhcpcd-sta0.conf");
    redraw_home_osd();
    run("sync");
    LOG_DEBUG << " IPC_MSG_ETH0_DISABLE ok ";
    ctx.sta_state = 0;
}

void restart_airplay(const CMirrorCtrl& ctx, const AsyncIPCMsg& msg)
{
    if (!wait_delay(ctx, msg)) return;
    const ServiceHooks& hooks = service_hooks();
    if (hooks.stop_all_airplay) hooks.stop_all_airplay();
    if (!hooks.restart_airplay) return;
    if (hooks.restart_airplay() < 0)
        LOG_ERROR << " airplay reinit failed ";
    else
        LOG_DEBUG << " IPC_MSG_AIRPLAY_RESTART ok ";
}

// On a PC, where the web settings that ask for most commands may not run,
// the root also takes commands as 8-byte datagrams at run/async (tests and
// scripts/run users). None on the board, which has no root folder.
int open_root_command_socket()
{
    if (box_root().empty()) return -1;
    int fd = bind_root_datagram_socket("/run/async");
    if (fd < 0) LOG_ERROR << " command socket " << box_path("/run/async") << ": " << strerror(errno);
    return fd;
}

// The next command from the channel or the root's socket: 1 with one, 0 when
// the channel is closed, -1 on an error.
int next_command(int channel, int root_socket, AsyncIPCMsg& msg)
{
    for (;;) {
        struct pollfd fds[2] = {{channel, POLLIN, 0}, {root_socket, POLLIN, 0}};
        int ready = poll(fds, root_socket >= 0 ? 2 : 1, -1);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return -1;
        if (fds[0].revents) return async_channel_read(channel, &msg);
        uint32_t words[3];
        if (recv(root_socket, words, sizeof(words), 0) == 8) {
            msg.id = words[0];
            msg.delay = words[1];
            return 1;
        }
    }
}

} // namespace

void async_proc_msg(AsyncIPCMsg& msg)
{
    std::shared_ptr<CMirrorCtrl> holder = spMirrorCtrlPtr;
    if (!holder) return;
    CMirrorCtrl& ctx = *holder;
    switch (msg.id) {
    case IPC_MSG_AP_START:
        if (!wait_delay(ctx, msg)) return;
        run_hostapd();
        redraw_home_osd();
        run("sync");
        LOG_DEBUG << " IPC_MSG_AP_START ok ";
        break;
    case IPC_MSG_AP_STOP:
        if (!wait_delay(ctx, msg)) return;
        run("killall hostapd");
        redraw_home_osd();
        run("sync");
        LOG_DEBUG << " IPC_MSG_AP_STOP ok ";
        break;
    case IPC_MSG_AP_REBOOT:
        run("sync");
        if (!wait_delay(ctx, msg)) return;
        stop_hdmi_capture(ctx);
        reboot();
        break;
    case IPC_MSG_ETH0_DHCP:
        eth0_up(ctx, msg, "/params/conf/etc/dhcpcd-eth0.conf", " IPC_MSG_ETH0_DHCP ok ");
        break;
    case IPC_MSG_ETH0_STATIC:
        eth0_up(ctx, msg, "/params/conf/etc/dhcpcd-static.conf", " IPC_MSG_ETH0_STATIC ok ");
        break;
    case IPC_MSG_ETH0_DISABLE:
        eth0_disable(ctx, msg);
        break;
    case IPC_MSG_AIRPLAY_RESTART:
        restart_airplay(ctx, msg);
        break;
    case IPC_MSG_REBOOT:
        run("sync");
        stop_hdmi_capture(ctx);
        if (!wait_delay(ctx, msg)) return;
        reboot();
        break;
    case IPC_MSG_FACTORY_RESET:
        factory_recovery();
        break;
    case IPC_MSG_MIRACAST_QUIT:
        if (service_hooks().miracast_quit) service_hooks().miracast_quit();
        break;
    default: // the input-capture ids and anything unknown
        break;
    }
}

void async_thread()
{
    LOG_DEBUG << " start";
    CurrentThread::setName("asyncthread");
    std::shared_ptr<CMirrorCtrl> holder = spMirrorCtrlPtr;
    if (!holder) return;
    CMirrorCtrl& ctx = *holder;

    int read_fd = -1;
    int write_fd = -1;
    if (async_channel_open(&read_fd, &write_fd) != 0) {
        LOG_ERROR << "Failed to create async eventfd";
        return;
    }
    ctx.async_efd = write_fd; // shutdown writes IPC_MSG_QUIT to it
    int root_socket = open_root_command_socket();

    while (!ctx.quit_flag) {
        AsyncIPCMsg msg;
        int got = next_command(read_fd, root_socket, msg);
        if (got < 0) LOG_DEBUG << " read err,read " << got << " expect " << sizeof(msg);
        if (got <= 0 || msg.id == IPC_MSG_QUIT) break;
        async_proc_msg(msg);
    }
    if (root_socket >= 0) close(root_socket);
    close(read_fd);
    LOG_DEBUG << " quit ";
}
