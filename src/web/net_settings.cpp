// Web callbacks of the network sections: the access point, the wired link,
// the Wi-Fi station link and the live status of the three interfaces.
// Passphrases are never logged.
#include <arpa/inet.h>
#include <strings.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>

#include "boxroot/box_root.h"
#include "config/config_file.h"
#include "config/ini.h"
#include "config/kv_config.h"
#include "log/Logging.h"
#include "main.h"
#include "netutil/netutil.h"
#include "ui/ui.h"
#include "web/daemon_conf.h"
#include "web/settings_file.h"
#include "web/web_callbacks.h"
#include "wifi/channel_select.h"

namespace {

constexpr const char* kDhcpcdStatic = "/params/conf/etc/dhcpcd-static.conf";
constexpr const char* kP2pConf = "/params/conf/etc/p2p_supplicant.conf";
constexpr const char* kWpaConf = "/params/conf/etc/wpa_supplicant.conf";
constexpr const char* kWpaNoPskConf = "/params/conf/etc/wpa_supplicant-nopsk.conf";

// A top-level key of a flat configuration file.
std::string conf_get(const char* file, const char* key, const char* def)
{
    char value[512] = {};
    ini_gets("", key, def, value, sizeof(value), box_path(file).c_str());
    return value;
}

// The static address lines of dhcpcd-static.conf: the record field that
// holds each, and the label of the log line of a change.
struct StaticLine {
    const char* key;
    char (tagNetworkSettings::*field)[kAddressSize];
    const char* label;
};
constexpr StaticLine kStaticAddress{"static ip_address", &tagNetworkSettings::acWiredIp, " new wired ip "};
constexpr StaticLine kStaticMask{"static subnet_mask", &tagNetworkSettings::acWiredMask, " new wired mask "};
constexpr StaticLine kStaticGateway{"static routers", &tagNetworkSettings::acWiredGateway, " new wired gateway "};
constexpr StaticLine kStaticDns{"static domain_name_servers", &tagNetworkSettings::acWiredPriDns, " new wired dns "};
constexpr StaticLine kStaticLines[] = {kStaticAddress, kStaticMask, kStaticGateway, kStaticDns};

std::string static_line(const StaticLine& line) { return conf_get(kDhcpcdStatic, line.key, ""); }

// The netmask dhcpcd runs a static address with when the file has no mask
// line: the address's prefix length ("/24"), else the mask of its class
// (255.0.0.0 for 10.1.2.3); "" for no address.
std::string mask_of_address(const std::string& address)
{
    if (address.empty()) return "";
    const size_t slash = address.find('/');
    unsigned bits = 0;
    if (slash != std::string::npos) {
        bits = static_cast<unsigned>(atoi(address.c_str() + slash + 1));
    } else {
        const int first = atoi(address.c_str());
        bits = first < 128 ? 8 : first < 192 ? 16 : 24;
    }
    const uint32_t mask = bits == 0 ? 0 : bits >= 32 ? 0xFFFFFFFFu : ~0u << (32 - bits);
    char text[kAddressSize];
    snprintf(text, sizeof(text), "%u.%u.%u.%u", mask >> 24, (mask >> 16) & 0xFF, (mask >> 8) & 0xFF, mask & 0xFF);
    return text;
}

// The netmask the stored file runs with: its mask line, else the address's.
std::string static_mask_in_effect(const std::string& address)
{
    const std::string line = static_line(kStaticMask);
    return line.empty() ? mask_of_address(address) : line;
}

// What dhcpcd runs for the line, with this address: a line the file lacks
// runs as nothing, but for the mask.
std::string static_in_effect(const StaticLine& line, const std::string& address)
{
    return line.field == kStaticMask.field ? static_mask_in_effect(address) : static_line(line);
}

// The netmask the link is to run with after a save: the one given, else the
// prefix length of the address given ("/16"), else the one the stored
// address ran with, which a new address given alone keeps (10.1.2.3 would
// run with its class's 255.0.0.0). "" when the save changes neither.
std::string mask_to_run(const tagNetworkSettings& net, const std::string& stored_address)
{
    if (net.acWiredMask[0]) return net.acWiredMask;
    if (!net.acWiredIp[0]) return "";
    if (strchr(net.acWiredIp, '/')) return mask_of_address(net.acWiredIp);
    return static_mask_in_effect(stored_address);
}

// A stored value into its record field: false when it does not fit whole.
template <size_t N>
bool copy_text(char (&to)[N], const std::string& from)
{
    return from.size() < N && copy_whole(to, from.c_str());
}

// ---- what the files the texts go to can carry; each refusal is logged ----

// wpa_supplicant's files hold the network name and passphrase in double
// quotes, so neither may hold one; a passphrase has 8 to 63 characters or
// wpa_supplicant refuses the whole file.
// A WPA passphrase has 8 to 63 characters: hostapd and wpa_supplicant
// refuse a whole file that holds another.
bool passphrase_allowed(const char* psk)
{
    const size_t n = strlen(psk);
    if (n >= 8 && n <= 63) return true;
    LOG_ERROR << "web settings refused: a passphrase of " << n << " characters (8 to 63)";
    return false;
}

bool wpa_texts_allowed(const char* ssid, const char* psk)
{
    if (strchr(ssid, '"') || strchr(psk, '"')) {
        LOG_ERROR << "web settings refused: a network name or passphrase for wpa_supplicant holds a double quote";
        return false;
    }
    return !psk[0] || passphrase_allowed(psk);
}

// A network name has 1 to 32 bytes, or hostapd refuses its file.
bool ssid_allowed(const char* ssid)
{
    const size_t n = strlen(ssid);
    if (n >= 1 && n <= 32) return true;
    LOG_ERROR << "web settings refused: a network name of " << n << " bytes (1 to 32)";
    return false;
}

// The channel hostapd.conf is to hold with its hw_mode; hostapd refuses a
// file whose channel is not of its band.
bool channel_allowed_in_band(const std::string& hw_mode, const std::string& channel)
{
    if (channel_fits_band(hw_mode, channel)) return true;
    LOG_ERROR << "web settings refused: channel " << channel << " is not of hw_mode " << hw_mode;
    return false;
}

// A static address for dhcpcd: a strict dotted quad, the wired address also
// with its prefix length, 1 to 32 ("/24"; with /0 dhcpcd puts no address on
// the link). Empty keeps the stored value.
bool static_address_allowed(const char* what, const char* text, bool with_prefix)
{
    if (!text[0]) return true;
    std::string address = text;
    size_t slash = address.find('/');
    bool ok = true;
    if (slash != std::string::npos) {
        const std::string prefix = address.substr(slash + 1);
        ok = with_prefix && !prefix.empty() && prefix.size() <= 2 &&
             prefix.find_first_not_of("0123456789") == std::string::npos && std::stoi(prefix) >= 1 &&
             std::stoi(prefix) <= 32;
        address.resize(slash);
    }
    if (ok && isValidIPv4(address.c_str()) == 0) return true;
    LOG_ERROR << "web settings refused: " << what << " " << log_text(text) << " is no IPv4 address a link can run";
    return false;
}

// A netmask a link runs with: ones, then zeros, at least one one
// (255.255.255.0). Another one (255.0.255.0) leaves the link with no route
// to its own network. Empty keeps the stored value.
bool static_mask_allowed(const char* text)
{
    if (!text[0]) return true;
    in_addr address;
    if (inet_pton(AF_INET, text, &address) == 1) {
        const uint32_t zeros = ~ntohl(address.s_addr); // 0...01...1 for a mask
        if (zeros != 0xFFFFFFFFu && (zeros & (zeros + 1)) == 0) return true;
    }
    LOG_ERROR << "web settings refused: netmask " << log_text(text) << " is no netmask a link can run";
    return false;
}

// A channel number in decimal, as 2.4 and 5 GHz channels are numbered
// (1 to 196); empty leaves the field as the request had it.
bool channel_allowed(const char* text)
{
    const size_t n = strlen(text);
    if (n == 0) return true;
    if (n <= 3 && strspn(text, "0123456789") == n && atoi(text) >= 1 && atoi(text) <= 196) return true;
    LOG_ERROR << "web settings refused: channel " << log_text(text) << " is no channel number";
    return false;
}

// A quoted value of a wpa_supplicant file, "" when absent.
std::string wpa_get(const char* file, const char* key)
{
    char value[256] = {};
    if (ReadConfig2(box_path(file).c_str(), key, value, sizeof(value)) != 1) value[0] = '\0';
    return value;
}

// The netmask inside a dhcp-range: from the first "255" up to the last
// comma after it (or the end); empty when there is no "255".
std::string range_netmask(const std::string& range)
{
    size_t start = range.find("255");
    if (start == std::string::npos) return "";
    size_t last_comma = range.rfind(',');
    if (last_comma == std::string::npos || last_comma < start) return range.substr(start);
    return range.substr(start, last_comma - start);
}

// "g5" for hw_mode "a", "g2_4" for "b", compared over the stored value's own
// length ignoring case (so an empty value is "a"); else "".
const char* band_of(const std::string& hw_mode)
{
    if (strncasecmp(hw_mode.c_str(), "a", hw_mode.size()) == 0) return "g5";
    if (strncasecmp(hw_mode.c_str(), "b", hw_mode.size()) == 0) return "g2_4";
    return "";
}

bool is_multishow_receiver_setting()
{
    return stored_flag(box_setting::kMultishowOn) && stored_number(box_setting::kMultishowMode) == 0;
}

void redraw_osd() { draw_info(EOSD_TXT_COLOR_DEFAULT, nullptr); }

void set_wired_enabled(int on)
{
    if (std::shared_ptr<CMirrorCtrl> ctx = spMirrorCtrlPtr) ctx->eth0_on = on ? 1 : 0;
}

// Live gateway, address, netmask and first DNS server of an interface,
// "0.0.0.0" for each one not found.
using AddressText = char[kAddressSize];
void live_addresses(const char* ifname, AddressText& gateway, AddressText& ip, AddressText& mask, AddressText& dns)
{
    if (GetIPV4Gateway(ifname, gateway, sizeof(gateway), nullptr) != 0) copy_text(gateway, "0.0.0.0");
    if (getCardIp(ifname, ip) <= 0) copy_text(ip, "0.0.0.0");
    if (get_ip_netmask(ifname, nullptr, mask) != 0) copy_text(mask, "0.0.0.0");
    char servers[3][16] = {};
    if (get_dns_from_resovlh(servers) > 0) snprintf(dns, sizeof(dns), "%.15s", servers[0]);
    else copy_text(dns, "0.0.0.0");
}

// Writes the station network (and passphrase) to the wpa_supplicant files.
void store_station(SettingsSave& save, const char* ssid, const char* psk)
{
    const char* file = psk[0] ? kWpaConf : kWpaNoPskConf;
    if (wpa_get(file, "ssid") != ssid) {
        save.put_quoted(file, "ssid", ssid);
        save.then([name = std::string(ssid)] { LOG_INFO << " new sta ssid " << log_text(name); });
    }
    save.put_number(kMppIni, box_setting::kStationPskOn.section, box_setting::kStationPskOn.key, psk[0] ? 1 : 0);
    if (psk[0] && wpa_get(kWpaConf, "psk") != psk) {
        save.put_quoted(kWpaConf, "psk", psk);
        save.then([] { LOG_INFO << " new sta psk "; });
    }
}

// What an access-point save changes, worked out from the record and the
// files before anything is written.
struct ApChange {
    bool ssid = false;
    bool psk = false;
    const char* mode = nullptr; // hw_mode to write, when it differs
    bool mode_changes = false;  // a change of band, which asks for the restart
    bool channel = false;
};

// False (logged) when the save is refused: hostapd refuses a file it cannot
// use, and the access point would not come back after its restart. A value
// kept as it is is not checked again.
bool plan_ap_change(const tagWifiApSettings& ap, ApChange& change)
{
    const char* texts[] = {ap.acSsid, ap.acPsk, ap.acBand, ap.acChannel};
    if (any_control_char(texts, 4)) return false;
    // The access point's name also goes to wpa_supplicant's file when the
    // box makes a Wi-Fi Direct group of its own.
    if (!wpa_texts_allowed(ap.acSsid, "") || !channel_allowed(ap.acChannel)) return false;
    change.ssid = daemon_conf_get(kHostapdConf, "ssid", "") != ap.acSsid;
    change.psk = ap.acPsk[0] && daemon_conf_get(kHostapdConf, "wpa_passphrase", "") != ap.acPsk;
    const std::string hw_mode = daemon_conf_get(kHostapdConf, "hw_mode", "");
    const char* mode = nullptr;
    if (strncmp(ap.acBand, "g5", 2) == 0) {
        change.mode_changes = strncasecmp(hw_mode.c_str(), "a", hw_mode.size()) != 0;
        if (change.mode_changes) mode = "a";
    } else if (strncmp(ap.acBand, "g2_4", 4) == 0) {
        change.mode_changes = strncasecmp(hw_mode.c_str(), "b", hw_mode.size()) != 0;
        if (change.mode_changes) mode = "b";
    } else {
        mode = "a"; // the 5 GHz default, not a change of its own
    }
    // Only a line that differs is written: a save that changes nothing
    // stores nothing.
    change.mode = mode && hw_mode != mode ? mode : nullptr;
    change.channel = daemon_conf_get(kHostapdConf, "channel", "") != ap.acChannel;
    if ((change.ssid && !ssid_allowed(ap.acSsid)) || (change.psk && !passphrase_allowed(ap.acPsk))) return false;
    if ((change.channel || change.mode) && !channel_allowed_in_band(change.mode ? change.mode : hw_mode, ap.acChannel))
        return false;
    return true;
}

// False (logged) when a network save is refused.
bool network_change_allowed(const tagNetworkSettings& net)
{
    const char* texts[] = {net.acStaSsid, net.acStaPsk, net.acWiredIp, net.acWiredMask, net.acWiredGateway,
                           net.acWiredPriDns};
    if (any_control_char(texts, 6)) return false;
    if ((net.acStaSsid[0] && !wpa_texts_allowed(net.acStaSsid, net.acStaPsk)) ||
        !static_address_allowed("address", net.acWiredIp, true) || !static_mask_allowed(net.acWiredMask) ||
        !static_address_allowed("gateway", net.acWiredGateway, false) ||
        !static_address_allowed("name server", net.acWiredPriDns, false))
        return false;
    // A static field left empty keeps the stored one: a page leaves out the
    // inputs of the mode it does not use, and an empty line would have
    // dhcpcd bring eth0 up with no address when static is chosen again.
    // Static without an address to run with is refused.
    if (net.bWiredEnabled && !net.bWiredDhcpEnabled && !net.acWiredIp[0] &&
        conf_get(kDhcpcdStatic, "static ip_address", "").empty()) {
        LOG_ERROR << "web settings refused: a static wired link with no address stored or given";
        return false;
    }
    return true;
}

} // namespace

