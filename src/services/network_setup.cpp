#include "services/network_setup.h"

#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>

#include "services/access_point.h"
#include "boxroot/box_root.h"
#include "config/commit_journal.h"
#include "config/ini.h"
#include "config/number_rules.h"
#include "config/kv_config.h"
#include "services/exported.h"
#include "log/Logging.h"
#include "main.h"
#include "netutil/netutil.h"
#include "rkdrm/display.h"
#include "rkdrm/display_hooks.h"
#include "services/service_hooks.h"

namespace {

constexpr const char* kP2pConf = "/params/conf/etc/p2p_supplicant.conf";
constexpr const char* kWpaConf = "/params/conf/etc/wpa_supplicant.conf";
constexpr const char* kWpaNopskConf = "/params/conf/etc/wpa_supplicant-nopsk.conf";

std::string mpp_ini() { return box_path(kMppIni); }

void run(const std::string& command) { ExecCommand(command.c_str()); }

void start_dhcpcd(const char* conf)
{
    run(box_shell_path("/etc/init.d/aS41dhcpcd") + " start " + box_shell_path(conf));
}

// Up to `tries` checks 500 ms apart; true once the interface is up with an address.
bool wait_for_link(const char* interface, int tries, const char* waiting)
{
    for (int i = 0; i < tries; ++i) {
        if (link_check(interface) == 0) return true;
        LOG_DEBUG << waiting;
        usleep(500 * 1000);
    }
    return false;
}

// When the access point's name had to be made to agree, the Wi-Fi Direct
// device name (and the station's network under Miracast type 2) takes the
// new name too. p2p_supplicant.conf is a plain key=value file.
void reconcile_ssid(const CMirrorCtrl& ctx)
{
    std::string name;
    if (!reconcile_ap_ssid(name)) return;
    AddOrAltConfig(box_path(kP2pConf).c_str(), "device_name", name.c_str());
    if (ctx.miracast_type.load() == 2) AltConfig(box_path(kWpaConf).c_str(), "ssid", name.c_str());
    usleep(100 * 1000);
}

void station_uplink()
{
    run("ifconfig sta0 up");
    run("killall wpa_supplicant");
    run("killall dhcpcd");
    run("ip address flush sta0");
    usleep(500 * 1000);
    bool psk = stored_flag(box_setting::kStationPskOn);
    run("wpa_supplicant -B -i sta0 -c " + box_shell_path(psk ? kWpaConf : kWpaNopskConf));
    start_dhcpcd("/params/conf/etc/dhcpcd-sta0.conf");
    wait_for_link("sta0", 10, "======waiting sta0");
}

void wired_uplink(CMirrorCtrl& ctx)
{
    // Miracast keeps the station interface for its own use beside the wire.
    bool miracast = ctx.miracast_on.load() != 0 && !is_multishow_receiver(ctx);
    run(box_shell_path("/etc/init.d/aS40eth-mac"));
    usleep(200 * 1000);
    run("ifconfig eth0 up");
    if (miracast) {
        run("ifconfig sta0 up");
        run("killall wpa_supplicant");
    }
    run("killall dhcpcd");
    run("ip address flush eth0");
    sleep(1);
    bool dhcp = stored_flag(box_setting::kWiredUseDhcp);
    if (miracast && ctx.miracast_type.load() == 2) run("wpa_supplicant -B -i sta0 -c " + box_shell_path(kWpaConf));
    if (dhcp) {
        start_dhcpcd("/params/conf/etc/dhcpcd-eth0.conf");
        LOG_DEBUG << "======eth0 dhcp";
    } else {
        start_dhcpcd("/params/conf/etc/dhcpcd-static.conf");
        LOG_DEBUG << "======eth0 static";
    }
    ctx.eth0_on = 1;
    wait_for_link("eth0", 10, "======waiting eth0");
}

// The access point and the uplink, started once start-up gets to them;
// a firmware update that failed starts them again the same way, never
// beside a start still running.
std::mutex g_network_lock;
bool g_network_started = false;

void start_network(CMirrorCtrl& ctx, bool wifi_on)
{
    if (wifi_on) {
        run("killall hostapd");
        sleep(1);
        run_hostapd();
        ctx.ap_started = 1;
    }
    if (!stored_flag(box_setting::kWiredOn))
        station_uplink();
    else
        wired_uplink(ctx);
}

} // namespace

