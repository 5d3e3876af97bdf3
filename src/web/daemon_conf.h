#pragma once

// hostapd.conf and p2p_supplicant.conf as hostapd and wpa_supplicant read
// them: a key line's value is the text behind '=' as it stands, so these
// files are never read or written as INI files, whose quoting and comment
// rules would keep quotes in a value or cut it at a '#' or ';'.

#include <string>

// dnsmasq's file, and the address ranges it hands the access point's
// clients: a multishow receiver's network, or any other box's.
constexpr const char* kDnsmasqConf = "/etc/dnsmasq.conf";
constexpr const char* kReceiverRange = "192.168.120.2,192.168.120.240,255.255.255.0,4h";
constexpr const char* kSenderRange = "192.168.118.2,192.168.118.240,255.255.255.0,4h";

// The value of the first line "key=..." of the box's file at `file` (an
// absolute path inside the box), or def when the file holds no such line.
std::string daemon_conf_get(const char* file, const char* key, const char* def);

// Whether hostapd has this channel for this hw_mode: 1 to 14 for a 2.4 GHz
// mode ("b", "g"); for 5 GHz ("a", and no mode given, which the web shows as
// 5 GHz) 36 to 64 and 100 to 144 in steps of 4, and 149 to 165 in steps of
// 4. Another mode is not judged here. Every channel written to hostapd.conf
// is checked here.
bool channel_fits_band(const std::string& hw_mode, const std::string& channel);
