// Start and stop of the web administration server.
#include <civetweb.h>

#include <cstring>

#include "main.h"
#include "msgsrv/presentation.h"
#include "netutil/netutil.h"
#include "web/cpu_usage.h"
#include "web/web_callbacks.h"
#include "web/vud.h"
#include "web/web_param.h"
#include "wifi/ap_scan.h"

// Drops every message: this is handed to the web library as its logger, and to the VUD module
// below as well.
void web_log(int, const char*, ...) {}

namespace {

// The moderator page names the source by the address text of its request:
// only a well-formed IPv4 address goes on to the message server.
int32_t compere_ctrl(char* ip, tagPresentationCtrlCmd cmd)
{
    if (!ip || strnlen(ip, 16) > 15 || isValidIPv4(ip) != 0) return -1;
    return compere_mode_ctrl(ip, cmd);
}

} // namespace

int start_webserver()
{
    WebParam param;
    // Zeroing first leaves every field that is not set below zero or null.
    memset(&param, 0, sizeof(param));
    param.port = 80;
    snprintf(param.document_root, sizeof(param.document_root), "/root/web");
    snprintf(param.upload_dir, sizeof(param.upload_dir), "/tmp");

    param.WifiApChannelOptimize = ap_ch_optimize;
    param.WifiStaSSIDListRead = scan_ap_list;
    param.WifiStaConnect = wifi_sta_connect;
    param.WifiApSettingsRead = ap_set_read;
    param.WifiApSettingsWrite = ap_set_write;
    param.NetworkSettingsRead = net_set_read;
    param.NetworkSettingsWrite = net_set_write;
    param.WifiApSettingsCheck = ap_set_check;
    param.NetworkSettingsCheck = net_set_check;
    param.VideoSettingsRead = video_set_read;
    param.VideoSettingsWrite = video_set_write;
    param.PinCodeRead = pin_code_read;
    param.PinCodeWrite = pin_code_write;
    param.MultiScreenSettingsRead = multi_screen_read;
    param.MultiScreenSettingsWrite = multi_screen_write;
    param.CameraSettingsRead = camera_read;
    param.CameraSettingsWrite = camera_write;
    param.HdmiInputRead = hdmi_input_read;
    param.HdmiInputWrite = hdmi_input_write;
    param.MiracastRead = miracast_read;
    param.MiracastWrite = miracast_write;
    param.DlnaRead = dlna_read;
    param.DlnaWrite = dlna_write;
    param.MultiShowRead = multi_show_read;
    param.MultiShowWrite = multi_show_write;
    param.AirPlayRead = airplay_read;
    param.AirPlayWrite = airplay_write;
    param.DeviceStatusRead = dev_status_read;
    param.FactoryReset = factory_reset;
    param.DeviceReboot = dev_reboot;
    param.LoginPasswordModify = login_pwd_modify;
    param.ZXLoginPasswordModify = zxlogin_pwd_modify;
    param.StartupScreenUpdate = startup_jpg_update;
    param.StandbyScreenUpdate = standby_jpg_update;
    param.SystemUpgrade = system_upgrade;
    param.DeviceStateRead = dev_state_read;
    param.DeviceVersionRead = dev_ver_read;
    param.NotifyUpgradeStart = notify_upgrade_start;
    param.UpgradeProgressRead = upgrade_progress_read;
    param.WebLoginPasswordCheck = login_pwd_chk;
    param.ZxLoginPasswordCheck = zxlogin_pwd_chk;
    param.DeviceOdmNameRead = dev_odm_name_read;
    param.CompereModeRead = compere_mode_read;
    // Goes through the IPv4 check in compere_ctrl rather than straight to compere_mode_ctrl.
    param.CompereModeCtrl = compere_ctrl;
    param.MainLog = web_log;

    // This local copy holds its own reference, so the mirror control stays alive while the server
    // handle is stored in it.
    std::shared_ptr<CMirrorCtrl> ctx = spMirrorCtrlPtr;
    mg_context* server = WEBMainInitialize(&param);
    // Stored before the null check, so a failed start leaves web_ctx null and stop_webserver then
    // skips WEBMainDeinit.
    if (ctx) ctx->web_ctx = server;
    if (!server) return -1;
    // The VUD module and the CPU usage sampler start only after the web server is up. A failed
    // start sets up neither.
    VudParam vud = {vud_deviceinfo_read, web_log};
    VUDMainInitialize(&vud);
    cpu_usage_init();
    return 0;
}

int stop_webserver()
{
    std::shared_ptr<CMirrorCtrl> ctx = spMirrorCtrlPtr;
    if (ctx) {
        // exchange takes the handle and leaves null in one step, so two stops never both
        // deinitialise the same server.
        if (void* server = ctx->web_ctx.exchange(nullptr)) WEBMainDeinit(static_cast<mg_context*>(server));
    }
    // Runs even when no web server was running; its result becomes the function's result.
    return VUDMainDeinit();
}