void parse_conf()
{
    std::shared_ptr<CMirrorCtrl> holder = spMirrorCtrlPtr;
    if (!holder) return;
    CMirrorCtrl& ctx = *holder;

    bool wifi_on = stored_flag(box_setting::kWifiOn);
    if (wifi_on) {
        if (wait_for_link("wlan0", 16, "======link waiting wlan0"))
            LOG_DEBUG << "======link check wlan0 ok";
        else
            LOG_DEBUG << "======link check wlan0 break...";
    }
    while (firmware_update_running()) sleep(1);

    reconcile_ssid(ctx);

    // A number outside what the box takes (the web page's volume range, an
    // int32 count, a TCP port) reads as its default: the volume's product
    // would overflow, a narrowed number would be another.
    const std::string ini = mpp_ini();
    const long sound_volume = stored_number(box_setting::kVolume);
    ctx.volume = static_cast<int32_t>(sound_volume * 255 / 100);
    LOG_DEBUG << " vol " << sound_volume << " " << ctx.volume.load();
    if (is_multishow_receiver(ctx))
        ctx.max_num_sta = 1;
    else
        ctx.max_num_sta = static_cast<int32_t>(ini_getl_within("mpp", "max_num_sta", 64, 0, INT32_MAX, ini.c_str()));
    LOG_DEBUG << " max_num_sta " << ctx.max_num_sta.load();
    ctx.listen_port = static_cast<int32_t>(ini_getl_within("mpp", "listen_port", 10000, 1, 65535, ini.c_str()));
    LOG_DEBUG << " listen_port " << ctx.listen_port.load();

    update_pincode();

    std::lock_guard<std::mutex> guard(g_network_lock);
    g_network_started = true;
    // Restarted without a reboot: the network is up already.
    if (access(box_path(kPidFile).c_str(), F_OK) == 0) return;
    start_network(ctx, wifi_on);
}

void restart_network()
{
    std::shared_ptr<CMirrorCtrl> holder = spMirrorCtrlPtr;
    if (!holder) return;
    std::lock_guard<std::mutex> guard(g_network_lock);
    if (!g_network_started) return; // start-up is still to start it
    start_network(*holder, stored_flag(box_setting::kWifiOn));
}

void update_home_osd()
{
    std::shared_ptr<CMirrorCtrl> ctx = spMirrorCtrlPtr;
    if (!ctx || ctx->local_playing || ctx->url_playing) return;
    if (hdmi_in_showable()) return; // the HDMI input covers the home screen
    const DisplayHooks& hooks = display_hooks();
    if (hooks.osd_draw_home) hooks.osd_draw_home();
}

int factory_recovery()
{
    std::shared_ptr<CMirrorCtrl> holder = spMirrorCtrlPtr;
    if (!holder) return -1;
    CMirrorCtrl& ctx = *holder;

    ctx.factory_resetting = 1;
    if (service_hooks().stop_all_sources) service_hooks().stop_all_sources();
    if (ctx.media_num == 0 && ctx.local_playing) notify_ruzirezo(14, 0);
    sleep(1);
    if (std::shared_ptr<Display> display = ctx.display.load()) {
        display->drm_show_picture(EDISPLAY_PIC_ON, EDISPLAY_HOME_KEEP);
        display->update_picture(PIC_LOGO);
    }

    // The factory files replace whatever a save not finished has yet to put
    // in place, which the next start would otherwise put back over them.
    abandon_unfinished_commit();
    run("cp -f " + box_shell_path("/params/conf_def/etc") + "/* " + box_shell_path("/params/conf/etc/"));
    run("cp -f " + box_shell_path("/params/conf_def/ZXpassfile") + " " + box_shell_path("/params/conf/"));
    run("cp -f " + box_shell_path("/params/conf_def/mpp.ini") + " " + box_shell_path("/params/conf/"));
    run("cp -f " + box_shell_path("/params/conf_def/passfile") + " " + box_shell_path("/root/web/"));
    run("cp -f " + box_shell_path("/params/conf_def/dnsmasq.conf") + " " + box_shell_path("/etc/"));

    sleep(5);
    run("sync");
    sleep(5);
    return ExecCommand("busybox reboot");
}
