#pragma once

// The settings of the box's settings file, each with the one reading that
// start-up, the settings pass, the service threads and the web page share:
// the page shows a setting as the box runs it, and a save compares with that
// same reading, so that saving back what a page showed changes nothing.
// - A flag is on when its stored number is not 0 ("2" and a number too long
//   for an int are on, as every reader of a flag takes them).
// - A number its rule does not allow reads as the number the box runs it as.
// - A key the file lacks, or one with no value, reads as what the box runs
//   without it.

#include <cstdint>
#include <string>

#include "config/number_rules.h"

// The settings file, as the board names it (the real path: box_path()).
constexpr const char* kMppIni = "/params/conf/mpp.ini";

struct FlagSetting {
    const char* section;
    const char* key;
    bool missing;
};

struct NumberSetting {
    const char* section;
    const char* key;
    int32_t missing;
    NumberRule rule;   // what the box takes, and a web save may store
    int32_t otherwise; // what the box runs a number outside the rule as
};

struct TextSetting {
    const char* section;
    const char* key;
    const char* missing;
};

namespace box_setting {

inline constexpr FlagSetting kOsdOn{"mpp", "osd_on", true};
inline constexpr FlagSetting kAutoFullScreen{"mpp", "video_auto_full", false};
inline constexpr FlagSetting kWifiPwdShow{"mpp", "osd_wifi_pwd_show", true};
inline constexpr FlagSetting kMiracastOn{"mpp", "miracast_on", false};
inline constexpr FlagSetting kDlnaOn{"mpp", "dlna_on", false};
inline constexpr FlagSetting kPinCodeOn{"mpp", "pin_code_on", false};
inline constexpr FlagSetting kScreenLock{"multiscreen", "screen_lock", true};
inline constexpr FlagSetting kHdmiLoopOn{"hdmi_in", "loop_on", true};
inline constexpr FlagSetting kHdmiAsCastSource{"hdmi_in", "as_cast_src", false};
inline constexpr FlagSetting kMultishowOn{"multishow", "multishow_on", false};
// A unicast sender sends its sound unless told not to.
inline constexpr FlagSetting kMultishowAudio{"multishow", "multishow_audio", true};
inline constexpr FlagSetting kMirrorForce{"airplay", "mirror_force", false};
// The access point is started at power-on only when the key says so.
inline constexpr FlagSetting kWifiOn{"wifi_ap", "wifi_on", false};
inline constexpr FlagSetting kWiredOn{"wired", "wired_on", true};
inline constexpr FlagSetting kWiredUseDhcp{"wired", "wired_use_dhcp", true};
inline constexpr FlagSetting kStationPskOn{"wifi_sta", "psk_on", true};

inline constexpr NumberSetting kVolume{"mpp", "sound_volume", 50, kVolumeRule, 50};
inline constexpr NumberSetting kSampleRate{"mpp", "audio_samplerate", 44100, kSampleRateRule, 44100};
inline constexpr NumberSetting kMiracastType{"mpp", "miracast_type", 1, kMiracastTypeRule, 1};
inline constexpr NumberSetting kCameraType{"mpp", "hdmi_cam", 0, kCameraTypeRule, 0};
inline constexpr NumberSetting kUsbAudioVolumeMode{"mpp", "rido_usb_volumes", 1, kAnyInt32Rule, 1};
// Another number is 4 windows in a grid: mode 2.
inline constexpr NumberSetting kScreenMode{"multiscreen", "screen_mode", 4, kScreenModeRule, 2};
// Another type runs no casting library, another mode is neither sender nor
// receiver: read as stored.
inline constexpr NumberSetting kMultishowType{"multishow", "multishow_type", 0, kAnyInt32Rule, 0};
inline constexpr NumberSetting kMultishowMode{"multishow", "multishow_mode", 0, kAnyInt32Rule, 0};

inline constexpr TextSetting kMultishowGroup{"multishow", "multishow_ip", "224.0.8.8"};

} // namespace box_setting

// The setting as the box runs it, from the box's settings file.
bool stored_flag(const FlagSetting& setting);
int32_t stored_number(const NumberSetting& setting);
// At most 511 characters.
std::string stored_text(const TextSetting& setting);

// The same from the INI file at `file`.
bool stored_flag(const FlagSetting& setting, const char* file);
int32_t stored_number(const NumberSetting& setting, const char* file);