int32_t ap_set_read(tagWifiApSettings* ap)
{
    if (!ap) return -1;
    ap->bWifiEnabled = stored_flag(box_setting::kWifiOn);
    const bool receiver = is_multishow_receiver_setting();
    // A stored value longer than its field refuses the read: cut, it would
    // be shown and saved back as another value.
    const bool whole =
        copy_text(ap->acIp, conf_get(kDnsmasqConf, "listen-address", receiver ? "192.168.120.1" : "192.168.118.1")) &
        copy_text(ap->acMask, range_netmask(conf_get(kDnsmasqConf, "dhcp-range", receiver ? kReceiverRange : kSenderRange))) &
        copy_text(ap->acSsid, daemon_conf_get(kHostapdConf, "ssid", "")) &
        copy_text(ap->acPsk, daemon_conf_get(kHostapdConf, "wpa_passphrase", "")) &
        copy_text(ap->acCountry, daemon_conf_get(kHostapdConf, "country_code", "US")) &
        copy_text(ap->acChannel, daemon_conf_get(kHostapdConf, "channel", "48")) &
        copy_text(ap->acBand, band_of(daemon_conf_get(kHostapdConf, "hw_mode", "a")));
    return whole ? 0 : -1;
}

int32_t ap_set_check(tagWifiApSettings* ap)
{
    ApChange change;
    return ap && !web_writes_refused() && plan_ap_change(*ap, change) ? 0 : -1;
}

