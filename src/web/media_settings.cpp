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

// The video section's keys, each with the value a box whose file lacks it
// runs with (the display, the on-screen display and the sound read the same).
// A save compares with that same value, so that saving back what was read
// changes nothing: a first save of the volume alone must not look like a new
// output mode and make the display over.
struct NumberKey {
    const char* key;
    long missing;
    const NumberRule& rule;
};
struct TextKey {
    const char* key;
    const char* missing;
};
constexpr NumberKey kOsdOn{"osd_on", 1, kAnyInt32Rule};
constexpr NumberKey kAutoFullScreen{"video_auto_full", 0, kAnyInt32Rule};
constexpr NumberKey kWifiPwdShow{"osd_wifi_pwd_show", 1, kAnyInt32Rule};
constexpr NumberKey kVolume{"sound_volume", 50, kVolumeRule};
constexpr NumberKey kSampleRate{"audio_samplerate", 44100, kSampleRateRule};
constexpr TextKey kOsdColor{"osd_color", "black"};
constexpr TextKey kHdmiMode{"video_hdmi_res", "auto"};
constexpr TextKey kHdmiColourSpace{"video_hdmi_cs", "RGB"};

int32_t stored(NumberKey k) { return setting_get_number("mpp", k.key, k.missing, k.rule); }
bool stored_text(TextKey k, char* out, size_t size) { return setting_get_text("mpp", k.key, k.missing, out, size); }

// A save's stores of the video keys.
struct VideoSave : SettingsSave {
    bool put_changed(NumberKey k, long value)
    {
        return SettingsSave::put_changed("mpp", k.key, value, k.missing, k.rule);
    }
    bool put_text_changed(TextKey k, const char* value)
    {
        return SettingsSave::put_text_changed("mpp", k.key, value, k.missing);
    }
};

// A restart asked for by a save whose every store was made; the save's status.
int32_t finish(const SettingsSave& save, bool restart)
{
    if (restart && !save.failed()) request_command(IPC_MSG_REBOOT);
    return save.status();
}

} // namespace

int32_t video_set_read(tagVideoSettings* v)
{
    if (!v) return -1;
    v->bOsdOn = stored(kOsdOn);
    v->bAutoFullScreen = stored(kAutoFullScreen);
    v->bWifiPwdShow = stored(kWifiPwdShow);
    v->iVolume = stored(kVolume);
    v->iAudioSampleRate = stored(kSampleRate);
    // A stored text longer than its field refuses the read rather than show
    // (and have saved back) a cut value.
    const bool whole = stored_text(kOsdColor, v->acOsdColor, sizeof(v->acOsdColor)) &
                       stored_text(kHdmiMode, v->acVideoHdmiResu, sizeof(v->acVideoHdmiResu)) &
                       stored_text(kHdmiColourSpace, v->acVideoHdmiOutput, sizeof(v->acVideoHdmiOutput));
    return whole ? 0 : -1;
}

