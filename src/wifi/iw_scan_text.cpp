/*
 * Reads parts of iw's scan output for the channel selection and the network scan. Numbers are read
 * with strtod and strtol under errno checks, and text with no number or a value outside int range
 * is refused. Names are decoded from iw's \xHH escapes so they can be compared with the box's own
 * network name, read from the hostapd configuration.
 */
#include "wifi/iw_scan_text.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>

#include "boxroot/box_root.h"
#include "config/kv_config.h"
#include "main.h"

std::string own_ap_ssid()
{
    // A plain key=value file: the name is taken as hostapd takes it, with
    // any ';', '#' or quote it holds.
    char ssid[512] = {};
    ReadConfig(box_path(kHostapdConf).c_str(), "ssid", ssid, sizeof(ssid));
    return ssid;
}

bool parse_signal_dbm(std::string_view text, int* dbm)
{
    size_t blank = text.find(' ');
    std::string number(text.substr(0, blank));
    if (number.empty()) return false;
    errno = 0;
    char* end = nullptr;
    double value = strtod(number.c_str(), &end);
    if (end == number.c_str() || errno == ERANGE || !std::isfinite(value)) return false;
    // For example, -63.00 gives -63 and -63.5 gives -64. strtod stops at the first character it
    // cannot use, so "-63abc" still gives -63.
    double rounded = std::round(value); // halves away from zero
    if (rounded < INT_MIN || rounded > INT_MAX) return false;
    *dbm = static_cast<int>(rounded);
    return true;
}

bool parse_leading_int(std::string_view text, int* value)
{
    // At most 32 characters are copied, so a long line never builds a long string. strtol stops at
    // the first non-digit.
    std::string number(text.substr(0, 32));
    errno = 0;
    char* end = nullptr;
    long parsed = strtol(number.c_str(), &end, 10);
    if (end == number.c_str() || errno == ERANGE || parsed < INT_MIN || parsed > INT_MAX) return false;
    *value = static_cast<int>(parsed);
    return true;
}

namespace {

int hex_digit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

} // namespace

std::string decode_iw_ssid(std::string_view raw)
{
    std::string name;
    name.reserve(raw.size());
    for (size_t i = 0; i < raw.size(); ++i) {
        // The i + 3 < size check makes sure all four characters of the escape exist. "\x41"
        // becomes "A", while "\x4" at the end or "\xG1" stays as printed.
        if (raw[i] == '\\' && i + 3 < raw.size() && raw[i + 1] == 'x') {
            int high = hex_digit(raw[i + 2]);
            int low = hex_digit(raw[i + 3]);
            if (high >= 0 && low >= 0) {
                name.push_back(static_cast<char>(high * 16 + low));
                i += 3;
                continue;
            }
        }
        name.push_back(raw[i]);
    }
    return name;
}

bool is_own_ssid(std::string_view raw, const std::string& own)
{
    // The comparison as printed is done first, so a plain name needs no decoding.
    return raw == own || decode_iw_ssid(raw) == own;
}
