/*
 * Picks the access point's 5 GHz channel from iw's scan text. parse_iw_scan walks the text block
 * by block, keeping each network's frequency and strongest signal, and passes them to
 * update_ap_count when the next "BSS " line or the end of the text arrives. calculate_interference
 * adds a candidate's own count to the counts of the channels that overlap it in the
 * BANDWIDTH_ADJACENT row for g_cur_bandwidth_. find_optimal_channel then sorts the candidates by
 * that sum, and ties go to the candidate listed earlier.
 */
#include "wifi/channel_select.h"

#include <algorithm>
#include <climits>
#include <utility>

#include "log/Logging.h"
#include "process/process_helpers.h"
#include "wifi/iw_scan_text.h"

const std::vector<int> CANDIDATE_CHANNELS = {36, 40, 44, 48, 149, 153, 157, 161};

namespace {

// At 20 and 40 MHz a channel overlaps its direct neighbours among the
// candidates; at 80 MHz the other three of its block of four.
const std::unordered_map<int, std::vector<int>> kNeighbours = {
    {36, {40}},       {40, {36, 44}},   {44, {40, 48}},   {48, {44}},
    {149, {153}},     {153, {149, 157}}, {157, {153, 161}}, {161, {157}},
};

} // namespace

const std::unordered_map<int, std::unordered_map<int, std::vector<int>>> BANDWIDTH_ADJACENT = {
    {20, kNeighbours},
    {40, kNeighbours},
    {80,
     {
         {36, {40, 44, 48}},
         {40, {36, 44, 48}},
         {44, {36, 40, 48}},
         {48, {36, 40, 44}},
         {149, {153, 157, 161}},
         {153, {149, 157, 161}},
         {157, {149, 153, 161}},
         {161, {149, 153, 157}},
     }},
};

int g_cur_bandwidth_ = 20;

namespace {

constexpr int kWeakestCounted = -70; // dBm
constexpr int kScanSeconds = 4;

} // namespace

int frequency_to_channel(int frequency)
{
    // Channels are 5 MHz apart: 5180 gives 36, 5200 gives 40, 5745 gives 149 and 5765 gives 153.
    // Frequencies in range but not among the candidates (5260 gives 52) are dropped later by the
    // get_priority check.
    if (frequency >= 5180 && frequency <= 5320) return (frequency - 5180) / 5 + 36;
    if (frequency >= 5745 && frequency <= 5825) return (frequency - 5745) / 5 + 149;
    return -1;
}

int get_priority(int channel)
{
    auto at = std::find(CANDIDATE_CHANNELS.begin(), CANDIDATE_CHANNELS.end(), channel);
    return static_cast<int>(at - CANDIDATE_CHANNELS.begin());
}

void update_ap_count(int frequency, int signal, ChannelCounts& counts, const std::function<int(int)>& convert)
{
    // A block with no signal line keeps INT_MIN, so it is never counted. The -1 also covers a
    // block that the own-network check cleared.
    if (signal < kWeakestCounted || frequency == -1) return;
    int channel = convert(frequency);
    if (get_priority(channel) == static_cast<int>(CANDIDATE_CHANNELS.size())) return;
    ++counts[channel];
}

void process_signal(const std::string& line, int& best)
{
    size_t at = line.find("signal:");
    // at + 8 skips "signal:" and the blank after it. The bound check keeps substr from starting
    // past the end of the line.
    if (at == std::string::npos || at + 8 > line.size()) return;
    int dbm = 0;
    if (parse_signal_dbm(std::string_view(line).substr(at + 8), &dbm) && dbm > best) best = dbm;
}

ChannelCounts parse_iw_scan(const std::string& output)
{
    const std::string own = own_ap_ssid();
    ChannelCounts counts;
    int frequency = -1;
    int signal = INT_MIN;
    for_each_line(output, [&](std::string_view line) {
        if (line.rfind("BSS ", 0) == 0) {
            // Flushes the block that just ended. At the first "BSS " line the state is still -1
            // and INT_MIN, so nothing is counted.
            update_ap_count(frequency, signal, counts, frequency_to_channel);
            frequency = -1;
            signal = INT_MIN;
        } else if (line.find("freq:") != std::string_view::npos) {
            // The number is read after the line's first colon, so "freq: 5180" gives 5180.
            size_t colon = line.find(':');
            int value = 0;
            // A line without a number there (a name holding "freq:") is skipped.
            if (parse_leading_int(line.substr(colon + 1), &value)) frequency = value;
        } else if (line.find("signal:") != std::string_view::npos) {
            // Repeated signal lines in one block keep the strongest value.
            process_signal(std::string(line), signal);
        } else if (line.find("SSID: ") != std::string_view::npos) {
            std::string_view name = line.size() > 7 ? line.substr(7) : std::string_view();
            if (is_own_ssid(name, own)) frequency = -1; // the box's own network is not a neighbour
        }
    });
    update_ap_count(frequency, signal, counts, frequency_to_channel);
    return counts;
}

int calculate_interference(int channel, const ChannelCounts& counts)
{
    auto row = BANDWIDTH_ADJACENT.find(g_cur_bandwidth_);
    if (row == BANDWIDTH_ADJACENT.end()) {
        LOG_ERROR << "Invalid bandwidth mode!";
        return 0;
    }
    auto count_of = [&](int ch) {
        auto found = counts.find(ch);
        return found == counts.end() ? 0 : found->second;
    };
    int sum = 0;
    auto overlaps = row->second.find(channel);
    if (overlaps != row->second.end())
        for (int ch : overlaps->second) sum += count_of(ch);
    // At 20 MHz with counts {40: 2, 44: 1}, channel 44 scores 2 (from 40) + 0 (from 48) + 1 = 3,
    // and channel 36 scores 2 (from 40) + 0 = 2.
    return sum + count_of(channel);
}

int find_optimal_channel(const std::string& interface)
{
    std::string output = safe_exec_command("iw dev " + interface + " scan", kScanSeconds);
    if (output.empty()) return -1;
    ChannelCounts counts = parse_iw_scan(output);
    if (counts.empty()) return -1;

    std::vector<std::pair<int, int>> scores; // (channel, interference)
    for (int channel : CANDIDATE_CHANNELS) scores.emplace_back(channel, calculate_interference(channel, counts));
    std::sort(scores.begin(), scores.end(), [](const auto& a, const auto& b) {
        // Equal scores fall back to list position, so when two candidates score the same, 36 is
        // chosen before 40.
        if (a.second != b.second) return a.second < b.second;
        return get_priority(a.first) < get_priority(b.first);
    });
    return scores.front().first;
}
