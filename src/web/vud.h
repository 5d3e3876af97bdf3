#pragma once

#include <cstdint>
#include <string>

// VUD discovery: the box joins 224.0.1.2 on UDP port 50000, announces itself
// ("DeviceOnline") and answers the management application's "SearchDevice"
// and "UpdateDeviceInfo" requests meant for it by sending its identity to the
// group.

struct tagDeviceInfo {
    int32_t RunTime;
    // As the network settings' address fields: dhcpcd's static address
    // carries its prefix length ("192.168.1.100/24").
    char Wired_IpAddr[64];
    char Wired_MacAddr[32];
    char Odm_Name[32];
    char Wifi_SSID[64];
    char Device_Type[32];
    char Device_Ver[32];
};

struct VudParam {
    int32_t (*DeviceInfoRead)(tagDeviceInfo* info);
    void (*MainLog)(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
};

// Starts the discovery thread; 0, or -1 when it cannot be created.
int VUDMainInitialize(VudParam* param);
// Stops it and waits for it (nothing to wait for when it never started); 0.
int VUDMainDeinit();

// The box's identity: running time, the address and MAC of the link in use,
// ODM name, access-point name, device type and version. -1 when a stored
// value is longer than its field (never cut: requests are matched against
// the ODM name).
int32_t vud_deviceinfo_read(tagDeviceInfo* info);

// What a received datagram is answered with: the reply text, or empty when
// it is not for this box, needs no answer, or `read_self` (the device-info
// read, called only for a request that passes the device type and product
// id) fails. (The thread's own step, open for tests.)
std::string vud_answer(const char* request, int32_t (*read_self)(tagDeviceInfo*));
