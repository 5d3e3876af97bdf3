#pragma once

#include <cstdint>

#include "web/web_records.h"

struct mg_context;

// The web administration server: static pages from a document root behind a
// login, and the JSON API at "/do" whose sections call the slots of this
// block. A slot left empty gets a default that refuses (-1), except the
// upgrade-start notification and the log, which do nothing, the ODM-name
// read, which gives "KAVRO", the two checks, which leave it to the writes,
// and the two camera slots, which stay empty.
struct WebParam {
    uint32_t port;
    char document_root[64];
    char upload_dir[64];

    int32_t (*WifiApChannelOptimize)();
    int32_t (*WifiStaConnect)(char* ssid, char* psk);
    int32_t (*WifiStaSSIDListRead)(tagWifiStaSSIDList* list);
    int32_t (*WifiApSettingsRead)(tagWifiApSettings* settings);
    int32_t (*WifiApSettingsWrite)(tagWifiApSettings* settings);
    int32_t (*NetworkSettingsRead)(tagNetworkSettings* settings);
    int32_t (*NetworkSettingsWrite)(tagNetworkSettings* settings);
    // Whether the write of the record would be taken, writing nothing: the
    // net_settings save, which writes both records, checks both first.
    int32_t (*WifiApSettingsCheck)(tagWifiApSettings* settings);
    int32_t (*NetworkSettingsCheck)(tagNetworkSettings* settings);
    int32_t (*VideoSettingsRead)(tagVideoSettings* settings);
    int32_t (*VideoSettingsWrite)(tagVideoSettings* settings);
    int32_t (*PinCodeRead)(tagPinCode* settings);
    int32_t (*PinCodeWrite)(tagPinCode* settings);
    int32_t (*MultiScreenSettingsRead)(tagMultiScreenSettings* settings);
    int32_t (*MultiScreenSettingsWrite)(tagMultiScreenSettings* settings);
    int32_t (*CameraSettingsRead)(tagCameraSettings* settings);
    int32_t (*CameraSettingsWrite)(tagCameraSettings* settings);
    int32_t (*HdmiInputRead)(tagHdmiInput* settings);
    int32_t (*HdmiInputWrite)(tagHdmiInput* settings);
    int32_t (*MiracastRead)(tagMiracast* settings);
    int32_t (*MiracastWrite)(tagMiracast* settings);
    int32_t (*DlnaRead)(tagDlna* settings);
    int32_t (*DlnaWrite)(tagDlna* settings);
    int32_t (*MultiShowRead)(tagMultiShow* settings);
    int32_t (*MultiShowWrite)(tagMultiShow* settings);
    int32_t (*AirPlayRead)(tagPAirPlay* settings);
    int32_t (*AirPlayWrite)(tagPAirPlay* settings);
    int32_t (*DeviceStatusRead)(tagDeviceStatus* status);
    int32_t (*FactoryReset)();
    int32_t (*DeviceReboot)();
    int32_t (*LoginPasswordModify)(char* old_password, char* new_password);
    int32_t (*ZXLoginPasswordModify)(char* old_password, char* new_password);
    int32_t (*StartupScreenUpdate)(char* file_name);
    int32_t (*StandbyScreenUpdate)(char* file_name);
    int32_t (*SystemUpgrade)(char* file_name);
    int32_t (*DeviceStateRead)(tagDeviceState* state);
    int32_t (*DeviceVersionRead)(tagDeviceVersion* version);
    void (*NotifyUpgradeStart)();
    int32_t (*UpgradeProgressRead)(int* percent);
    int32_t (*WebLoginPasswordCheck)(char* user, char* password);
    int32_t (*ZxLoginPasswordCheck)(char* user, char* password);
    void (*DeviceOdmNameRead)(char* buffer, int size);
    int32_t (*CompereModeRead)(tagPresentationSender* list, int capacity);
    int32_t (*CompereModeCtrl)(char* ip, tagPresentationCtrlCmd cmd);
    void (*MainLog)(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
};

// Fills the defaults, keeps a copy of the block and starts the server on
// the block's port (outside 1..65535: 80) with the document root. The
// server's context, or null when it did not start.
mg_context* WEBMainInitialize(WebParam* param);
// Stops the server (nothing for null).
void WEBMainDeinit(mg_context* ctx);