int32_t ap_set_write(tagWifiApSettings* ap)
{
    ApChange change;
    if (!ap || web_writes_refused() || !plan_ap_change(*ap, change)) return -1;

    SettingsSave save;
    if (change.ssid) {
        // hostapd's file first: the others follow the name it serves.
        save.put_line(kHostapdConf, "ssid", ap->acSsid);
        save.put(kMppIni, "wifi_ap", "ssid", ap->acSsid);
        save.put_line(kP2pConf, "device_name", ap->acSsid);
        save.then([name = std::string(ap->acSsid)] { LOG_INFO << " new ssid " << log_text(name); });
    }
    if (change.psk) {
        save.put_line(kHostapdConf, "wpa_passphrase", ap->acPsk);
        save.then([] { LOG_INFO << " new psk "; });
    }
    if (change.mode) {
        save.put_line(kHostapdConf, "hw_mode", change.mode);
        const char* log = !change.mode_changes ? " set to default mode 5G " : strcmp(change.mode, "a") == 0 ? " new mode " : nullptr;
        if (log) save.then([log] { LOG_INFO << log; });
    }
    if (change.channel) {
        save.put_line(kHostapdConf, "channel", ap->acChannel);
        save.then([channel = std::string(ap->acChannel)] { LOG_INFO << " new ch " << channel; });
    }
    const bool changed = change.ssid || change.psk || change.mode_changes || change.channel;
    LOG_INFO << "apenable " << stored_flag(box_setting::kWifiOn) << " bWifiEnabled " << ap->bWifiEnabled;
    // hostapd starts again with the new file once all of it is stored.
    if (save.put_changed(box_setting::kWifiOn, ap->bWifiEnabled) || changed)
        save.then([] { request_command(IPC_MSG_AP_REBOOT); });
    return save.finish();
}

