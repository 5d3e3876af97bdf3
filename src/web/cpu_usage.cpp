// The process and whole-machine CPU samplers.
#include "web/cpu_usage.h"

#include <sys/times.h>

#include <cstdio>
#include <cstring>
#include <mutex>

#include "boxroot/box_root.h"

namespace {

// Two status requests may be served at once: each sampler's previous
// readings are kept under a lock.
std::mutex g_process_lock;
clock_t g_last_clock = 0;
clock_t g_last_user = 0;
clock_t g_last_system = 0;
int g_processors = 0;

std::mutex g_machine_lock;
unsigned long long g_last_counts[4] = {}; // user, nice, system, idle

// The processors /proc/cpuinfo lists: the lines that begin with "processor",
// read 128 bytes at a time (a longer line arrives in pieces, only its first
// piece is a line's start).
int count_processors()
{
    FILE* file = fopen(box_path("/proc/cpuinfo").c_str(), "re");
    if (!file) return -1;
    int count = 0;
    char piece[128];
    bool line_start = true;
    while (fgets(piece, sizeof(piece), file)) {
        if (line_start && strncmp(piece, "processor", 9) == 0) ++count;
        size_t length = strlen(piece);
        line_start = length > 0 && piece[length - 1] == '\n';
    }
    fclose(file);
    return count;
}

bool read_cpu_line(unsigned long long (&counts)[4])
{
    FILE* file = fopen(box_path("/proc/stat").c_str(), "re");
    if (!file) return false;
    int n = fscanf(file, "cpu %llu %llu %llu %llu", &counts[0], &counts[1], &counts[2], &counts[3]);
    fclose(file);
    return n == 4;
}

} // namespace

int cpu_usage_init()
{
    std::lock_guard<std::mutex> guard(g_process_lock);
    struct tms now;
    g_last_clock = times(&now);
    g_last_user = now.tms_utime;
    g_last_system = now.tms_stime;
    g_processors = count_processors();
    return g_processors;
}

double getCurCpuUsage()
{
    std::lock_guard<std::mutex> guard(g_process_lock);
    struct tms now;
    clock_t clock = times(&now);
    double usage = -1.0;
    if (clock > g_last_clock && now.tms_utime >= g_last_user && now.tms_stime >= g_last_system) {
        usage = static_cast<double>((now.tms_stime - g_last_system) + (now.tms_utime - g_last_user)) /
                static_cast<double>(clock - g_last_clock) * 100.0;
    }
    g_last_clock = clock;
    g_last_user = now.tms_utime;
    g_last_system = now.tms_stime;
    return usage;
}

int cpu_usage_init1()
{
    std::lock_guard<std::mutex> guard(g_machine_lock);
    unsigned long long counts[4];
    if (!read_cpu_line(counts)) return -1;
    memcpy(g_last_counts, counts, sizeof(counts));
    return 0;
}

double getCurCpuUsage1()
{
    std::lock_guard<std::mutex> guard(g_machine_lock);
    unsigned long long now[4];
    if (!read_cpu_line(now)) return -1.0;
    bool forward = true;
    for (int i = 0; i < 4; ++i) forward = forward && now[i] >= g_last_counts[i];
    double usage = -1.0;
    if (forward) {
        unsigned long long busy = (now[0] - g_last_counts[0]) + (now[1] - g_last_counts[1]) + (now[2] - g_last_counts[2]);
        unsigned long long all = busy + (now[3] - g_last_counts[3]);
        if (all > 0) usage = static_cast<double>(busy) / static_cast<double>(all) * 100.0;
    }
    memcpy(g_last_counts, now, sizeof(now));
    return usage;
}
