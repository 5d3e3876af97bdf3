#pragma once

// The box's own callbacks behind the web API's sections, and the web server's
// start and stop. Every write and action refuses with -1 while a firmware
// update or a factory reset is under way.

#include <cstdint>
#include <functional>
#include <string>

#include "web/web_records.h"

// What the web callbacks need of the firmware updater; installed at start-up
// (empty: no updater, an upgrade is refused and the progress reads 0).
struct WebUpdateHooks {
    // Checks and writes the image at path; 0 when written, -1 when refused.
    std::function<int(const std::string& path)> update_img_web;
    // Percent written so far.
    std::function<int()> progress;
    // The size of the flash an image is written to, in bytes (0 unknown).
    std::function<uint64_t()> flash_bytes;
};
WebUpdateHooks& web_update_hooks();

// True while a firmware update or a factory reset is under way.
bool web_writes_refused();

// Media and display settings.
int32_t video_set_read(tagVideoSettings* settings);
int32_t video_set_write(tagVideoSettings* settings);
int32_t multi_screen_read(tagMultiScreenSettings* settings);
int32_t multi_screen_write(tagMultiScreenSettings* settings);
int32_t pin_code_read(tagPinCode* settings);
int32_t pin_code_write(tagPinCode* settings);
int32_t hdmi_input_read(tagHdmiInput* settings);
int32_t hdmi_input_write(tagHdmiInput* settings);
int32_t miracast_read(tagMiracast* settings);
int32_t miracast_write(tagMiracast* settings);
int32_t dlna_read(tagDlna* settings);
int32_t dlna_write(tagDlna* settings);
int32_t multi_show_read(tagMultiShow* settings);
int32_t multi_show_write(tagMultiShow* settings);
int32_t airplay_read(tagPAirPlay* settings);
int32_t airplay_write(tagPAirPlay* settings);
int32_t camera_read(tagCameraSettings* settings);
int32_t camera_write(tagCameraSettings* settings);
int32_t dev_ver_read(tagDeviceVersion* version);
void dev_odm_name_read(char* buffer, int size);

// Passwords, pictures, upgrade and device actions.
int32_t login_pwd_chk(char* user, char* password);
int32_t zxlogin_pwd_chk(char* user, char* password);
int32_t login_pwd_modify(char* old_password, char* new_password);
int32_t zxlogin_pwd_modify(char* old_password, char* new_password);
int32_t startup_jpg_update(char* name);
int32_t standby_jpg_update(char* name);
void notify_upgrade_start();
int32_t system_upgrade(char* name);
int32_t upgrade_progress_read(int* percent);
int32_t dev_reboot();
int32_t factory_reset();

// Network and Wi-Fi settings.
// The checks tell (0, or -1 logged) whether the write of the record would be
// taken, writing nothing: a save of both records is checked whole first.
int32_t ap_set_read(tagWifiApSettings* settings);
int32_t ap_set_check(tagWifiApSettings* settings);
int32_t ap_set_write(tagWifiApSettings* settings);
int32_t net_set_read(tagNetworkSettings* settings);
int32_t net_set_check(tagNetworkSettings* settings);
int32_t net_set_write(tagNetworkSettings* settings);
int32_t wifi_sta_connect(char* ssid, char* psk);
// Three scans choose the access point's least crowded 5 GHz channel: 0 when
// it was written and a restart asked for, 1 when it is the configured one
// already, -1 when refused or no candidate was heard.
int32_t ap_ch_optimize();
int32_t dev_status_read(tagDeviceStatus* status);

// Device state.
int32_t dev_state_read(tagDeviceState* state);
int cpuPercent();

// The web log slot: discards every message.
void web_log(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Starts the HTTP server with the callbacks above on port 80, then VUD
// discovery; 0, or -1 when the server did not start (discovery is then not
// started either).
int start_webserver();
// Stops the server and discovery; the result of stopping discovery.
int stop_webserver();