int32_t net_set_read(tagNetworkSettings* net)
{
    if (!net) return -1;
    net->bWiredEnabled = stored_flag(box_setting::kWiredOn);
    net->bWiredDhcpEnabled = stored_flag(box_setting::kWiredUseDhcp);
    // The static address as dhcpcd runs it: a line the file lacks is shown
    // empty (no gateway runs then), the mask as the address runs it.
    bool whole = true;
    const std::string address = static_line(kStaticAddress);
    for (const StaticLine& line : kStaticLines)
        whole = copy_text(net->*line.field, static_in_effect(line, address)) && whole;
    if (stored_flag(box_setting::kStationPskOn)) {
        whole = copy_text(net->acStaSsid, wpa_get(kWpaConf, "ssid")) & copy_text(net->acStaPsk, wpa_get(kWpaConf, "psk")) &
                whole;
    } else {
        whole = copy_text(net->acStaSsid, wpa_get(kWpaNoPskConf, "ssid")) && whole;
    }
    LOG_INFO << " wifi_sta ssid " << log_text(net->acStaSsid);
    char ip[16] = {};
    if (net->bWiredEnabled) copy_text(net->acStaStatus, "Offline");
    else copy_text(net->acStaStatus, getCardIp("sta0", ip) > 0 ? "Connected" : "Unconnected");
    return whole ? 0 : -1;
}

