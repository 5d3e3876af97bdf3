/*
 * Builds the home screen's lines in two steps. read_osd_inputs gathers the ini settings, the
 * access point's keys, the interface addresses and the PIN into an OsdInputs. build_osd_lines then
 * turns that struct alone into labelled lines, so it can be fed by hand. Each line keeps a drawn
 * text and a logged text in which secrets are masked.
 */
#include "ui/osd_lines.h"

#include <cstdio>

#include "boxroot/box_root.h"
#include "config/ini.h"
#include "config/kv_config.h"
#include "main.h"
#include "netutil/netutil.h"

namespace {

// The labels, as the product shows them (each a 128-byte entry).
constexpr const char* kLabels[7] = {"LAN IP:       ", "OS Version: ", "Wi-Fi IP:      ", "Wi-Fi SSID: ",
                                    "Password:   ",   "PIN CODE:  ",  "Multishow:   "};
enum { kLanIp, kOsVersion, kWifiIp, kWifiSsid, kPassword, kPinCode, kMultishow };
constexpr const char* kWlanLabel = "WLAN IP:    ";

// snprintf cuts the label and value together to 127 characters plus the terminator, so an overlong
// value is truncated and never overruns the buffer.
std::string fit_label(const char* label, const std::string& value)
{
    char line[128];
    snprintf(line, sizeof(line), "%s%s", label, value.c_str());
    return line;
}

void add(OsdLines& out, const char* label, const std::string& value, bool secret = false)
{
    std::string text = fit_label(label, value);
    // A secret line keeps its value in the drawn text but logs only the label followed by four
    // asterisks.
    out.lines.push_back({text, secret ? std::string(label) + "****" : text});
}

const char* multishow_role(long type, long mode)
{
    switch (type) {
    case 0: return mode == 0 ? "Receiver LAN" : "Sender LAN";
    case 1: return mode == 0 ? "Receiver wireless" : "Sender wireless";
    case 2: return "RTSP Sender";
    default: return "";
    }
}

std::string kv_value(const char* key)
{
    char value[128] = {};
    // Any ReadConfig result other than 1 counts as not found and yields an empty string.
    if (ReadConfig(box_path(kHostapdConf).c_str(), key, value, sizeof(value)) != 1) return "";
    return value;
}

std::string address_of(const char* ifname)
{
    char ip[16] = {};
    const OsdNetwork& net = osd_network();
    // An unset card_ip, or any result but 1, gives an empty address. The last byte is then forced
    // to a terminator in case the query filled all 16.
    if (!net.card_ip || net.card_ip(ifname, ip) != 1) return "";
    ip[sizeof(ip) - 1] = '\0';
    return ip;
}

} // namespace

OsdLines build_osd_lines(const OsdInputs& in)
{
    OsdLines out;
    // With Ethernet off the station's address stands first; without any
    // address the version and the window count do.
    if (in.wired_on == 0 && !in.sta_ip.empty()) {
        add(out, kWlanLabel, in.sta_ip);
    } else if (in.wired_on != 0 && in.eth_link && !in.eth_ip.empty()) {
        add(out, kLabels[kLanIp], in.eth_ip);
    } else {
        char line[128];
        snprintf(line, sizeof(line), "%s%s%d", kLabels[kOsVersion], in.version.c_str(), in.windows);
        out.lines.push_back({line, line});
        out.no_address = 1;
    }
    if (in.wifi_on != 0) {
        // Receiver means multishow on with mode 0; it picks which of the two fixed addresses is
        // shown.
        bool receiver = in.multishow_on != 0 && in.multishow_mode == 0;
        add(out, kLabels[kWifiIp], receiver ? "192.168.120.1" : "192.168.118.1");
        add(out, kLabels[kWifiSsid], in.ssid);
        if (in.pwd_show != 0) add(out, kLabels[kPassword], in.passphrase, true);
    }
    if (in.pin_on) add(out, kLabels[kPinCode], in.pin, true);
    if (in.multishow_on != 0) add(out, kLabels[kMultishow], multishow_role(in.multishow_type, in.multishow_mode));
    return out;
}

OsdNetwork& osd_network()
{
    static OsdNetwork net{getCardIp, get_netlink_status};
    return net;
}

OsdInputs read_osd_inputs(const CMirrorCtrl& ctx)
{
    const std::string ini = box_path(kMppIni);
    OsdInputs in;
    in.wired_on = stored_flag(box_setting::kWiredOn, ini.c_str());
    if (in.wired_on == 0) {
        in.sta_ip = address_of("sta0");
    } else {
        const OsdNetwork& net = osd_network();
        // Needs both a set link_status and a result of exactly 1. The Ethernet address is queried
        // only while the link is up.
        in.eth_link = net.link_status && net.link_status("eth0") == 1;
        if (in.eth_link) in.eth_ip = address_of("eth0");
    }
    in.version = g_version;
    in.windows = ctx.dec_ch_num.load();
    in.wifi_on = stored_flag(box_setting::kWifiOn, ini.c_str());
    in.multishow_on = stored_flag(box_setting::kMultishowOn, ini.c_str());
    in.multishow_mode = stored_number(box_setting::kMultishowMode, ini.c_str());
    in.multishow_type = stored_number(box_setting::kMultishowType, ini.c_str());
    if (in.wifi_on != 0) {
        in.ssid = kv_value("ssid");
        in.pwd_show = stored_flag(box_setting::kWifiPwdShow, ini.c_str());
        if (in.pwd_show != 0) in.passphrase = kv_value("wpa_passphrase");
    }
    in.pin_on = ctx.pin_code_on.load() != 0;
    if (in.pin_on) {
        char pin[sizeof(ctx.pin_code) + 1] = {};
        // The precision caps the copy at the size of pin_code, so a PIN that fills the array
        // without a terminator is still copied whole and terminated.
        snprintf(pin, sizeof(pin), "%.*s", static_cast<int>(sizeof(ctx.pin_code)), ctx.pin_code);
        in.pin = pin;
    }
    return in;
}
