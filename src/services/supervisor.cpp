/*
 * Runs the box's once-a-second housekeeping. misc_thread waits out the display's logo countdown,
 * calls Supervisor::start once, then calls Supervisor::pass every second until quit. A pass keeps
 * access-point traffic forwarded to the current uplink gateway and redraws the home display when
 * the link, address or PIN state changes. It also stops a station that finds no network, moves the
 * Wi-Fi Direct channel to the upstream one, watches the reset button and the idle cursor, and
 * checks the access point's interface. Outside effects go through SupervisorProbes, which system()
 * fills with the real calls. The old_* fields and last_gateway_ hold what earlier passes saw, so
 * work happens only on change.
 */
#include "services/supervisor.h"

#include <unistd.h>

#include <string>

#include "services/access_point.h"
#include "boxroot/box_root.h"
#include "config/ini.h"
#include "config/kv_config.h"
#include "led/led.h"
#include "log/CurrentThread.h"
#include "log/Logging.h"
#include "main.h"
#include "services/network_setup.h"
#include "netutil/netutil.h"
#include "rkdrm/display.h"
#include "rkdrm/display_hooks.h"
#include "rkdrm/display_thread.h"
#include "services/service_hooks.h"
#include "thread_util.h"

namespace {

constexpr int kResetButtonPin = 30;
// At one pass a second, the button must read low on 5 consecutive passes (about 5 s) to trigger a
// factory reset. Any non-low reading restarts the count.
constexpr int kResetPasses = 5;
constexpr int64_t kStationGiveUpSeconds = 90;
constexpr int64_t kCursorIdleSeconds = 3;
// With one-second passes, this is about 8 s of failed interface checks before a reboot is
// requested.
constexpr int kApChecksBeforeReboot = 8;
constexpr const char* kStaticConf = "/params/conf/etc/dhcpcd-static.conf";
constexpr const char* kP2pConf = "/params/conf/etc/p2p_supplicant.conf";

bool display_inited(const CMirrorCtrl& ctx)
{
    std::shared_ptr<Display> display = ctx.display.load();
    return display && display->mInited;
}

bool osd_inited()
{
    const ServiceHooks& hooks = service_hooks();
    return hooks.ui_inited && hooks.ui_inited();
}

// out is written only on success, so a failed probe leaves the caller's string as it was.
bool text_of(bool ok, const char* text, std::string& out)
{
    if (ok) out = text;
    return ok;
}

} // namespace

SupervisorProbes SupervisorProbes::system()
{
    SupervisorProbes p;
    p.link_state = get_netlink_status;
    p.address = [](const char* interface, std::string& out) {
        char ip[16] = {};
        return text_of(getCardIp(interface, ip) == 1, ip, out);
    };
    p.gateway = [](const char* interface, std::string& out) {
        char gw[16] = {};
        return text_of(GetIPV4Gateway(interface, gw, sizeof(gw), nullptr) == 0, gw, out);
    };
    p.upstream_channel = get_ap_ch;
    p.ap_interface_up = [] { return interface_up_chk("wlan0"); };
    p.read_button = [](int* level) { return gpio_read(kResetButtonPin, level); };
    p.now = monotonic_seconds;
    p.forward_eth0 = start_ap2eth0_forward;
    p.forward_sta0 = start_ap2sta0_forward;
    p.factory_reset = factory_recovery;
    p.run = [](const std::string& command) { return ExecCommand(command.c_str()); };
    return p;
}

// Maps a Wi-Fi channel to its operating class. For example, channel 44 gives 115, 149 gives 125,
// and 6 or any unlisted number gives 81.
int reg_class_of_channel(int channel)
{
    switch (channel) {
    case 36: case 40: case 44: case 48: return 115;
    case 52: case 56: case 60: case 64: return 118;
    case 149: case 153: case 157: case 161: case 165: return 125;
    default: return 81; // 2.4 GHz, and anything unknown
    }
}

Supervisor::Supervisor(CMirrorCtrl& ctx, SupervisorProbes probes) : ctx_(ctx), probes_(std::move(probes)) {}

void Supervisor::start()
{
    if (gpio_init(kResetButtonPin) != 0) LOG_ERROR << " $$$$$$ gpio_init failed $$$$$$$";
    if (gpio_set_direction(kResetButtonPin, 0) != 0) LOG_ERROR << " $$$$$$ gpio_set_direction failed $$$$$$$";
    // The starting eth0 address and PIN state are recorded, so the first passes redraw only on a
    // real change. A failed address probe leaves old_ip_ as it was.
    probes_.address("eth0", old_ip_);
    old_pin_on_ = ctx_.pin_code_on;
}

void Supervisor::pass()
{
    // Network upkeep is skipped while a firmware update runs; the other checks still run each
    // pass.
    if (!firmware_update_running()) network_upkeep();
    pin_changed();
    if (display_hooks().airplay_players && display_hooks().airplay_players() > 0) update_airplay_frame_cache(true);
    reset_button();
    hide_idle_cursor();
    if (ctx_.ap_started) ap_interface_check();
}