// What the box can apply at once (the on-screen display, the volume, the
// output mode) is applied whether or not it could be stored; a restart is
// asked only when every store was made.
int32_t video_set_write(tagVideoSettings* v)
{
    if (!writes_allowed(v)) return -1;
    const char* texts[] = {v->acOsdColor, v->acVideoHdmiResu, v->acVideoHdmiOutput};
    if (any_control_char(texts, 3)) return -1;
    std::shared_ptr<CMirrorCtrl> ctx = spMirrorCtrlPtr;
    std::shared_ptr<CLvglUI> ui = ctx ? ctx->ui.load() : nullptr;
    std::shared_ptr<Display> display = ctx ? ctx->display.load() : nullptr;
    std::shared_ptr<CAirplay> airplay = ctx ? ctx->airplay.load() : nullptr;
    VideoSave save;

    if (stored(kOsdOn) != v->bOsdOn) {
        LOG_INFO << " new bOsdOn " << v->bOsdOn;
        if (ui) ui->mOsdOn = v->bOsdOn != 0 ? 1 : 0;
        redraw_osd();
        save.put_changed(kOsdOn, v->bOsdOn);
    }
    if (stored(kAutoFullScreen) != v->bAutoFullScreen) {
        LOG_INFO << " new bAutoFullScreen " << v->bAutoFullScreen;
        if (ctx) ctx->bAutoFullScreen = v->bAutoFullScreen != 0 ? 1 : 0;
        save.put_changed(kAutoFullScreen, v->bAutoFullScreen);
        if (airplay && airplay->running()) update_airplay_frame_cache(false);
    }
    if (save.put_changed(kWifiPwdShow, v->bWifiPwdShow)) {
        LOG_INFO << " new bWifiPwdShow " << v->bWifiPwdShow;
        if (v->bOsdOn) redraw_osd();
    }
    if (stored(kVolume) != v->iVolume) {
        int volume = v->iVolume * 255 / 100;
        // While an AirPlay sender has set its volume, the slider moves that one.
        if (airplay && airplay->volume.load() >= 0) {
            airplay->volume = volume;
            LOG_INFO << " iVolume " << v->iVolume << " airplay_audio_volume " << volume;
        } else {
            if (ctx) ctx->volume = volume;
            save.put_changed(kVolume, v->iVolume);
            LOG_INFO << " iVolume " << v->iVolume << " audio_vol " << volume;
        }
    }
    if (save.put_text_changed(kOsdColor, v->acOsdColor)) {
        LOG_INFO << " new acOsdColor " << v->acOsdColor;
        if (v->bOsdOn) redraw_osd();
    }
    char was[512] = {};
    stored_text(kHdmiMode, was, sizeof(was));
    if (strcmp(was, v->acVideoHdmiResu) != 0) {
        LOG_INFO << " new acVideoHdmiResu " << v->acVideoHdmiResu;
        if (display && display->do_res_change(false, v->acVideoHdmiResu) == 0)
            save.put_text_changed(kHdmiMode, v->acVideoHdmiResu);
    }
    stored_text(kHdmiColourSpace, was, sizeof(was));
    if (strcasecmp(was, v->acVideoHdmiOutput) != 0) {
        LOG_INFO << " new acVideoHdmiOutput " << v->acVideoHdmiOutput;
        // The display reads the stored format back: one not stored changes nothing.
        if (save.put_text_changed(kHdmiColourSpace, v->acVideoHdmiOutput) && display) display->set_hdmi_cs();
    }
    const bool new_rate = save.put_changed(kSampleRate, v->iAudioSampleRate);
    if (new_rate) LOG_INFO << " new audio samplerate:" << v->iAudioSampleRate;
    else ExecCommand("sync");
    return finish(save, new_rate);
}

int32_t multi_screen_read(tagMultiScreenSettings* s)
{
    if (!s) return -1;
    // Shown as stored: the box runs another number as 4 windows, not as the
    // default mode's 9.
    s->iMultiScreenMode = setting_get_number("multiscreen", "screen_mode", 4);
    s->bScreenLock = setting_get_number("multiscreen", "screen_lock", 1);
    return 0;
}

