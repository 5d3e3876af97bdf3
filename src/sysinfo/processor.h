#pragma once

#include <cstdint>

// CPU use between two readings of the aggregate "cpu" line of /proc/stat.
class Processor {
public:
    // Share of the time since the previous call (the first call: since boot)
    // that the CPUs were busy, 0 to 1; 0 when no time passed between the two
    // readings or /proc/stat cannot be read.
    double Utilization();

private:
    struct Counters {
        int64_t idle = 0, iowait = 0, user = 0, nice = 0, system = 0, irq = 0, softirq = 0, steal = 0;
    };
    static bool ReadFile(Counters& out);
    void AssignPrevValues(const Counters& now) { prev_ = now; }

    Counters prev_;
};