int32_t net_set_check(tagNetworkSettings* net)
{
    return net && !web_writes_refused() && network_change_allowed(*net) ? 0 : -1;
}

// Everything is stored before the link is touched: a link restarted with
// settings that could not be stored would come back differently at the
// next start.
int32_t net_set_write(tagNetworkSettings* net)
{
    if (!net || web_writes_refused() || !network_change_allowed(*net)) return -1;
    SettingsSave save;
    // A field given is written when the stored file runs another value; one
    // left empty keeps the stored line. The mask runs as the address's
    // prefix or class where the file has no mask line: the mask the link is
    // to run (mask_to_run) is written as a line when the file would run
    // another, while the mask a read showed, sent back, writes nothing.
    const std::string stored_address = static_line(kStaticAddress);
    const std::string address = net->acWiredIp[0] ? net->acWiredIp : stored_address;
    const std::string mask = mask_to_run(*net, stored_address);
    for (const StaticLine& line : kStaticLines) {
        const std::string value = line.field == kStaticMask.field ? mask : std::string(net->*line.field);
        if (value.empty() || static_in_effect(line, address) == value) continue;
        save.put(kDhcpcdStatic, "", line.key, value.c_str());
        save.then([label = line.label, value] { LOG_INFO << label << value; });
    }
    LOG_INFO << "ethenable " << stored_flag(box_setting::kWiredOn) << " bWiredEnabled " << net->bWiredEnabled;
    save.put_changed(box_setting::kWiredOn, net->bWiredEnabled);
    // Off, the wired link keeps its way of getting an address for when it
    // is on again.
    if (net->bWiredEnabled) save.put_changed(box_setting::kWiredUseDhcp, net->bWiredDhcpEnabled);
    // The station is started by a wired-off change, with the file psk_on names.
    if (net->acStaSsid[0]) store_station(save, net->acStaSsid, net->acStaPsk);

    save.then([wired = net->bWiredEnabled != 0, dhcp = net->bWiredDhcpEnabled != 0] {
        if (wired) {
            set_wired_enabled(1);
            ExecCommand("ifconfig eth0 up");
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            LOG_INFO << " bWiredDhcpEnabled " << dhcp;
            request_command(dhcp ? IPC_MSG_ETH0_DHCP : IPC_MSG_ETH0_STATIC);
            redraw_osd();
        } else {
            set_wired_enabled(0);
            ExecCommand("ifconfig sta0 up");
            request_command(IPC_MSG_ETH0_DISABLE);
        }
        LOG_INFO << " return ";
    });
    return save.finish();
}

