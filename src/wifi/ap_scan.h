#pragma once

// The networks in reach of the station interface sta0, for the web page that
// joins the box to another Wi-Fi network.

#include <string>

constexpr int kSsidListEntries = 30;
constexpr int kSsidEntrySize = 64;

// The web's list of scanned network names: one name a 64-byte entry, an
// empty entry is skipped. The caller zeroes it before the scan fills it.
struct tagWifiStaSSIDList {
    char ssid[kSsidListEntries][kSsidEntrySize];
};

// One scanned network while the scan text is read.
struct APInfo {
    std::string ssid;  // the name, iw's escapes decoded
    int signal = 0;    // dBm, rounded
    std::string bssid; // the network's BSS address as printed
    int channel = 0;   // from "DS Parameter set", 0 when absent
};

// Scans with iw on sta0, keeps the named networks heard at -69 dBm or
// stronger (the box's own network left out), strongest first, and writes
// up to 30 names into `list` (each cut to 63 bytes, its entry's zero ending
// it). Returns how many, -1 when the scan cannot be started or list is null.
int scan_ap_list(tagWifiStaSSIDList* list);

// The same on a scan text already read: the names into `list`, their count.
int fill_ap_list(const std::string& output, tagWifiStaSSIDList* list);
