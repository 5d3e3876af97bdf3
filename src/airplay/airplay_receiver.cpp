// Starting the receiver library with its parameter block.
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "airplay/airplay.h"
#include "airplay/airplay_player.h"
#include "boxroot/box_root.h"
#include "config/ini.h"
#include "config/kv_config.h"
#include "log/Logging.h"
#include "main.h"
#include "netutil/netutil.h"

namespace {

// An absolute box path, resolved through box_path like every path here.
constexpr const char* kHostapdConf = "/params/conf/etc/hostapd.conf";
// Both interfaces are handed to the library, in this order, as netifs[0] and netifs[1].
const char* const kInterfaces[] = {"wlan0", "eth0"};

// Logs the library's text for an error code.
void PrintError(int code) { LOG_ERROR << "Error: " << SkyloomReceiverStrError_r(code); }

// The name senders see: the access point's network name, else the one of
// the settings, else the maker's name, else a fixed one. Bounded by its field.
void receiver_name(char (&name)[64])
{
    const std::string ini = box_path(kMppIni);
    name[0] = '\0';
    // A ReadConfig result other than 1 clears the buffer, so a partly written name never counts.
    // Each later step runs only while the name is still empty.
    if (ReadConfig(box_path(kHostapdConf).c_str(), "ssid", name, sizeof(name)) != 1) name[0] = '\0';
    if (name[0] == '\0') ini_gets("wifi_ap", "ssid", "", name, sizeof(name), ini.c_str());
    if (name[0] == '\0') ini_gets("mpp", "odm_name", "", name, sizeof(name), ini.c_str());
    if (name[0] == '\0') snprintf(name, sizeof(name), "%s", "airplay-recver");
}

} // namespace

int CAirplay::init()
{
    const char* version = SkyloomReceiverVersion_r();
    LOG_DEBUG << " airplay version:" << (version ? version : "(null)");
    player_initialize();

    // The block starts zeroed, so every field not set below stays 0. The unique_ptr frees it
    // whenever init returns, on every path.
    std::unique_ptr<SkyloomParameters_t> params(new (std::nothrow) SkyloomParameters_t{});
    if (!params) {
        LOG_DEBUG << " calloc SkyloomParameters_t failed ";
        return -1;
    }
    receiver_name(params->name);
    // When wlan0's address cannot be read, a fixed address is used, so the library always gets
    // one.
    if (get_mac_addr("wlan0", params->mac) != 0) snprintf(params->mac, sizeof(params->mac), "11:22:33:44:55:66");
    params->netifs[0] = kInterfaces[0];
    params->netifs[1] = kInterfaces[1];
    // The PIN is set only when a context exists and its PIN option is on; otherwise pin_on stays
    // 0.
    if (std::shared_ptr<CMirrorCtrl> ctx = spMirrorCtrlPtr; ctx && ctx->pin_code_on) {
        snprintf(params->pin, sizeof(params->pin), "%s", ctx->pin_code);
        params->pin_on = 1;
    }
    snprintf(params->work_dir, sizeof(params->work_dir), "%s", box_path("/tmp").c_str());
    snprintf(params->resolution, sizeof(params->resolution), "1080");

    // URL playback is offered unless the mirror-force setting is stored. The same value goes to
    // the library and to url_allowed, which the URL callbacks check before acting.
    url_allowed = stored_flag(box_setting::kMirrorForce) ? 0 : 1;
    params->url_playback = url_allowed;
    LOG_DEBUG << " isPlayerSupportUrl " << url_allowed.load();
    params->option_1164 = 1;
    params->option_1176 = 30;
    params->option_1180 = 1;
    params->option_1184 = 1;
    // Every library callback points to the functions of airplay_player.
    params->log = PrintLog;
    params->PlayerCreate = PlayerCreate;
    params->PlayerDestroy = PlayerDestroy;
    params->PlayerModeSet = PlayerModeSet;
    params->PlayerVolumeSet = PlayerVolumeSet;
    params->RotateMirrorVideo = RotateMirrorVideo;
    params->WriteMirrorVideoData = WriteMirrorVideoData;
    params->WriteMirrorAudioData = WriteMirrorAudioData;
    params->VideoSendUrl = VideoSendUrl;
    params->VideoPlay = VideoPlay;
    params->VideoSeek = VideoSeek;
    params->VideoGetInfo = VideoGetInfo;
    params->PreferResolution = PreferResolution;
    params->SkyloomHandshake = SkyloomHandshake;
    params->RotationTemporarilyDisabled = RotationTemporarilyDisabled;

    void* handle = nullptr;
    // On failure no handle is kept and nothing has to be destroyed.
    int code = SkyloomReceiverInit(*params, &handle);
    if (code != 0) {
        PrintError(code);
        return -1;
    }
    // Known before the first sender arrives: its kick-out needs the handle.
    {
        MutexLockGuard guard(lock_);
        handle_ = handle;
    }
    code = SkyloomReceiverStart(handle);
    if (code != 0) {
        PrintError(code);
        {
            // Cleared under the lock before the handle is destroyed, so a later reader of handle_
            // sees null rather than a destroyed handle.
            MutexLockGuard guard(lock_);
            handle_ = nullptr;
        }
        SkyloomReceiverDestroy(handle);
        return -1;
    }
    return 0;
}