void Supervisor::network_upkeep()
{
    if (stored_flag(box_setting::kWiredOn))
        wired_pass();
    else
        station_pass();
}

void Supervisor::wired_pass()
{
    // A gateway set up for the other uplink does not count for this one.
    if (uplink_mode_ != 1) last_gateway_.clear();
    uplink_mode_ = 1;
    bool dhcp = stored_flag(box_setting::kWiredUseDhcp);
    int link = probes_.link_state("eth0");
    if (!dhcp) {
        char routers[512] = {};
        // A static setup takes its gateway from the "static routers" line, re-read on every pass
        // whatever the link state. Forwarding is redone only when that gateway differs from the
        // last one forwarded.
        ReadConfig(box_path(kStaticConf).c_str(), "static routers", routers, sizeof(routers));
        // Strictly a dotted quad: the address goes on to route and iptables.
        if (routers[0] && isValidIPv4(routers) == 0 && last_gateway_ != routers) {
            last_gateway_ = routers;
            probes_.forward_eth0(routers);
            LOG_DEBUG << " static start_ap2eth0_forward ";
        }
    } else if (link > 0) {
        std::string gateway;
        if (probes_.gateway("eth0", gateway) && gateway != last_gateway_) {
            probes_.forward_eth0(gateway.c_str());
            last_gateway_ = gateway;
            LOG_DEBUG << " dhcp start_ap2eth0_forward ";
        }
    }
    // old_link_ changes only when the redraw happens. A change seen while the display is not ready
    // or pairing is under way is therefore redrawn on a later pass. address_changed and
    // pin_changed follow the same rule.
    if (link != old_link_ && osd_inited() && ctx_.pairing_state == -1) {
        LOG_DEBUG << " eth_link_old " << old_link_ << " eth_link_chk " << link;
        update_home_osd();
        old_link_ = link;
    }
    address_changed("eth0");
}

// A new address of the uplink shows on the home display.
void Supervisor::address_changed(const char* interface)
{
    std::string ip;
    if (!probes_.address(interface, ip) || ip == old_ip_) return;
    if (!display_inited(ctx_) || ctx_.pairing_state != -1) return;
    LOG_DEBUG << " ip " << ip << " old_ip " << old_ip_;
    update_home_osd();
    old_ip_ = ip;
}

// The settings pass may set the PIN after the first redraw (it first waits
// up to 8 s for the access point's interface); senders must give the PIN,
// so the home display shows it once it is set.
void Supervisor::pin_changed()
{
    uint8_t on = ctx_.pin_code_on;
    if (on == old_pin_on_ || !osd_inited() || ctx_.pairing_state != -1) return;
    LOG_DEBUG << " pin_code_on " << static_cast<int>(on) << " old " << static_cast<int>(old_pin_on_);
    update_home_osd();
    old_pin_on_ = on;
}

void Supervisor::station_pass()
{
    if (uplink_mode_ != 2) last_gateway_.clear();
    uplink_mode_ = 2;
    std::string gateway;
    if (probes_.gateway("sta0", gateway) && gateway != last_gateway_) {
        probes_.forward_sta0(gateway.c_str());
        last_gateway_ = gateway;
        LOG_DEBUG << " start_ap2sta0_forward ";
    }
    std::string ip;
    // With no station address, the home display is redrawn on every such pass unless
    // ui_address_mode is nonzero.
    if (!probes_.address("sta0", ip)) {
        const ServiceHooks& hooks = service_hooks();
        bool address_line = hooks.ui_address_mode && hooks.ui_address_mode() != 0;
        if (display_inited(ctx_) && !address_line && ctx_.pairing_state == -1) update_home_osd();
        // A station that finds no network within 90 s stops trying.
        int64_t now = probes_.now();
        // sta_state holds the time the search began, 0 meaning none, and is cleared once an
        // address appears. station_timer_armed_ makes the kill happen once per search. For
        // example, with a start at t=100, wpa_supplicant is killed at t=191 (91 > 90) and not
        // again until sta_state is cleared.
        if (ctx_.sta_state == 0) {
            ctx_.sta_state = now;
            station_timer_armed_ = true;
        } else if (station_timer_armed_ && now - ctx_.sta_state > kStationGiveUpSeconds) {
            probes_.run("killall wpa_supplicant");
            LOG_DEBUG << "===>sta can't connect to ap,stop wpa_supplicant ";
            station_timer_armed_ = false;
        }
        return;
    }
    address_changed("sta0");
    follow_upstream_channel();
    ctx_.sta_state = 0;
}

