#pragma once
// The records of VUD discovery's messages and their key tables, which fix
// the order of the keys in the JSON text.

#include <cstdint>

#include "web/json_map.h"
#include "web/vud.h"

// Every received datagram is read into this.
struct VudRequest {
    char MsgName[64];
    char Device_Type[32];
    char Odm_Name[32];
    char Product_Id[64];
};

// What the box sends.
struct VudReply {
    char MsgName[64];
    char Device_Type[32];
    char Odm_Name[32];
    char Product_Id[64];
    char Wifi_SSID[64];
    char Wired_IpAddr[sizeof(tagDeviceInfo::Wired_IpAddr)];
    char Wired_MacAddr[32];
    char Device_Ver[32];
    int32_t RunTime;
};

extern const KeyInfo kVudRequestKeys[];
// "SearchDeviceAck" and "UpdateDeviceInfoAck" list RunTime before Device_Ver,
// "DeviceOnline" after it.
extern const KeyInfo kVudAckKeys[];
extern const KeyInfo kVudOnlineKeys[];
