// The sections of the JSON API: request fields into settings records, the
// slot of the parameter block called, and the reply's members.
#include <arpa/inet.h>
#include <civetweb.h>
#include <strings.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "config/config_file.h"
#include "log/Logging.h"
#include "rkdrm/picture_decode.h"
#include "config/number_rules.h"
#include "web/settings_file.h"
#include "web/web_callbacks.h"
#include "web/web_request.h"
#include "web/web_session.h"

namespace {

// ---- request fields ----

// "true" (any case) -> 1, anything else -> 0. Present when the field has
// at least one character; an absent field leaves the flag as it is.
bool bool_var(const mg_connection* conn, const char* name, int32_t* flag)
{
    // The 64-byte buffer holds any flag text. A value of 64 characters or more gets -1 from
    // query_var, and is then treated like an absent or empty field: the flag is left as it was and
    // false is returned.
    char value[64];
    if (query_var(conn, name, value, sizeof(value)) <= 0) return false;
    *flag = strcasecmp(value, "true") == 0 ? 1 : 0;
    return true;
}

// A present field must be a decimal number the rule allows; anything else
// refuses the request (-1, logged) so that nothing is stored. 1 when the
// field was taken, 0 when absent.
int int_var(const mg_connection* conn, const char* name, int32_t* number, const NumberRule& rule)
{
    // A value of 64 characters or more gets -1 from query_var and counts as absent here (0), so
    // *number keeps the value the record already had.
    char value[64];
    if (query_var(conn, name, value, sizeof(value)) <= 0) return 0;
    // errno is cleared first so that an ERANGE seen afterwards can only have come from this
    // strtoll call.
    errno = 0;
    char* end = nullptr;
    const long long parsed = strtoll(value, &end, 10);
    // Refused when no digit was read (end == value), when anything trails the number (as in
    // "12px"), when it overflows long long, or when the rule rejects it. For example, "50" parses
    // to 50 with *end == '\0', and the rule then decides.
    if (end == value || *end || errno == ERANGE || !rule.allows(parsed)) {
        LOG_ERROR << "web request refused: " << name << " " << log_text(value) << " is not an allowed value";
        return -1;
    }
    *number = static_cast<int32_t>(parsed);
    return 1;
}

// A present field into the record's text; an absent one leaves the text as
// it is. A value longer than the text holds is never cut (a cut address is
// another address): it sets *too_long, and the section then refuses the
// request.
template <size_t N>
bool text_var(const mg_connection* conn, const char* name, char (&text)[N], bool* too_long)
{
    // The scratch buffer has the record array's own size N. query_var's -1 (too long to fit with
    // its terminator) is therefore exactly the case where the value would not fit the record.
    char value[N];
    int n = query_var(conn, name, value, N);
    // too_long is only ever set, never cleared, so one overlong field among several calls refuses
    // the whole request.
    if (n < 0) *too_long = true;
    if (n <= 0) return false;
    // Copying all N bytes carries the terminator and the zero fill that query_var left, so no
    // bytes of the previous text survive in the record.
    memcpy(text, value, N);
    return true;
}

// A multicast group: a dotted quad of four decimal numbers in
// 224.0.0.0-239.255.255.255.
bool multicast_group(const char* text)
{
    in_addr address;
    return inet_pton(AF_INET, text, &address) == 1 && (ntohl(address.s_addr) >> 28) == 0xE;
}

// ---- reply members: booleans and integers travel as text ----

void add_bool(cJSON* result, const char* name, int32_t flag)
{
    // Only exactly 1 reads as "true"; any other stored value is sent as "false".
    cJSON_AddStringToObject(result, name, flag == 1 ? "true" : "false");
}

void add_int(cJSON* result, const char* name, int32_t number)
{
    // 16 bytes hold the longest int32_t text, "-2147483648", with its terminator.
    char text[16];
    snprintf(text, sizeof(text), "%d", number);
    cJSON_AddStringToObject(result, name, text);
}

void add_text(cJSON* result, const char* name, const char* text) { cJSON_AddStringToObject(result, name, text); }

// The match ignores case, so section and action names such as "Read" or "SAVE" match too.
bool is(const char* a, const char* b) { return strcasecmp(a, b) == 0; }

// ---- wifi_ap_settings, net_settings, network_settings ----

void add_ap_settings(cJSON* result, const tagWifiApSettings& ap)
{
    // The access point's passphrase and address fields are never put in the reply.
    add_bool(result, "wifi_on", ap.bWifiEnabled);
    add_text(result, "wifi_ssid", ap.acSsid);
    add_text(result, "wifi_countries", ap.acCountry);
    add_text(result, "wifi_fre", ap.acBand);
    add_text(result, "wifi_channel", ap.acChannel);
}

// The parsers return false when a text was too long for its field.
bool parse_ap_settings(const mg_connection* conn, tagWifiApSettings& ap)
{
    // Every field is parsed even after one proves too long, so the record keeps whatever fit; the
    // caller refuses on the false return.
    bool too_long = false;
    bool_var(conn, "wifi_on", &ap.bWifiEnabled);
    text_var(conn, "wifi_ssid", ap.acSsid, &too_long);
    text_var(conn, "wifi_pwd", ap.acPsk, &too_long);
    text_var(conn, "wifi_countries", ap.acCountry, &too_long);
    text_var(conn, "wifi_fre", ap.acBand, &too_long);
    text_var(conn, "wifi_channel", ap.acChannel, &too_long);
    return !too_long;
}

bool parse_wired_settings(const mg_connection* conn, tagNetworkSettings& net, bool with_secondary_dns)
{
    bool too_long = false;
    bool_var(conn, "wired_on", &net.bWiredEnabled);
    bool_var(conn, "wired_use_dhcp", &net.bWiredDhcpEnabled);
    text_var(conn, "wired_ipaddr", net.acWiredIp, &too_long);
    text_var(conn, "wired_ipmask", net.acWiredMask, &too_long);
    text_var(conn, "wired_ipgateway", net.acWiredGateway, &too_long);
    text_var(conn, "wired_pridns", net.acWiredPriDns, &too_long);
    // Only the net_settings save passes true. The network_settings save leaves the secondary DNS
    // as its zeroed empty text.
    if (with_secondary_dns) text_var(conn, "wired_secdns", net.acWiredSecDns, &too_long);
    return !too_long;
}

void add_station(cJSON* result, const tagNetworkSettings& net)
{
    add_text(result, "router_wifi_ssid", net.acStaSsid);
    add_text(result, "router_passwd", net.acStaPsk);
    add_text(result, "connect_status", net.acStaStatus);
}

int net_settings_read(cJSON* result)
{
    tagWifiApSettings ap = {};
    // A failed access-point read is not an error here: its members are simply absent, and the
    // status returned is the network read's.
    if (g_stWebParam.WifiApSettingsRead(&ap) == 0) add_ap_settings(result, ap);
    tagNetworkSettings net = {};
    int status = g_stWebParam.NetworkSettingsRead(&net);
    if (status != 0) return status;
    // With the wired link off, the reply carries no wired members at all.
    if (net.bWiredEnabled == 1) {
        add_bool(result, "wired_use_dhcp", net.bWiredDhcpEnabled);
        add_text(result, "wired_ipaddr", net.acWiredIp);
        add_text(result, "wired_ipmask", net.acWiredMask);
        add_text(result, "wired_ipgateway", net.acWiredGateway);
        add_text(result, "wired_pridns", net.acWiredPriDns);
        add_text(result, "wired_secdns", net.acWiredSecDns);
    }
    // The station's stored passphrase goes back in router_passwd, along with its name and
    // connection status.
    add_station(result, net);
    return status;
}

int network_settings_read(cJSON* result)
{
    tagNetworkSettings net = {};
    int status = g_stWebParam.NetworkSettingsRead(&net);
    if (status != 0) return status;
    // Unlike net_settings, this read always sends wired_on and the wired fields, but never the
    // secondary DNS.
    add_bool(result, "wired_on", net.bWiredEnabled);
    add_bool(result, "wired_use_dhcp", net.bWiredDhcpEnabled);
    add_text(result, "wired_ipaddr", net.acWiredIp);
    add_text(result, "wired_ipmask", net.acWiredMask);
    add_text(result, "wired_ipgateway", net.acWiredGateway);
    add_text(result, "wired_pridns", net.acWiredPriDns);
    add_station(result, net);
    return status;
}

// The switches a save leaves out keep their stored values: a page sends
// back what its read gave, and the net_settings read gives no wired_on
// (nor, with the wired link off, wired_use_dhcp). The static address
// fields, left out or empty, are kept by the write itself.
bool keep_stored_switches(tagNetworkSettings& net)
{
    // A separate zeroed record is read, so only the two switches are copied; net's other fields
    // stay zeroed until the request is parsed into them.
    tagNetworkSettings stored = {};
    // A failed read refuses the save rather than storing both switches as off.
    if (g_stWebParam.NetworkSettingsRead(&stored) != 0) return false;
    net.bWiredEnabled = stored.bWiredEnabled;
    net.bWiredDhcpEnabled = stored.bWiredDhcpEnabled;
    return true;
}

int network_settings_save(const mg_connection* conn)
{
    tagNetworkSettings net = {};
    // The stored switches go in first, so the request's wired_on and wired_use_dhcp override them
    // only when present.
    if (!keep_stored_switches(net) || !parse_wired_settings(conn, net, false)) return -1;
    return g_stWebParam.NetworkSettingsWrite(&net);
}

// Taken whole or not at all: both parts are checked before either is
// written, and both are stored in the one save the request runs in.
int DealNetSettingsSaveRequest(const mg_connection* conn)
{
    const WebParam& p = g_stWebParam;
    // The access point's fields the request leaves out keep their stored
    // values, as the switches do.
    tagWifiApSettings ap = {};
    tagNetworkSettings net = {};
    // Both stored records are read before any parsing, so absent fields keep their stored values.
    // Either read failing refuses the request.
    if (p.WifiApSettingsRead(&ap) != 0 || !keep_stored_switches(net)) return -1;
    // The access point's parse result is kept in a variable so that both parsers run and fill
    // their records before the single test below.
    const bool ap_whole = parse_ap_settings(conn, ap);
    if (!parse_wired_settings(conn, net, true) || !ap_whole) return -1;
    // Both checks must pass before the first write, so a record either check refuses leaves
    // neither part written.
    if (p.WifiApSettingsCheck(&ap) != 0 || p.NetworkSettingsCheck(&net) != 0) return -1;
    // The access point is written before the wired settings. A -1 here, or from the network write,
    // returns before run_api_section calls finish on the save.
    if (p.WifiApSettingsWrite(&ap) != 0) return -1;
    return p.NetworkSettingsWrite(&net);
}

int wifi_sta_connect_save(const mg_connection* conn)
{
    char ssid[64], psk[kPassphraseSize];
    // An absent, empty or overlong SSID refuses the request; 63 characters is the most the 64-byte
    // buffer takes.
    if (query_var(conn, "router_wifi_ssid", ssid, sizeof(ssid)) <= 0) return -1;
    // A passphrase too long is refused, not taken for an open network.
    if (query_var(conn, "router_passwd", psk, sizeof(psk)) < 0) return -1;
    // query_var zeroed psk, so an absent passphrase arrives as a zero-length text.
    return g_stWebParam.WifiStaConnect(ssid, psk);
}

int DealWifiStaSSIDLstReadRequest(cJSON* result)
{
    // The list is allocated with nothrow new; a failed allocation answers -1.
    tagWifiStaSSIDList* entries = new (std::nothrow) tagWifiStaSSIDList();
    if (!entries) return -1;
    // The callback's return is taken as the entry count. A negative count adds no members and is
    // returned as the status.
    int n = g_stWebParam.WifiStaSSIDListRead(entries);
    LOG_INFO.format("%s:%d,ret %d", __func__, 703, n);
    // i is bounded by both the count and kSsidListEntries, so a count larger than the array never
    // reads past it.
    for (int i = 0; i < n && i < kSsidListEntries; ++i) {
        // Empty entries are skipped, so the member names are entry indices and may have gaps, e.g.
        // "0" then "2".
        if (!entries->ssid[i][0]) continue;
        char name[16];
        snprintf(name, sizeof(name), "%d", i);
        // The last byte of each entry is forced to a terminator before it is sent, whatever the
        // callback wrote.
        entries->ssid[i][sizeof(entries->ssid[i]) - 1] = '\0';
        add_text(result, name, entries->ssid[i]);
    }
    delete entries;
    // This read returns the count rather than 0.
    return n;
}

// ---- media sections ----

int video_out_read(cJSON* result)
{
    tagVideoSettings video = {};
    int status = g_stWebParam.VideoSettingsRead(&video);
    if (status != 0) return status;
    add_text(result, "video_hdmi_resu", video.acVideoHdmiResu);
    add_text(result, "video_hdmi_output", video.acVideoHdmiOutput);
    add_int(result, "sound_volume", video.iVolume);
    add_int(result, "audio_sample_rate", video.iAudioSampleRate);
    add_bool(result, "osd_on", video.bOsdOn);
    add_bool(result, "auto_fullscreen", video.bAutoFullScreen);
    add_bool(result, "wifi_pwd_show", video.bWifiPwdShow);
    add_text(result, "osd_color", video.acOsdColor);
    return status;
}

int DealVideoSettingsSaveRequest(const mg_connection* conn)
{
    // A field the request leaves out keeps its stored value (a sample rate
    // of 0 would be stored, and the box started with it).
    tagVideoSettings video = {};
    const int read = g_stWebParam.VideoSettingsRead(&video);
    if (read != 0) return read;
    bool too_long = false;
    text_var(conn, "video_hdmi_resu", video.acVideoHdmiResu, &too_long);
    text_var(conn, "video_hdmi_output", video.acVideoHdmiOutput, &too_long);
    text_var(conn, "osd_color", video.acOsdColor, &too_long);
    // Overlong texts refuse the request before any number is parsed.
    if (too_long) return -1;
    bool_var(conn, "osd_on", &video.bOsdOn);
    // int_var returns 0 for an absent field, leaving the stored value in place; only -1, a present
    // but disallowed number, refuses.
    if (int_var(conn, "sound_volume", &video.iVolume, kVolumeRule) < 0 ||
        int_var(conn, "audio_sample_rate", &video.iAudioSampleRate, kSampleRateRule) < 0)
        return -1;
    bool_var(conn, "auto_fullscreen", &video.bAutoFullScreen);
    bool_var(conn, "wifi_pwd_show", &video.bWifiPwdShow);
    return g_stWebParam.VideoSettingsWrite(&video);
}

const char* multishow_type_name(int32_t type)
{
    // Any type other than 1 or 2, including an unknown number, is shown as multicast.
    switch (type) {
    case 1: return "unicast";
    case 2: return "rtsp";
    default: return "multicast";
    }
}

int multi_mode_read(cJSON* result)
{
    tagMultiShow show = {};
    int status = g_stWebParam.MultiShowRead(&show);
    if (status != 0) return status;
    add_bool(result, "multi_display_enable", show.bMultiShowOn);
    // Any non-zero mode shows as "out" (sender); zero shows as "in" (receiver).
    add_text(result, "multi_display_mode", show.iMode != 0 ? "out" : "in");
    add_text(result, "multi_display_type", multishow_type_name(show.iType));
    add_bool(result, "multi_display_audio", show.bAudioEnabled);
    add_text(result, "multi_display_multi_ip", show.acIp);
    return status;
}

int multi_mode_save(const mg_connection* conn)
{
    // A field the request leaves out keeps its stored value.
    tagMultiShow show = {};
    const int read = g_stWebParam.MultiShowRead(&show);
    if (read != 0) return read;
    char value[64];
    if (query_var(conn, "multi_display_type", value, sizeof(value)) > 0)
        show.iType = is(value, "unicast") ? 1 : is(value, "rtsp") ? 2 : 0;
    bool_var(conn, "multi_display_enable", &show.bMultiShowOn);
    // Any mode text other than "in" selects 1, the sender mode.
    if (query_var(conn, "multi_display_mode", value, sizeof(value)) > 0) show.iMode = is(value, "in") ? 0 : 1;
    bool_var(conn, "multi_display_audio", &show.bAudioEnabled);
    bool too_long = false;
    // text_var returns true only for a present value that fit, so only such a value is checked. An
    // address kept from the stored read is not checked again.
    if (text_var(conn, "multi_display_multi_ip", show.acIp, &too_long) && !multicast_group(show.acIp)) {
        LOG_ERROR << "web request refused: multi_display_multi_ip " << log_text(show.acIp) << " is no multicast group";
        return -1;
    }
    // An overlong address made text_var return false and set too_long, so the group check skipped
    // it; it is refused here.
    if (too_long) return -1;
    return g_stWebParam.MultiShowWrite(&show);
}

// ---- device sections ----

int dev_status_read(cJSON* result)
{
    tagDeviceStatus st = {};
    int status = g_stWebParam.DeviceStatusRead(&st);
    if (status != 0) return status;
    add_bool(result, "wifi_on_status", st.bApOn);
    add_text(result, "wifi_ssid_status", st.acApSsid);
    // Any band other than "g2_4", an empty one included, is reported as "5G".
    add_text(result, "wifi_fre_stauts", is(st.acApBand, "g2_4") ? "2.4G" : "5G");
    add_text(result, "wifi_channel_status", st.acApChannel);
    add_text(result, "wifi_mac_addr_status", st.acApMac);
    add_text(result, "wifi_ipaddr_status", st.acApIp);
    add_text(result, "wifi_ipmask_status", st.acApMask);
    add_bool(result, "wired_on_status", st.bWiredOn);
    add_bool(result, "wired_use_dhcp_status", st.bWiredDhcp);
    add_text(result, "wired_mac_addr_status", st.acWiredMac);
    add_text(result, "wired_gateway_status", st.acWiredGateway);
    add_text(result, "wired_pridns_status", st.acWiredPriDns);
    add_text(result, "wired_ipaddr_status", st.acWiredIp);
    add_text(result, "wired_ipmask_status", st.acWiredMask);
    add_bool(result, "wlan1_on_status", st.bStaOn);
    add_text(result, "wlan1_mac_addr_status", st.acStaMac);
    add_text(result, "wlan1_gateway_status", st.acStaGateway);
    add_text(result, "wlan1_pridns_status", st.acStaPriDns);
    add_text(result, "wlan1_secdns_status", st.acStaSecDns);
    add_text(result, "wlan1_ipaddr_status", st.acStaIp);
    add_text(result, "wlan1_ipmask_status", st.acStaMask);
    return status;
}

int dev_state_read(cJSON* result)
{
    tagDeviceState st = {};
    int status = g_stWebParam.DeviceStateRead(&st);
    if (status != 0) return status;
    char text[512];
    add_text(result, "dev_state", st.acState);
    // dev_runtime and cpu_temp go out as JSON numbers, unlike the add_int members, which travel as
    // text.
    cJSON_AddNumberToObject(result, "dev_runtime", st.iRunTime);
    // CPU use is shown as two percentages; e.g. 35 and 100 give "35%/100%".
    snprintf(text, sizeof(text), "%d%%/%d%%", st.iCpuUsed, st.iCpuMax);
    add_text(result, "dev_cpu", text);
    // The memory total is divided by 1024 and printed with two decimals; e.g. used 512 and total
    // 2048 give "512MB/2.00GB".
    snprintf(text, sizeof(text), "%dMB/%.2fGB", st.iMemUsed, st.iMemTotal / 1024.0);
    add_text(result, "dev_mem", text);
    // Both storage values are divided the same way; e.g. 3584 and 7680 give "3.50GB/7.50GB".
    snprintf(text, sizeof(text), "%.2fGB/%.2fGB", st.iStorageUsed / 1024.0, st.iStorageTotal / 1024.0);
    add_text(result, "dev_storage", text);
    cJSON_AddNumberToObject(result, "cpu_temp", st.iCpuTemp);
    return status;
}

int password_update(mg_connection* conn, int32_t (*modify)(char*, char*), const char* what)
{
    char old_password[64], new_password[64];
    // Both passwords must be present, non-empty and under 64 characters. Anything else refuses the
    // request before the callback runs.
    if (query_var(conn, "admin_pwd_old", old_password, sizeof(old_password)) <= 0 ||
        query_var(conn, "admin_pwd_new", new_password, sizeof(new_password)) <= 0)
        return -1;
    // The buffers are wiped right after modify returns, whatever its status.
    int status = modify(old_password, new_password);
    memset(old_password, 0, sizeof(old_password));
    memset(new_password, 0, sizeof(new_password));
    // Only a successful change clears the session of the user named by the request's username
    // cookie. An absent cookie gives session_clear an empty name.
    if (status == 0) {
        WEB_LOG(4, "modify %s login password success, remove sesseion id.\n", what);
        char user[kSessionTextSize];
        cookie_user(conn, user, sizeof(user));
        session_clear(user);
    }
    return status;
}

// Stores the request's picture and hands its name to the callback. A
// picture larger than the decoder takes is refused before it is stored.
int upload_to(mg_connection* conn, int32_t (*callback)(char*))
{
    char name[1025];
    // Any failure to store answers -1 without calling the callback.
    if (store_upload(conn, name, sizeof(name), kMaxPictureFileBytes, "a picture") < 1) return -1;
    int status = callback(name);
    // The stored file is removed as soon as the callback returns, whatever its status, so the
    // callback must be done with the file by then.
    remove_upload(name);
    return status;
}

int filesystem_update(mg_connection* conn)
{
    // The upgrade-start notice goes out before the upload is received, so it is sent even when
    // storing then fails.
    g_stWebParam.NotifyUpgradeStart();
    time_t start = time(nullptr);
    char name[1025];
    // An image larger than the flash it is for is refused before it is stored.
    const WebUpdateHooks& hooks = web_update_hooks();
    // Without a flash_bytes hook, 0 is passed to store_upload as the limit.
    const uint64_t flash = hooks.flash_bytes ? hooks.flash_bytes() : 0;
    int stored = store_upload(conn, name, sizeof(name), flash, "a firmware image");
    time_t end = time(nullptr);
    // The upload time is logged in whole seconds, whether or not the store worked; e.g. start 1000
    // and end 1012 log diff:12.
    WEB_LOG(4, "upload file time, start:%d end:%d, diff:%d", static_cast<int>(start), static_cast<int>(end),
            static_cast<int>(end - start));
    if (stored < 1) return -1;
    // SystemUpgrade receives the stored name, and the file is removed after it returns, whatever
    // its status.
    int status = g_stWebParam.SystemUpgrade(name);
    remove_upload(name);
    return status;
}

int filesystem_progress(cJSON* result)
{
    int percent = 0;
    int status = g_stWebParam.UpgradeProgressRead(&percent);
    if (status != 0) return status;
    // A percent outside 0..100 is reported as -1 rather than passed on; e.g. 150 gives -1.
    cJSON_AddNumberToObject(result, "update_progress", percent >= 0 && percent <= 100 ? percent : -1);
    return status;
}

int DealCompereModeReadReuest(cJSON* result)
{
    constexpr int kSenders = 16;
    // The senders are zeroed, so any text field the callback leaves unwritten is empty.
    tagPresentationSender senders[kSenders] = {};
    int n = g_stWebParam.CompereModeRead(senders, kSenders);
    if (n < 0) return -1;
    // A count above 16 is cut to 16, so the loop never reads past the array.
    if (n > kSenders) n = kSenders;
    cJSON* devs = cJSON_AddArrayToObject(result, "devs");
    // If the array could not be created, devs is null and the loop adds nothing.
    for (int i = 0; devs && i < n; ++i) {
        tagPresentationSender& s = senders[i];
        // Each text is terminated at its last byte before it goes into the reply, whatever the
        // callback filled in.
        s.type[sizeof(s.type) - 1] = s.name[sizeof(s.name) - 1] = s.ip[sizeof(s.ip) - 1] = '\0';
        cJSON* dev = cJSON_CreateObject();
        if (!dev) break;
        add_text(dev, "conn_type", s.type);
        add_text(dev, "conn_name", s.name);
        add_bool(dev, "play_video", s.play_video);
        add_bool(dev, "play_audio", s.play_audio);
        add_text(dev, "conn_ip", s.ip);
        cJSON_AddNumberToObject(dev, "media_num", s.window_count);
        cJSON_AddItemToArray(devs, dev);
    }
    cJSON_AddNumberToObject(result, "num", n);
    // On success the read answers 0, not the sender count.
    return 0;
}

int compere_mode_save(const mg_connection* conn)
{
    char ip[16], value[64];
    // The address buffer takes at most 15 characters, enough for a dotted quad such as
    // 255.255.255.255.
    const int ip_length = query_var(conn, "conn_ip", ip, sizeof(ip));
    if (ip_length < 0) return -1; // longer than any address
    // With no address there is no command: the save succeeds without calling the control slot.
    if (ip_length == 0) return 0;
    // The three fields are read in turn and each present one overwrites cmd, so the last one wins.
    // For example, vstart=true with astart=false sends EN_CTRL_CMD_AUDIO_STOP.
    tagPresentationCtrlCmd cmd = EN_CTRL_CMD_VIDEO_START;
    bool asked = false;
    if (query_var(conn, "vstart", value, sizeof(value)) > 0) {
        // This comparison is case-sensitive: only lowercase "true" starts, and any other present
        // value stops.
        cmd = strcmp(value, "true") == 0 ? EN_CTRL_CMD_VIDEO_START : EN_CTRL_CMD_VIDEO_STOP;
        asked = true;
    }
    if (query_var(conn, "astart", value, sizeof(value)) > 0) {
        cmd = strcmp(value, "true") == 0 ? EN_CTRL_CMD_AUDIO_START : EN_CTRL_CMD_AUDIO_STOP;
        asked = true;
    }
    // single_display counts only when it is exactly "true"; any other value leaves the earlier
    // choice.
    if (query_var(conn, "single_display", value, sizeof(value)) > 0 && strcmp(value, "true") == 0) {
        cmd = SINGLE_DISPLAY;
        asked = true;
    }
    // A request with none of the three fields succeeds without sending a command.
    if (!asked) return 0;
    return g_stWebParam.CompereModeCtrl(ip, cmd);
}

int run_section(mg_connection* conn, const char* section, const char* action, cJSON* result)
{
    const WebParam& p = g_stWebParam;
    // Sections keyed on their own action words (reset, update, upload, reboot) are matched further
    // down without these two flags.
    const bool read = is(action, "read"), save = is(action, "save");

    // Sections are tried in order. A pair no branch matches, such as a read of a save-only
    // section, falls through to -1.
    if (is(section, "wifi_ap_settings") && read) {
        tagWifiApSettings ap = {};
        int status = p.WifiApSettingsRead(&ap);
        if (status == 0) add_ap_settings(result, ap);
        return status;
    }
    if (is(section, "wifi_ap_settings") && save) {
        // The record starts zeroed and is not read first, so any field the request leaves out is
        // written as off or empty.
        tagWifiApSettings ap = {};
        if (!parse_ap_settings(conn, ap)) return -1;
        return p.WifiApSettingsWrite(&ap);
    }
    if (is(section, "net_settings") && read) return net_settings_read(result);
    if (is(section, "net_settings") && save) return DealNetSettingsSaveRequest(conn);
    if (is(section, "network_settings") && read) return network_settings_read(result);
    if (is(section, "network_settings") && save) return network_settings_save(conn);
    if (is(section, "wifi_sta_connect") && save) return wifi_sta_connect_save(conn);
    if (is(section, "channel_optimize") && save) return p.WifiApChannelOptimize();
    if (is(section, "wifi_ssid_list") && read) return DealWifiStaSSIDLstReadRequest(result);
    if (is(section, "video_out") && read) return video_out_read(result);
    if (is(section, "video_out") && save) return DealVideoSettingsSaveRequest(conn);
    if (is(section, "multi_screen") && read) {
        tagMultiScreenSettings ms = {};
        int status = p.MultiScreenSettingsRead(&ms);
        if (status == 0) {
            add_int(result, "multi_screen_mode", ms.iMultiScreenMode);
            add_bool(result, "multi_screen_mode_lock", ms.bScreenLock);
        }
        return status;
    }
    if (is(section, "multi_screen") && save) {
        // The record starts zeroed: an absent mode is written as 0 and an absent lock flag as off.
        tagMultiScreenSettings ms = {};
        if (int_var(conn, "multi_screen_mode", &ms.iMultiScreenMode, kScreenModeRule) < 0) return -1;
        bool_var(conn, "multi_screen_mode_lock", &ms.bScreenLock);
        return p.MultiScreenSettingsWrite(&ms);
    }
    if (is(section, "pin_code") && read) {
        tagPinCode pin = {};
        int status = p.PinCodeRead(&pin);
        if (status == 0) {
            add_bool(result, "use_input_code", pin.bPinCodeOn);
            add_text(result, "input_code", pin.acPinCode);
        }
        return status;
    }
    if (is(section, "pin_code") && save) {
        tagPinCode pin = {};
        // Only a request that carries use_input_code writes, and the record's code text is then
        // empty. Without that field nothing is written and 0 is returned.
        return bool_var(conn, "use_input_code", &pin.bPinCodeOn) ? p.PinCodeWrite(&pin) : 0;
    }
    if (is(section, "hdmi_input") && read) {
        tagHdmiInput in = {};
        int status = p.HdmiInputRead(&in);
        if (status == 0) {
            add_bool(result, "hdmi_in_out_enable", in.bInOutEnabled);
            add_bool(result, "hdmi_in_share_enable", in.bInShareEnabled);
        }
        return status;
    }
    if (is(section, "hdmi_input") && save) {
        tagHdmiInput in = {};
        // Absent flags in this zeroed record are written as off.
        bool_var(conn, "hdmi_in_out_enable", &in.bInOutEnabled);
        bool_var(conn, "hdmi_in_share_enable", &in.bInShareEnabled);
        return p.HdmiInputWrite(&in);
    }
    if (is(section, "miracast") && read) {
        tagMiracast mc = {};
        int status = p.MiracastRead(&mc);
        if (status == 0) {
            add_bool(result, "use_miracast", mc.bMiracastOn);
            add_int(result, "miracast_type", mc.iMiracastType);
        }
        return status;
    }
    if (is(section, "miracast") && save) {
        tagMiracast mc = {};
        bool_var(conn, "use_miracast", &mc.bMiracastOn);
        if (int_var(conn, "miracast_type", &mc.iMiracastType, kMiracastTypeRule) < 0) return -1;
        return p.MiracastWrite(&mc);
    }
    if (is(section, "multi_mode") && read) return multi_mode_read(result);
    if (is(section, "multi_mode") && save) return multi_mode_save(conn);
    if (is(section, "camera") && (read || save)) {
        // The camera slots have no default: an empty one refuses.
        tagCameraSettings cam = {};
        if (read) {
            int status = p.CameraSettingsRead ? p.CameraSettingsRead(&cam) : -1;
            if (status == 0) {
                add_int(result, "camera_type", cam.CameraType);
                add_int(result, "uac_volume_mode", cam.UacVolMode);
            }
            return status;
        }
        // uac_volume_mode takes any int32_t; camera_type is bounded by its rule. An absent field
        // is written as 0.
        if (int_var(conn, "camera_type", &cam.CameraType, kCameraTypeRule) < 0 ||
            int_var(conn, "uac_volume_mode", &cam.UacVolMode, kAnyInt32Rule) < 0)
            return -1;
        return p.CameraSettingsWrite ? p.CameraSettingsWrite(&cam) : -1;
    }
    if (is(section, "airplay") && read) {
        tagPAirPlay ap = {};
        int status = p.AirPlayRead(&ap);
        if (status == 0) add_bool(result, "mirror_force_enable", ap.bMirrorForce);
        return status;
    }
    if (is(section, "airplay") && save) {
        tagPAirPlay ap = {};
        return bool_var(conn, "mirror_force_enable", &ap.bMirrorForce) ? p.AirPlayWrite(&ap) : 0;
    }
    if (is(section, "dlna") && read) {
        tagDlna dlna = {};
        int status = p.DlnaRead(&dlna);
        if (status == 0) add_bool(result, "use_dlna", dlna.bDlnaOn);
        return status;
    }
    if (is(section, "dlna") && save) {
        tagDlna dlna = {};
        return bool_var(conn, "use_dlna", &dlna.bDlnaOn) ? p.DlnaWrite(&dlna) : 0;
    }
    if (is(section, "dev_status") && read) return dev_status_read(result);
    if (is(section, "dev_reset") && is(action, "reset")) return p.FactoryReset();
    // The slot itself is handed to password_update; the last argument only names the password in
    // the log line.
    if (is(section, "login_pwd") && is(action, "update")) return password_update(conn, p.LoginPasswordModify, "web");
    if (is(section, "ZX_login_pwd") && is(action, "update"))
        return password_update(conn, p.ZXLoginPasswordModify, "controller");
    if (is(section, "startup_screen") && is(action, "upload")) return upload_to(conn, p.StartupScreenUpdate);
    if (is(section, "standby_screen") && is(action, "upload")) return upload_to(conn, p.StandbyScreenUpdate);
    if (is(section, "dev_reboot") && is(action, "reboot")) return p.DeviceReboot();
    if (is(section, "version") && read) {
        tagDeviceVersion ver = {};
        int status = p.DeviceVersionRead(&ver);
        if (status == 0) {
            add_text(result, "dev_ver_info", ver.acVersion);
            add_text(result, "dev_type", ver.acDevType);
        }
        return status;
    }
    if (is(section, "dev_state") && read) return dev_state_read(result);
    if (is(section, "filesystem_update") && is(action, "upload")) return filesystem_update(conn);
    if (is(section, "filesystem_progress") && read) return filesystem_progress(result);
    if (is(section, "compere_mode") && read) return DealCompereModeReadReuest(result);
    if (is(section, "compere_mode") && save) return compere_mode_save(conn);
    return -1;
}

} // namespace

// A save runs under the saves' lock and as one save of the settings: what
// it read and checked still holds when it is stored, and it is stored
// whole (both parts of a net_settings save) or not at all. A station
// connection and a channel optimisation store before their long waits, and
// take the lock only for that.
int run_api_section(mg_connection* conn, const char* section, const char* action, cJSON* result)
{
    // Reads, other non-save actions and the two long saves skip the lock, so their waits do not
    // hold up other saves.
    if (!is(action, "save") || is(section, "wifi_sta_connect") || is(section, "channel_optimize"))
        return run_section(conn, section, action, result);
    std::lock_guard<std::mutex> one_at_a_time(settings_saves());
    // The save object spans the whole of the section's work, so its writes belong to this one save
    // until finish.
    SettingsSave whole;
    const int status = run_section(conn, section, action, result);
    // A refused or failed section returns without finish being called.
    if (status < 0) return status;
    // A non-negative section status is returned only when finish succeeds; a failing finish turns
    // it into -1.
    return whole.finish() == 0 ? status : -1;
}
