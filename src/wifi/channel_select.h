#pragma once

// Channel selection for the box's 5 GHz access point: a scan with iw counts
// the neighbouring networks heard strongly enough on each candidate channel
// (the box's own network left out), each candidate is scored by the networks
// on it and on the channels overlapping it at the current bandwidth, and the
// least disturbed candidate wins. Asked for by the administration's channel
// optimisation; one selection at a time (the scan uses the process's alarm).

#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

// The candidates in order of preference (position 0 is best).
extern const std::vector<int> CANDIDATE_CHANNELS;
// Bandwidth in MHz -> candidate -> the channels overlapping it.
extern const std::unordered_map<int, std::unordered_map<int, std::vector<int>>> BANDWIDTH_ADJACENT;
// The bandwidth whose row is used: 20.
extern int g_cur_bandwidth_;

using ChannelCounts = std::unordered_map<int, int>;

// Scans on `interface` ("iw dev <interface> scan", at most 4 seconds) and
// returns the best candidate channel, or -1 when the scan gave nothing or no
// strong network was heard on any candidate.
int find_optimal_channel(const std::string& interface);

// Networks per candidate channel in a complete scan text.
ChannelCounts parse_iw_scan(const std::string& output);

// Counts one scanned network: ignored below -70 dBm, without a frequency
// (-1) or off the candidates.
void update_ap_count(int frequency, int signal, ChannelCounts& counts, const std::function<int(int)>& convert);

// Keeps the strongest signal of a scan line holding "signal:".
void process_signal(const std::string& line, int& best);

// The networks on `channel` and on the channels overlapping it.
int calculate_interference(int channel, const ChannelCounts& counts);

// The position of `channel` among the candidates, their count when absent.
int get_priority(int channel);

// 5180-5320 MHz -> 36.., 5745-5825 MHz -> 149..; -1 otherwise.
int frequency_to_channel(int frequency);
