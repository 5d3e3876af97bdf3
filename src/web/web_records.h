#pragma once

#include <cstdint>
#include "msgsrv/presentation.h"
#include "wifi/ap_scan.h"

// The settings records the web API hands to its callbacks. Every record is
// zeroed before a read fills it or the request's fields are parsed into it.
// Flags are 1 on and 0 off; texts are terminated within their arrays.

struct tagVideoSettings {
    int32_t bOsdOn;
    int32_t bAutoFullScreen;
    int32_t bWifiPwdShow;
    int32_t iVolume; // 0..100
    char acOsdColor[32];
    int32_t iAudioSampleRate;
    char acVideoHdmiResu[32];
    char acVideoHdmiOutput[32];
};

struct tagMultiScreenSettings {
    int32_t iMultiScreenMode;
    int32_t bScreenLock;
};

struct tagPinCode {
    int32_t bPinCodeOn;
    char acPinCode[32];
};

struct tagHdmiInput {
    int32_t bInOutEnabled;
    int32_t bInShareEnabled;
};

struct tagMiracast {
    int32_t bMiracastOn;
    int32_t iMiracastType;
};

struct tagDlna {
    int32_t bDlnaOn;
};

struct tagMultiShow {
    int32_t bMultiShowOn;
    int32_t iType; // 0 multicast, 1 unicast, 2 RTSP
    int32_t iMode; // 0 receiver, 1 sender
    int32_t bAudioEnabled;
    char acIp[16];
};

struct tagPAirPlay {
    int32_t bMirrorForce;
};

struct tagCameraSettings {
    int32_t CameraType;
    int32_t UacVolMode;
};

struct tagDeviceVersion {
    char acVersion[32];
    char acDevType[32];
};

// The moderator page's records are the message server's own (msgsrv/presentation.h).

// WPA passphrases run to 63 characters: the passphrase fields hold them whole.
constexpr int kPassphraseSize = 64;
// Address fields hold what the box's files hold: an address with its prefix
// length (dhcpcd's "static ip_address=192.168.1.100/24") or a list of name
// servers, as long as a field of the page may be.
constexpr int kAddressSize = 64;

struct tagWifiApSettings {
    int32_t bWifiEnabled;
    char acIp[kAddressSize];
    char acMask[kAddressSize];
    char acSsid[64];
    char acPsk[kPassphraseSize];
    char acCountry[64];
    char acBand[32]; // "g5" or "g2_4"
    char acChannel[32];
};

struct tagNetworkSettings {
    char acStaSsid[64];
    char acStaPsk[kPassphraseSize];
    char acStaStatus[32]; // "Connected", "Unconnected" or "Offline"
    int32_t bWiredEnabled;
    int32_t bWiredDhcpEnabled;
    char acWiredIp[kAddressSize];
    char acWiredMask[kAddressSize];
    char acWiredGateway[kAddressSize];
    char acWiredPriDns[kAddressSize];
    char acWiredSecDns[kAddressSize];
};

// The station network list is the scan's own record (wifi/ap_scan.h).

struct tagDeviceStatus {
    int32_t bApOn;
    char acApSsid[64];
    char acApBand[32];
    char acApChannel[32];
    char acApMac[32];
    char acApIp[kAddressSize];
    char acApMask[kAddressSize];
    int32_t bWiredOn;
    int32_t bWiredDhcp;
    char acWiredMac[32];
    char acWiredGateway[kAddressSize];
    char acWiredPriDns[kAddressSize];
    char acWiredIp[kAddressSize];
    char acWiredMask[kAddressSize];
    int32_t bStaOn;
    char acStaMac[32];
    char acStaGateway[kAddressSize];
    char acStaPriDns[kAddressSize];
    char acStaSecDns[kAddressSize];
    char acStaIp[kAddressSize];
    char acStaMask[kAddressSize];
};

struct tagDeviceState {
    char acState[32]; // "upgrade", "share" or "idle"
    int32_t iRunTime;
    int32_t iCpuUsed;
    int32_t iCpuMax;
    int32_t iMemUsed;
    int32_t iMemTotal;
    int32_t iStorageUsed;
    int32_t iStorageTotal;
    int32_t iCpuTemp;
};
