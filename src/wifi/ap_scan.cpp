#include "wifi/ap_scan.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "config/config_file.h"
#include "log/Logging.h"
#include "process/process_helpers.h"
#include "wifi/iw_scan_text.h"

namespace {

constexpr int kWeakestListed = -69; // dBm
constexpr size_t kBssidLength = 17;
// Far more than a scan of every network in reach prints; the rest is dropped.
constexpr size_t kMaxScanText = 1 << 20;

std::vector<APInfo> parse_scan(const std::string& output, const std::string& own)
{
    std::vector<APInfo> found;
    APInfo current;
    auto offer = [&] {
        if (!current.bssid.empty() && current.signal >= kWeakestListed && !current.ssid.empty())
            found.push_back(current);
    };
    for_each_line(output, [&](std::string_view line) {
        if (line.rfind("BSS ", 0) == 0) {
            offer();
            current = APInfo();
            current.bssid = std::string(line.substr(4, kBssidLength));
        } else if (line.find("signal: ") != std::string_view::npos) {
            int dbm = 0;
            // A line without a number there (a name holding "signal: ") is skipped.
            if (line.size() > 9 && parse_signal_dbm(line.substr(9), &dbm)) current.signal = dbm;
        } else if (line.find("DS Parameter set: channel ") != std::string_view::npos) {
            int channel = 0;
            if (line.size() > 27 && parse_leading_int(line.substr(27), &channel)) current.channel = channel;
        } else if (line.find("SSID: ") != std::string_view::npos) {
            std::string_view raw = line.size() > 7 ? line.substr(7) : std::string_view();
            // The box's own network is never offered to join.
            if (!is_own_ssid(raw, own)) current.ssid += decode_iw_ssid(raw);
        }
    });
    offer();
    return found;
}

} // namespace

int fill_ap_list(const std::string& output, tagWifiStaSSIDList* list)
{
    std::vector<APInfo> found = parse_scan(output, own_ap_ssid());
    std::stable_sort(found.begin(), found.end(), [](const APInfo& a, const APInfo& b) { return a.signal > b.signal; });
    int count = 0;
    for (const APInfo& ap : found) {
        if (count == kSsidListEntries) break;
        // The entry's last byte stays zero and ends the name.
        memcpy(list->ssid[count], ap.ssid.data(), std::min(ap.ssid.size(), size_t{kSsidEntrySize - 1}));
        ++count;
        LOG_DEBUG << count << " SSID:" << log_text(ap.ssid) << ",signal " << ap.signal;
    }
    return count;
}

int scan_ap_list(tagWifiStaSSIDList* list)
{
    if (!list) return -1;
    static const char* const kScan[] = {"iw", "dev", "sta0", "scan", nullptr};
    std::string output;
    // Lines arrive in pieces of at most 255 characters; joined they are the whole text.
    auto keep = [&](const char* piece) {
        if (output.size() < kMaxScanText) output += piece;
    };
    if (run_program_lines(kScan, keep) < 0) {
        LOG_ERROR << "popen:" << "iw dev sta0 scan" << " failed!";
        return -1;
    }
    return fill_ap_list(output, list);
}