int32_t wifi_sta_connect(char* ssid, char* psk)
{
    if (!ssid || web_writes_refused()) return -1;
    const char* no_psk = "";
    if (!psk) psk = const_cast<char*>(no_psk);
    const char* texts[] = {ssid, psk};
    if (any_control_char(texts, 2) || !wpa_texts_allowed(ssid, psk)) return -1;
    LOG_INFO << " ssid " << log_text(ssid);
    // Stored before the station is stopped: a network that could not be
    // stored leaves the station as it was. The wait for an address below
    // takes up to 21 s and holds no other save.
    {
        std::lock_guard<std::mutex> one_at_a_time(settings_saves());
        SettingsSave save;
        store_station(save, ssid, psk);
        if (save.finish() != 0) return -1;
    }
    ExecCommand("killall wpa_supplicant");
    ExecCommand("killall dhcpcd");
    ExecCommand("ip address flush sta0");
    redraw_osd();
    ExecCommand("sync");
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::string conf = box_shell_path(psk[0] ? kWpaConf : kWpaNoPskConf);
    ExecCommand(("wpa_supplicant -B -i sta0 -c " + conf).c_str());
    ExecCommand((box_shell_path("/etc/init.d/aS41dhcpcd") + " start " + box_shell_path("/params/conf/etc/dhcpcd-sta0.conf")).c_str());
    if (std::shared_ptr<CMirrorCtrl> ctx = spMirrorCtrlPtr) ctx->sta_state = 0;
    int tries = 19;
    char ip[16] = {};
    std::shared_ptr<CMirrorCtrl> ctx = spMirrorCtrlPtr;
    while (getCardIp("sta0", ip) <= 0) {
        if (tries <= 0 || (ctx && ctx->quit_flag)) {
            ExecCommand("killall wpa_supplicant");
            ExecCommand("killall dhcpcd");
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::seconds(1));
        --tries;
    }
    if (tries <= 0) {
        ExecCommand("killall wpa_supplicant");
        ExecCommand("killall dhcpcd");
        return -1;
    }
    LOG_INFO << " trytimes " << tries;
    return 0;
}