// The Miracast sink listens on the channel of the network the station joined.
void Supervisor::follow_upstream_channel()
{
    const std::string conf = box_path(kP2pConf);
    char text[32] = {};
    // A missing key counts as 0 and leaves the file alone, as does a nonpositive upstream channel
    // or one already configured. For example, configured 6 and upstream 149 writes class 125 and
    // p2p_pref_chan "125:149".
    long configured = ReadConfig(conf.c_str(), "p2p_listen_channel", text, sizeof(text)) == 1 ? atol(text) : 0;
    int upstream = probes_.upstream_channel();
    if (upstream <= 0 || configured == 0 || configured == upstream) return;
    LOG_DEBUG << " old_ch " << configured << " cur_ch " << upstream;
    const std::string channel = std::to_string(upstream);
    const std::string reg_class = std::to_string(reg_class_of_channel(upstream));
    AddOrAltConfig(conf.c_str(), "p2p_listen_reg_class", reg_class.c_str());
    AddOrAltConfig(conf.c_str(), "p2p_oper_reg_class", reg_class.c_str());
    AddOrAltConfig(conf.c_str(), "p2p_oper_channel", channel.c_str());
    AddOrAltConfig(conf.c_str(), "p2p_pref_chan", (reg_class + ":" + channel).c_str());
    // p2p_listen_channel is written last because it is the key compared on later passes. If a
    // write stops midway, the next pass rewrites every key.
    AddOrAltConfig(conf.c_str(), "p2p_listen_channel", channel.c_str());
    probes_.run("sync");
    // The sink is told to quit only after sync. miracast_thread's loop then runs it again with the
    // rewritten file on disk.
    async_send_msg(ctx_.async_efd, AsyncIPCMsg{IPC_MSG_MIRACAST_QUIT, 0});
}

void Supervisor::reset_button()
{
    int level = -1;
    if (probes_.read_button(&level) != 0) return;
    if (level != 0) {
        button_count_ = 0;
        return;
    }
    // The reset fires only on the fifth low reading, not on later ones while the button is held,
    // and not while a reset is already under way.
    if (++button_count_ == kResetPasses && ctx_.factory_resetting == 0) probes_.factory_reset();
}

void Supervisor::hide_idle_cursor()
{
    std::shared_ptr<Display> display = ctx_.display.load();
    // mLastCursorMove is compared with probes_.now(), so both must count in the same seconds. The
    // cursor goes off after more than 3 s without a move.
    if (display && display->cursor_is_on() && probes_.now() - display->mLastCursorMove > kCursorIdleSeconds)
        display->drm_show_cursor(EDISPLAY_PIC_OFF);
}

void Supervisor::ap_interface_check()
{
    // Once wlan0 is up, ap_started is cleared and the check stops. A multishow receiver first gets
    // its fixed address and dnsmasq.
    if (probes_.ap_interface_up() == 1) {
        LOG_DEBUG << "======check wlan0 ok " << ap_checks_failed_;
        if (is_multishow_receiver(ctx_)) {
            LOG_DEBUG << "======ifconfig wlan0 192.168.120.1";
            probes_.run("busybox ifconfig wlan0 192.168.120.1");
            usleep(50 * 1000);
            start_dnsmasq(probes_.run);
        }
        ctx_.ap_started = 0;
        return;
    }
    LOG_DEBUG << "======checking wlan0";
    // ap_checks_failed_ is never reset here, so the 8th failure and every one after it send a
    // reboot message.
    if (++ap_checks_failed_ >= kApChecksBeforeReboot) {
        LOG_DEBUG << "======wlan0 trap,reboot system";
        async_send_msg(ctx_.async_efd, AsyncIPCMsg{IPC_MSG_REBOOT, 0});
    }
}

void misc_thread()
{
    LOG_DEBUG << " start ";
    CurrentThread::setName("miscthread");
    std::shared_ptr<CMirrorCtrl> holder = spMirrorCtrlPtr;
    if (!holder) return;
    CMirrorCtrl& ctx = *holder;

    Supervisor supervisor(ctx, SupervisorProbes::system());
    // The supervisor starts once the display's logo time is over.
    int countdown = 0;
    while (!ctx.quit_flag) {
        std::shared_ptr<Display> display = ctx.display.load();
        // A zero countdown means the display has not set one, so the thread polls every 10 ms; a
        // quit ends the wait.
        countdown = display ? display->logo_countdown() : 0;
        if (countdown != 0) break;
        if (sleep_unless_quit(ctx, std::chrono::milliseconds(10))) break;
    }
    // The wait is countdown+1 seconds, so a countdown of 3 gives 4 s. A negative countdown skips
    // the wait.
    for (; countdown >= 0 && !ctx.quit_flag; --countdown) sleep_unless_quit(ctx, std::chrono::seconds(1));
    // start() runs even when a quit ended the wait; the pass loop then does not run.
    supervisor.start();

    while (!ctx.quit_flag) {
        supervisor.pass();
        sleep_unless_quit(ctx, std::chrono::seconds(1));
    }
    LOG_DEBUG << " quit ";
}
