// The CPU samplers: the machine's share from a written /proc/stat, the
// process's own from times() while this thread works.
#include "web/cpu_usage.h"

#include <gtest/gtest.h>
#include <sys/times.h>
#include <unistd.h>

#include <cmath>
#include <string>

#include "common/temp_dir.h"

namespace {

TEST(CpuUsage, MachineSamplerFromTheCpuLine)
{
    TempDir root;
    ScopedEnv box_root("BOX_ROOT", root.path());
    EXPECT_EQ(cpu_usage_init1(), -1); // no /proc/stat
    EXPECT_EQ(getCurCpuUsage1(), -1.0);

    auto counters = [&](const char* cpu_line) {
        root.write("proc/stat", std::string(cpu_line) + "\ncpu0 1 2 3 4 5 6 7 8 9 10\nintr 99\n");
    };
    counters("cpu  100 20 80 800 7 0 3 0 0 0");
    ASSERT_EQ(cpu_usage_init1(), 0);
    // 40 + 10 + 50 busy ticks and 100 idle ones: half the time.
    counters("cpu  140 30 130 900 9 0 3 0 0 0");
    EXPECT_DOUBLE_EQ(getCurCpuUsage1(), 50.0);
    // A count that went back gives no reading, but is kept for the next.
    counters("cpu  139 30 130 950 9 0 3 0 0 0");
    EXPECT_EQ(getCurCpuUsage1(), -1.0);
    counters("cpu  169 30 130 1040 9 0 3 0 0 0");
    EXPECT_DOUBLE_EQ(getCurCpuUsage1(), 25.0);
    EXPECT_EQ(getCurCpuUsage1(), -1.0); // nothing passed
}

TEST(CpuUsage, ProcessSamplerFromTimes)
{
    TempDir root;
    ScopedEnv box_root("BOX_ROOT", root.path());
    EXPECT_EQ(cpu_usage_init(), -1); // no /proc/cpuinfo

    // Two processors; a long line's second piece that starts with
    // "processor" is not a third.
    root.write("proc/cpuinfo", "processor\t: 0\nflags\t: " + std::string(127 - 8, 'x') +
                                   "processor lookalike\n\nprocessor\t: 1\nflags\t: fpu\n");
    EXPECT_EQ(cpu_usage_init(), 2);

    // This thread works until the clock and the process's own time have
    // both moved on: the share is then above nothing and at most all the
    // machine's processors.
    struct tms start_times;
    const clock_t start = times(&start_times);
    volatile double sink = 0;
    for (;;) {
        for (int i = 0; i < 100000; ++i) sink = sink + std::sqrt(static_cast<double>(i));
        struct tms now;
        clock_t clock = times(&now);
        if (clock - start >= 10 && (now.tms_utime + now.tms_stime) - (start_times.tms_utime + start_times.tms_stime) >= 3)
            break;
    }
    double usage = getCurCpuUsage();
    EXPECT_GT(usage, 0.0);
    EXPECT_LE(usage, 100.0 * static_cast<double>(sysconf(_SC_NPROCESSORS_ONLN)));

    // Calls within one clock tick measure nothing; no call gives a value
    // outside those bounds.
    bool unmeasured = false;
    for (int i = 0; i < 1000 && !unmeasured; ++i) {
        double value = getCurCpuUsage();
        unmeasured = value == -1.0;
        if (!unmeasured) {
            EXPECT_TRUE(value >= 0.0 && std::isfinite(value)) << value;
        }
    }
    EXPECT_TRUE(unmeasured);
}

} // namespace
