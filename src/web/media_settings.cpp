// Web callbacks of the media, display and information sections: settings
// records to and from the settings file, applied at once where the box can,
// else by a reboot.
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "airplay/airplay.h"
#include "boxroot/box_root.h"
#include "config/ini.h"
#include "log/Logging.h"
#include "main.h"
#include "rkdrm/display.h"
#include "rkdrm/display_thread.h"
#include "ui/ui.h"
#include "unicast/unicast.h"
#include "web/daemon_conf.h"
#include "web/settings_file.h"
#include "web/web_callbacks.h"

namespace {

constexpr const char* kP2pConf = "/params/conf/etc/p2p_supplicant.conf";

void redraw_osd() { draw_info(EOSD_TXT_COLOR_DEFAULT, nullptr); }

bool writes_allowed(const void* record) { return record && !web_writes_refused(); }

// The video section's texts, each with the value a box whose file lacks it
// runs with (the display and the on-screen display read the same). A save
// compares with that same value, so that saving back what was read changes
// nothing: a first save of the volume alone must not look like a new output
// mode and make the display over.
struct TextKey {
    const char* key;
    const char* missing;
};
constexpr TextKey kOsdColor{"osd_color", "black"};
constexpr TextKey kHdmiMode{"video_hdmi_res", "auto"};
constexpr TextKey kHdmiColourSpace{"video_hdmi_cs", "RGB"};

bool stored_text(TextKey k, char* out, size_t size) { return setting_get_text("mpp", k.key, k.missing, out, size); }

// A restart once the save is stored; the save's status.
int32_t finish_with_restart(SettingsSave& save, bool restart)
{
    if (restart) save.then([] { request_command(IPC_MSG_REBOOT); });
    return save.finish();
}

} // namespace

int32_t video_set_read(tagVideoSettings* v)
{
    if (!v) return -1;
    v->bOsdOn = stored_flag(box_setting::kOsdOn);
    v->bAutoFullScreen = stored_flag(box_setting::kAutoFullScreen);
    v->bWifiPwdShow = stored_flag(box_setting::kWifiPwdShow);
    v->iVolume = stored_number(box_setting::kVolume);
    v->iAudioSampleRate = stored_number(box_setting::kSampleRate);
    // A stored text longer than its field refuses the read rather than show
    // (and have saved back) a cut value.
    const bool whole = stored_text(kOsdColor, v->acOsdColor, sizeof(v->acOsdColor)) &
                       stored_text(kHdmiMode, v->acVideoHdmiResu, sizeof(v->acVideoHdmiResu)) &
                       stored_text(kHdmiColourSpace, v->acVideoHdmiOutput, sizeof(v->acVideoHdmiOutput));
    return whole ? 0 : -1;
}