int32_t multi_screen_write(tagMultiScreenSettings* s)
{
    if (!writes_allowed(s)) return -1;
    SettingsSave save;
    const bool new_mode = save.put_changed("multiscreen", "screen_mode", s->iMultiScreenMode, 4);
    if (save.put_changed("multiscreen", "screen_lock", s->bScreenLock, 1)) {
        if (std::shared_ptr<CMirrorCtrl> ctx = spMirrorCtrlPtr) ctx->screen_lock = s->bScreenLock;
        ExecCommand("sync");
    }
    return finish(save, new_mode);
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

int32_t pin_code_write(tagPinCode* p)
{
    if (!writes_allowed(p)) return -1;
    std::shared_ptr<CMirrorCtrl> ctx = spMirrorCtrlPtr;
    if (!ctx || p->bPinCodeOn == ctx->pin_code_on.load()) return 0;
    SettingsSave save;
    save.put_number(kMppIni, "mpp", "pin_code_on", p->bPinCodeOn);
    save.put(kP2pConf, "", "config_methods", p->bPinCodeOn ? "physical_display" : "virtual_push_button");
    return finish(save, true);
}

int32_t hdmi_input_read(tagHdmiInput* h)
{
    if (!h) return -1;
    h->bInOutEnabled = setting_get_number("hdmi_in", "loop_on", 1);
    h->bInShareEnabled = setting_get_number("hdmi_in", "as_cast_src", 0);
    return 0;
}

int32_t hdmi_input_write(tagHdmiInput* h)
{
    if (!writes_allowed(h)) return -1;
    SettingsSave save;
    save.put_changed("hdmi_in", "loop_on", h->bInOutEnabled, 1);
    if (h->bInOutEnabled) save.put_changed("hdmi_in", "as_cast_src", h->bInShareEnabled, 0);
    ExecCommand("sync");
    return save.status();
}

int32_t miracast_read(tagMiracast* m)
{
    if (!m) return -1;
    m->bMiracastOn = setting_get_number("mpp", "miracast_on", 0);
    m->iMiracastType = setting_get_number("mpp", "miracast_type", 1, kMiracastTypeRule);
    return 0;
}

int32_t miracast_write(tagMiracast* m)
{
    if (!writes_allowed(m)) return -1;
    SettingsSave save;
    bool changed = save.put_changed("mpp", "miracast_on", m->bMiracastOn, 0);
    changed = save.put_changed("mpp", "miracast_type", m->iMiracastType, 1, kMiracastTypeRule) || changed;
    return finish(save, changed);
}

int32_t dlna_read(tagDlna* d)
{
    if (!d) return -1;
    d->bDlnaOn = setting_get_number("mpp", "dlna_on", 0);
    return 0;
}

int32_t dlna_write(tagDlna* d)
{
    if (!writes_allowed(d)) return -1;
    SettingsSave save;
    if (save.put_changed("mpp", "dlna_on", d->bDlnaOn, 0)) ExecCommand("sync");
    return save.status();
}

int32_t multi_show_read(tagMultiShow* m)
{
    if (!m) return -1;
    m->bMultiShowOn = setting_get_number("multishow", "multishow_on", 0);
    m->iType = setting_get_number("multishow", "multishow_type", 0);
    m->iMode = setting_get_number("multishow", "multishow_mode", 0);
    m->bAudioEnabled = setting_get_number("multishow", "multishow_audio", 0);
    return setting_get_text("multishow", "multishow_ip", "", m->acIp, sizeof(m->acIp)) ? 0 : -1;
}

int32_t multi_show_write(tagMultiShow* m)
{
    if (!writes_allowed(m)) return -1;
    const char* texts[] = {m->acIp};
    if (any_control_char(texts, 1)) return -1;
    SettingsSave save;
    bool changed = save.put_changed("multishow", "multishow_on", m->bMultiShowOn, 0);
    changed = save.put_changed("multishow", "multishow_type", m->iType, 0) || changed;
    changed = save.put_changed("multishow", "multishow_mode", m->iMode, 0) || changed;
    // No address (none stored, none given) leaves the key to its default.
    if (m->acIp[0]) changed = save.put_text_changed("multishow", "multishow_ip", m->acIp, "224.0.8.8") || changed;
    if (save.put_changed("multishow", "multishow_audio", m->bAudioEnabled, 0)) {
        LOG_INFO << " bAudioEnabled " << m->bAudioEnabled;
        // A unicast sender switches its audio at once.
        if (!changed && m->bMultiShowOn && m->iType == 1 && m->iMode == 1)
            UnicastInterface_AudioOnOff(m->bAudioEnabled);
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
    return finish(save, changed);
}

int32_t airplay_read(tagPAirPlay* a)
{
    if (!a) return -1;
    a->bMirrorForce = setting_get_number("airplay", "mirror_force", 0);
    return 0;
}

int32_t airplay_write(tagPAirPlay* a)
{
    if (!writes_allowed(a)) return -1;
    SettingsSave save;
    const bool changed = save.put_changed("airplay", "mirror_force", a->bMirrorForce, 0);
    return finish(save, changed);
}

int32_t camera_read(tagCameraSettings* c)
{
    if (!c) return -1;
    c->CameraType = setting_get_number("mpp", "hdmi_cam", 0, kCameraTypeRule);
    c->UacVolMode = setting_get_number("mpp", "rido_usb_volumes", 1);
    return 0;
}

int32_t camera_write(tagCameraSettings* c)
{
    if (!writes_allowed(c)) return -1;
    SettingsSave save;
    bool changed = save.put_changed("mpp", "hdmi_cam", c->CameraType, 0, kCameraTypeRule);
    changed = save.put_changed("mpp", "rido_usb_volumes", c->UacVolMode, 1) || changed;
    return finish(save, changed);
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
