#pragma once

// The hostile peer (tools/net_storm) and the test sender run inside a box's
// network namespace, and what the box's process shows meanwhile.

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "../msgsrv/sender_peer.h"
#include "box_harness.h"
#include "common/child_process.h"
#include "common/program.h"
#include "unit/msgsrv/sender_frames.h"

namespace e2e {

using sender::to_hex;

inline std::vector<std::string> storm_command(const BoxProcess& box, std::vector<std::string> args)
{
    args.insert(args.begin(), NET_STORM);
    return box.in_network(args);
}

// The "key=value" lines a storm printed.
inline std::map<std::string, std::string> storm_report(const std::string& out) { return key_values(out); }

inline long report_number(const std::map<std::string, std::string>& report, const char* key)
{
    auto found = report.find(key);
    return found == report.end() ? -999 : std::stol(found->second);
}

// Resident memory of the box's process in KiB; -1 when it is not running.
inline long resident_kib(const BoxProcess& box)
{
    std::ifstream status("/proc/" + std::to_string(box.host_pid()) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

inline size_t count_of(const std::string& text, const std::string& part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

// What "ping:S" of the test sender printed: {median, max} in ms, or {-1, -1}.
inline std::pair<double, double> ping_times(const std::string& out)
{
    size_t at = out.find("ping n=");
    double median = -1, max = -1;
    if (at != std::string::npos) sscanf(out.c_str() + at, "ping n=%*d median_ms=%lf max_ms=%lf", &median, &max);
    return {median, max};
}

} // namespace e2e
