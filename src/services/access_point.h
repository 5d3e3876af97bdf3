#pragma once

#include <functional>
#include <string>

// The access point's PIN and default network name, the upstream network's
// channel, and NAT from the access point's clients to the uplink.

// Reads "pin_code_on"; when set, stores a new PIN (different from the last
// one unless five draws in a row equal it) in the settings and the context.
void update_pincode();

// odm_name, an underscore and the last six hexadecimal digits of wlan0's
// MAC ("_123456" when the MAC cannot be read in five tries a second apart).
// `out` (may be null, at least 7 zeroed bytes) receives the six digits.
std::string get_default_ssid(char* out);

// Restarts the publisher helper with the access point's network name
// (hostapd.conf "ssid", one argument, no shell); only stops it when there
// is no name.
void start_publisher();

// The access point's name as the settings know it ("wifi_ap" "ssid") and as
// hostapd uses it must agree: when they differ (two empty names agree), both
// get the default name. True, with that name in `name`, when they did.
bool reconcile_ap_ssid(std::string& name);

// Starts hostapd in the background on its configuration file.
void run_hostapd();

// Starts the access point's DHCP server through its init script, as the
// system starts it at boot, unless a dnsmasq runs already; `run` runs the
// command line.
void start_dnsmasq(const std::function<int(const std::string& command)>& run);

// Makes the access point's name agree between the settings and hostapd.conf
// (both get the default name when they differ), restarts the publisher
// helper, then hostapd.
void start_hostapd();

// The channel of the network sta0 is joined to, from the Wi-Fi driver's
// status file: above 0 when found, 0 when no line gives a positive channel,
// -1 when the file cannot be read.
int get_ap_ch();

// Routes the access point's clients through the uplink with NAT, toward
// `gateway` (a dotted IPv4 address, checked; nothing runs for anything
// else). The programs get the address as one argument, no shell. Nothing
// piles up: the host route to the gateway is added once and the previous
// one goes when the gateway or the uplink changes; the NAT rule replaces
// whatever an earlier uplink left. Returns the last program's wait status,
// -1 when nothing could run.
int start_ap2eth0_forward(const char* gateway);
int start_ap2sta0_forward(const char* gateway);
