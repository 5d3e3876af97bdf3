#pragma once

// What the channel selection and the network scan share in reading iw's
// "dev <interface> scan" text.

#include <string>
#include <string_view>

// The box's own network name: "ssid" of hostapd.conf, "" when unset.
std::string own_ap_ssid();

// A signal value as iw prints it ("-63.00 dBm"): the text up to its first
// blank as a decimal number, rounded to the nearest integer with halves away
// from zero. False when there is no number there (or it is out of range).
bool parse_signal_dbm(std::string_view text, int* dbm);

// A decimal integer at the start of `text` (leading blanks skipped, digits up
// to the first other character). False when there is none.
bool parse_leading_int(std::string_view text, int* value);

// A network name as iw prints it, its escapes decoded: "\xHH" (four
// characters, HH hexadecimal) becomes that byte; everything else, an
// incomplete or non-hexadecimal escape too, stays as it is.
std::string decode_iw_ssid(std::string_view raw);

// Whether a name printed by iw is the box's own: equal as printed or once
// decoded (iw escapes blanks at either end, backslashes and every byte
// outside printable ASCII, so a UTF-8 name never matches as printed).
bool is_own_ssid(std::string_view raw, const std::string& own);

// Calls on_line for each line of `text` (split at '\n', without it).
template <typename F>
void for_each_line(std::string_view text, F&& on_line)
{
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        on_line(text.substr(start, end - start));
        start = end + 1;
    }
}