// A change is applied (the on-screen display, the volume, the colour format)
// once the save is stored: a save answered -1 leaves the box as it runs.
// The output mode is the one change tried first, as only a mode the monitor
// takes is stored; a save that is then not stored puts the old one back.
int32_t video_set_write(tagVideoSettings* v)
{
    if (!writes_allowed(v)) return -1;
    const char* texts[] = {v->acOsdColor, v->acVideoHdmiResu, v->acVideoHdmiOutput};
    if (any_control_char(texts, 3)) return -1;
    std::shared_ptr<CMirrorCtrl> ctx = spMirrorCtrlPtr;
    std::shared_ptr<CLvglUI> ui = ctx ? ctx->ui.load() : nullptr;
    std::shared_ptr<Display> display = ctx ? ctx->display.load() : nullptr;
    std::shared_ptr<CAirplay> airplay = ctx ? ctx->airplay.load() : nullptr;
    const tagVideoSettings video = *v;
    SettingsSave save;

    if (save.put_changed(box_setting::kOsdOn, video.bOsdOn)) {
        save.then([ui, video] {
            LOG_INFO << " new bOsdOn " << video.bOsdOn;
            if (ui) ui->mOsdOn = video.bOsdOn != 0 ? 1 : 0;
            redraw_osd();
        });
    }
    if (save.put_changed(box_setting::kAutoFullScreen, video.bAutoFullScreen)) {
        save.then([ctx, airplay, video] {
            LOG_INFO << " new bAutoFullScreen " << video.bAutoFullScreen;
            if (ctx) ctx->bAutoFullScreen = video.bAutoFullScreen != 0 ? 1 : 0;
            if (airplay && airplay->running()) update_airplay_frame_cache(false);
        });
    }
    if (save.put_changed(box_setting::kWifiPwdShow, video.bWifiPwdShow)) {
        save.then([video] {
            LOG_INFO << " new bWifiPwdShow " << video.bWifiPwdShow;
            if (video.bOsdOn) redraw_osd();
        });
    }
    if (stored_number(box_setting::kVolume) != video.iVolume) {
        const int volume = video.iVolume * 255 / 100;
        // While an AirPlay sender has set its volume, the slider moves that one.
        if (airplay && airplay->volume.load() >= 0) {
            save.then([airplay, video, volume] {
                airplay->volume = volume;
                LOG_INFO << " iVolume " << video.iVolume << " airplay_audio_volume " << volume;
            });
        } else {
            save.put_changed(box_setting::kVolume, video.iVolume);
            save.then([ctx, video, volume] {
                if (ctx) ctx->volume = volume;
                LOG_INFO << " iVolume " << video.iVolume << " audio_vol " << volume;
            });
        }
    }
    if (save.put_text_changed("mpp", kOsdColor.key, video.acOsdColor, kOsdColor.missing)) {
        save.then([video] {
            LOG_INFO << " new acOsdColor " << video.acOsdColor;
            if (video.bOsdOn) redraw_osd();
        });
    }
    char was[512] = {};
    stored_text(kHdmiMode, was, sizeof(was));
    if (strcmp(was, video.acVideoHdmiResu) != 0) {
        LOG_INFO << " new acVideoHdmiResu " << video.acVideoHdmiResu;
        if (display && display->do_res_change(false, video.acVideoHdmiResu) == 0) {
            save.put_text_changed("mpp", kHdmiMode.key, video.acVideoHdmiResu, kHdmiMode.missing);
            save.undo([display, before = std::string(was)] { display->do_res_change(false, before); });
        }
    }
    stored_text(kHdmiColourSpace, was, sizeof(was));
    if (strcasecmp(was, video.acVideoHdmiOutput) != 0 &&
        save.put_text_changed("mpp", kHdmiColourSpace.key, video.acVideoHdmiOutput, kHdmiColourSpace.missing)) {
        // The display reads the stored format back.
        save.then([display, video] {
            LOG_INFO << " new acVideoHdmiOutput " << video.acVideoHdmiOutput;
            if (display) display->set_hdmi_cs();
        });
    }
    const bool new_rate = save.put_changed(box_setting::kSampleRate, video.iAudioSampleRate);
    if (new_rate) save.then([video] { LOG_INFO << " new audio samplerate:" << video.iAudioSampleRate; });
    else ExecCommand("sync");
    return finish_with_restart(save, new_rate);
}

int32_t multi_screen_read(tagMultiScreenSettings* s)
{
    if (!s) return -1;
    s->iMultiScreenMode = stored_number(box_setting::kScreenMode);
    s->bScreenLock = stored_flag(box_setting::kScreenLock);
    return 0;
}

int32_t multi_screen_write(tagMultiScreenSettings* s)
{
    if (!writes_allowed(s)) return -1;
    SettingsSave save;
    const bool new_mode = save.put_changed(box_setting::kScreenMode, s->iMultiScreenMode);
    if (save.put_changed(box_setting::kScreenLock, s->bScreenLock)) {
        save.then([lock = s->bScreenLock != 0] {
            if (std::shared_ptr<CMirrorCtrl> ctx = spMirrorCtrlPtr) ctx->screen_lock = lock ? 1 : 0;
            ExecCommand("sync");
        });
    }
    return finish_with_restart(save, new_mode);
}

