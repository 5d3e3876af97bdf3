// Fuzz target: the text of iw's scan, which carries the names, signals and
// channels that the networks in reach put on the air. The input is read as
// the network scan reads it (the names listed for the web page) and as the
// channel selection counts it. The box's own network is named in its
// hostapd.conf under an empty root.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "../common/temp_dir.h"
#include "log/Logging.h"
#include "main.h"
#include "wifi/ap_scan.h"
#include "wifi/channel_select.h"

namespace {

void drop_log(const char*, size_t) {}

void set_up()
{
    static bool done = [] {
        // Removed with everything in it when the process ends.
        static TempDir root;
        if (!root.made()) abort();
        root.write(std::string(kHostapdConf).substr(1), "interface=wlan0\nssid=Hall-Box\nchannel=149\n");
        setenv("BOX_ROOT", root.path().c_str(), 1);
        Logger::setOutput(drop_log);
        return true;
    }();
    (void)done;
}

// Networks the text names: only a record begun by a "BSS " line is listed.
size_t bss_lines(std::string_view text)
{
    size_t count = 0;
    for (size_t at = 0; at < text.size();) {
        if (text.compare(at, 4, "BSS ") == 0) ++count;
        const size_t end = text.find('\n', at);
        if (end == std::string_view::npos) break;
        at = end + 1;
    }
    return count;
}

bool is_candidate(int channel)
{
    for (int candidate : CANDIDATE_CHANNELS)
        if (candidate == channel) return true;
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    set_up();
    const std::string text(reinterpret_cast<const char*>(data), size);
    const size_t networks = bss_lines(text);

    tagWifiStaSSIDList list;
    memset(&list, 0, sizeof list);
    const int listed = fill_ap_list(text, &list);
    if (listed < 0 || listed > kSsidListEntries || static_cast<size_t>(listed) > networks) abort();
    for (int i = 0; i < kSsidListEntries; ++i) {
        // Each name ends within its entry; the entries after the last name stay empty.
        if (list.ssid[i][kSsidEntrySize - 1] != '\0') abort();
        if (i >= listed)
            for (int k = 0; k < kSsidEntrySize; ++k)
                if (list.ssid[i][k] != '\0') abort();
    }

    size_t counted = 0;
    for (const auto& [channel, count] : parse_iw_scan(text)) {
        if (!is_candidate(channel) || count <= 0) abort();
        counted += static_cast<size_t>(count);
    }
    // Each block counts once at most, on one channel (what comes before the
    // first network's line is a block of its own).
    if (counted > networks + 1) abort();
    return 0;
}