int32_t ap_ch_optimize()
{
    if (web_writes_refused()) return -1;
    // Three scans vote: one scan can miss a network that beacons rarely.
    std::map<int, int> votes;
    for (int pass = 0; pass < 3; ++pass) {
        int channel = find_optimal_channel("sta0");
        if (std::find(CANDIDATE_CHANNELS.begin(), CANDIDATE_CHANNELS.end(), channel) != CANDIDATE_CHANNELS.end())
            ++votes[channel];
    }
    if (votes.empty()) return -1;
    // Most votes wins; a tie goes to the candidate preferred first.
    int best = 0, best_votes = 0;
    for (int channel : CANDIDATE_CHANNELS) {
        auto found = votes.find(channel);
        if (found == votes.end()) continue;
        LOG_DEBUG << " ch:" << channel << ",ok_num " << found->second;
        if (found->second > best_votes) {
            best = channel;
            best_votes = found->second;
        }
    }
    const std::string chosen = std::to_string(best);
    // The scans hold no other save; the band is read where the channel is
    // written, so that a band changed meanwhile is the one checked.
    std::lock_guard<std::mutex> one_at_a_time(settings_saves());
    // Every candidate is a 5 GHz channel: a 2.4 GHz access point keeps its own.
    if (!channel_allowed_in_band(daemon_conf_get(kHostapdConf, "hw_mode", ""), chosen)) return -1;
    if (daemon_conf_get(kHostapdConf, "channel", "") == chosen) {
        LOG_INFO << " same ch ";
        return 1;
    }
    SettingsSave save;
    save.put_line(kHostapdConf, "channel", chosen.c_str());
    save.then([chosen] {
        LOG_INFO << " new ch " << chosen;
        request_command(IPC_MSG_AP_REBOOT);
    });
    return save.finish();
}

int32_t dev_status_read(tagDeviceStatus* st)
{
    if (!st) return -1;
    st->bApOn = stored_flag(box_setting::kWifiOn);
    bool whole = copy_text(st->acApSsid, daemon_conf_get(kHostapdConf, "ssid", "")) &
                 copy_text(st->acApBand, band_of(daemon_conf_get(kHostapdConf, "hw_mode", "a"))) &
                 copy_text(st->acApChannel, daemon_conf_get(kHostapdConf, "channel", "48")) &
                 copy_text(st->acApIp, conf_get(kDnsmasqConf, "listen-address", "192.168.118.1")) &
                 copy_text(st->acApMask, range_netmask(conf_get(kDnsmasqConf, "dhcp-range", "255.255.255.0")));
    get_mac_addr("wlan0", st->acApMac);
    // The uplink as the box runs it: the settings pass takes the wired one
    // unless the file says otherwise.
    st->bWiredOn = stored_flag(box_setting::kWiredOn);
    if (st->bWiredOn) {
        get_mac_addr("eth0", st->acWiredMac);
        st->bWiredDhcp = stored_flag(box_setting::kWiredUseDhcp);
        if (st->bWiredDhcp) {
            live_addresses("eth0", st->acWiredGateway, st->acWiredIp, st->acWiredMask, st->acWiredPriDns);
        } else {
            const std::string address = static_line(kStaticAddress);
            whole = copy_text(st->acWiredIp, address) & copy_text(st->acWiredMask, static_mask_in_effect(address)) &
                    copy_text(st->acWiredGateway, static_line(kStaticGateway)) &
                    copy_text(st->acWiredPriDns, static_line(kStaticDns)) & whole;
        }
    } else {
        st->bStaOn = 1;
        get_mac_addr("sta0", st->acStaMac);
        live_addresses("sta0", st->acStaGateway, st->acStaIp, st->acStaMask, st->acStaPriDns);
    }
    return whole ? 0 : -1;
}