int32_t pin_code_read(tagPinCode* p)
{
    if (!p) return -1;
    std::shared_ptr<CMirrorCtrl> ctx = spMirrorCtrlPtr;
    if (ctx) {
        p->bPinCodeOn = ctx->pin_code_on.load();
        snprintf(p->acPinCode, sizeof(p->acPinCode), "%.*s", static_cast<int>(sizeof(ctx->pin_code)), ctx->pin_code);
    }
    return 0;
}

// Compared with the stored flag, not the running one: the PIN turned on and
// off again before the restart must store the off.
int32_t pin_code_write(tagPinCode* p)
{
    if (!writes_allowed(p)) return -1;
    SettingsSave save;
    if (!save.put_changed(box_setting::kPinCodeOn, p->bPinCodeOn)) return save.finish();
    save.put(kP2pConf, "", "config_methods", p->bPinCodeOn ? "physical_display" : "virtual_push_button");
    return finish_with_restart(save, true);
}

int32_t hdmi_input_read(tagHdmiInput* h)
{
    if (!h) return -1;
    h->bInOutEnabled = stored_flag(box_setting::kHdmiLoopOn);
    h->bInShareEnabled = stored_flag(box_setting::kHdmiAsCastSource);
    return 0;
}

int32_t hdmi_input_write(tagHdmiInput* h)
{
    if (!writes_allowed(h)) return -1;
    SettingsSave save;
    save.put_changed(box_setting::kHdmiLoopOn, h->bInOutEnabled);
    if (h->bInOutEnabled) save.put_changed(box_setting::kHdmiAsCastSource, h->bInShareEnabled);
    ExecCommand("sync");
    return save.finish();
}

int32_t miracast_read(tagMiracast* m)
{
    if (!m) return -1;
    m->bMiracastOn = stored_flag(box_setting::kMiracastOn);
    m->iMiracastType = stored_number(box_setting::kMiracastType);
    return 0;
}

int32_t miracast_write(tagMiracast* m)
{
    if (!writes_allowed(m)) return -1;
    SettingsSave save;
    bool changed = save.put_changed(box_setting::kMiracastOn, m->bMiracastOn);
    changed = save.put_changed(box_setting::kMiracastType, m->iMiracastType) || changed;
    return finish_with_restart(save, changed);
}

int32_t dlna_read(tagDlna* d)
{
    if (!d) return -1;
    d->bDlnaOn = stored_flag(box_setting::kDlnaOn);
    return 0;
}

int32_t dlna_write(tagDlna* d)
{
    if (!writes_allowed(d)) return -1;
    SettingsSave save;
    if (save.put_changed(box_setting::kDlnaOn, d->bDlnaOn)) save.then([] { ExecCommand("sync"); });
    return save.finish();
}

int32_t multi_show_read(tagMultiShow* m)
{
    if (!m) return -1;
    m->bMultiShowOn = stored_flag(box_setting::kMultishowOn);
    m->iType = stored_number(box_setting::kMultishowType);
    m->iMode = stored_number(box_setting::kMultishowMode);
    m->bAudioEnabled = stored_flag(box_setting::kMultishowAudio);
    return copy_whole(m->acIp, stored_text(box_setting::kMultishowGroup).c_str()) ? 0 : -1;
}

