#pragma once

// The hostile peer (tools/net_storm) run inside a box's network namespace,
// and what the box's process shows meanwhile. For tests that define
// NET_STORM.

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "box_harness.h"
#include "common/child_process.h"
#include "common/program.h"

namespace e2e {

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

} // namespace e2e
