/*
 * Measures the CPU's busy share from the aggregate counters of /proc/stat, keeping the previous
 * reading in the object so that each Utilization call compares with the one before.
 */
#include "sysinfo/processor.h"

#include <fstream>
#include <sstream>
#include <string>

#include "boxroot/box_root.h"
#include "sysinfo/parser_consts.h"

bool Processor::ReadFile(Counters& out)
{
    std::ifstream stream(box_path(std::string(ParserConsts::kProcDirectory) + ParserConsts::kStatFilename));
    std::string line;
    while (std::getline(stream, line)) {
        std::istringstream words(line);
        std::string name;
        if (!(words >> name) || name != ParserConsts::filterCpu) continue;
        // The kernel's order: user nice system idle iowait irq softirq steal ...
        Counters c;
        // Fewer than seven counters after "cpu" fails the read, so Utilization returns 0 and
        // leaves prev_ as it was.
        if (!(words >> c.user >> c.nice >> c.system >> c.idle >> c.iowait >> c.irq >> c.softirq)) return false;
        if (!(words >> c.steal)) c.steal = 0; // older kernels stop before steal
        out = c;
        return true;
    }
    return false;
}

double Processor::Utilization()
{
    Counters now;
    if (!ReadFile(now)) return 0.0;
    const Counters& prev = prev_;
    int64_t idle = now.idle + now.iowait;
    int64_t prev_idle = prev.idle + prev.iowait;
    int64_t busy = now.user + now.nice + now.system + now.irq + now.softirq + now.steal;
    int64_t prev_busy = prev.user + prev.nice + prev.system + prev.irq + prev.softirq + prev.steal;
    // From idle 100 and busy 50 to idle 160 and busy 90, total_delta is 100 and idle_delta is 60,
    // giving (100 - 60) / 100 = 0.4.
    int64_t total_delta = (idle + busy) - (prev_idle + prev_busy);
    int64_t idle_delta = idle - prev_idle;
    AssignPrevValues(now);
    if (total_delta <= 0) return 0.0;
    return static_cast<double>(total_delta - idle_delta) / static_cast<double>(total_delta);
}