int32_t multi_show_write(tagMultiShow* m)
{
    if (!writes_allowed(m)) return -1;
    const char* texts[] = {m->acIp};
    if (any_control_char(texts, 1)) return -1;
    SettingsSave save;
    bool changed = save.put_changed(box_setting::kMultishowOn, m->bMultiShowOn);
    changed = save.put_changed(box_setting::kMultishowType, m->iType) || changed;
    changed = save.put_changed(box_setting::kMultishowMode, m->iMode) || changed;
    // An address left empty keeps the stored one.
    if (m->acIp[0] && stored_text(box_setting::kMultishowGroup) != m->acIp) {
        save.put(kMppIni, box_setting::kMultishowGroup.section, box_setting::kMultishowGroup.key, m->acIp);
        changed = true;
    }
    if (save.put_changed(box_setting::kMultishowAudio, m->bAudioEnabled)) {
        // A unicast sender switches its audio at once.
        const bool switch_now = !changed && m->bMultiShowOn && m->iType == 1 && m->iMode == 1;
        save.then([audio = m->bAudioEnabled != 0, switch_now] {
            LOG_INFO << " bAudioEnabled " << audio;
            if (switch_now) UnicastInterface_AudioOnOff(audio ? 1 : 0);
        });
    }
    // The access point's network follows the role. A value already there is
    // not written again.
    const bool receiver = m->bMultiShowOn != 0 && m->iMode == 0;
    save.put(kDnsmasqConf, "", "listen-address", receiver ? "192.168.120.1" : "192.168.118.1");
    save.put(kDnsmasqConf, "", "dhcp-range", receiver ? kReceiverRange : kSenderRange);
    // Both channels are 5 GHz ones: a 2.4 GHz access point keeps its own.
    const char* channel = receiver ? "48" : "165";
    const std::string hw_mode = daemon_conf_get(kHostapdConf, "hw_mode", "");
    if (!channel_fits_band(hw_mode, channel))
        LOG_INFO << " channel kept for hw_mode " << hw_mode;
    else if (daemon_conf_get(kHostapdConf, "channel", "") != channel)
        save.put_line(kHostapdConf, "channel", channel);
    return finish_with_restart(save, changed);
}

int32_t airplay_read(tagPAirPlay* a)
{
    if (!a) return -1;
    a->bMirrorForce = stored_flag(box_setting::kMirrorForce);
    return 0;
}

int32_t airplay_write(tagPAirPlay* a)
{
    if (!writes_allowed(a)) return -1;
    SettingsSave save;
    const bool changed = save.put_changed(box_setting::kMirrorForce, a->bMirrorForce);
    return finish_with_restart(save, changed);
}

int32_t camera_read(tagCameraSettings* c)
{
    if (!c) return -1;
    c->CameraType = stored_number(box_setting::kCameraType);
    c->UacVolMode = stored_number(box_setting::kUsbAudioVolumeMode);
    return 0;
}

int32_t camera_write(tagCameraSettings* c)
{
    if (!writes_allowed(c)) return -1;
    SettingsSave save;
    bool changed = save.put_changed(box_setting::kCameraType, c->CameraType);
    changed = save.put_changed(box_setting::kUsbAudioVolumeMode, c->UacVolMode) || changed;
    return finish_with_restart(save, changed);
}

int32_t dev_ver_read(tagDeviceVersion* v)
{
    if (!v) return -1;
    std::shared_ptr<CMirrorCtrl> ctx = spMirrorCtrlPtr;
    const std::string version = std::string(g_version) + std::to_string(ctx ? ctx->dec_ch_num.load() : 0);
    char odm[512] = {};
    setting_get_text("mpp", "odm_name", "", odm, sizeof(odm));
    const std::string type = std::string(odm) + "_9G";
    return (copy_whole(v->acVersion, version.c_str()) & copy_whole(v->acDevType, type.c_str())) ? 0 : -1;
}

void dev_odm_name_read(char* buffer, int size)
{
    if (!buffer || size <= 0) return;
    char odm[512] = {};
    setting_get_text("mpp", "odm_name", "", odm, sizeof(odm));
    // A name too long for the buffer is not given at all: cut, it would
    // match no request that carries the whole name.
    if (odm[0]) copy_whole(buffer, static_cast<size_t>(size), odm);
}
