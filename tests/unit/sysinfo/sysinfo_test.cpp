/*
 * Checks System, Processor and LinuxParser first against fixture files under a temporary root
 * named by BOX_ROOT, then against this machine's own /proc. The fixture writes the files before
 * each test, and tests rewrite or unlink them to see what the readers give for odd or missing
 * input. Processor's utilization is a difference between two readings of proc/stat, so each check
 * calls Utilization once for a baseline and compares only the second result.
 */
#include <gtest/gtest.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "common/temp_dir.h"
#include "sysinfo/linux_parser.h"
#include "sysinfo/system.h"

namespace {

class SysinfoFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        // MemTotalX starts with the key MemTotal but is another key; the expected total of 2000000
        // shows its 7 is not taken.
        root_.write("proc/meminfo", "MemTotal:        2000000 kB\n"
                                    "MemFree:          500000 kB\n"
                                    "MemAvailable:    1200000 kB\n"
                                    "MemTotalX:             7 kB\n");
        root_.write("proc/uptime", "5678.90 9876.54\n");
        root_.write("proc/version", "Linux version 5.10.160-box (builder@host) (gcc 12) #1 SMP\n");
        root_.write("etc/os-release", "NAME=\"Debian GNU/Linux\"\n"
                                      "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n"
                                      "ID=debian\n");
        root_.write("etc/passwd", "root:x:0:0:root:/root:/bin/sh\n"
                                  "daemon:x:1:1:daemon:/usr/sbin:/bin/false\n"
                                  "box:x:1000:1000::/home/box:/bin/sh\n");
        root_.write("sys/class/thermal/thermal_zone0/temp", "48250\n");
    }
    TempDir root_;
    // Members are built in declaration order, so the temporary root exists before BOX_ROOT is set
    // to it, and BOX_ROOT is set before system_ is constructed.
    ScopedEnv box_root_{"BOX_ROOT", root_.path()};
    System system_;
};

TEST_F(SysinfoFixture, FiguresOfTheFixtureFiles)
{
    EXPECT_EQ(system_.MemoryTotal(), 2000000);
    EXPECT_EQ(system_.MemoryFree(), 500000);
    EXPECT_EQ(system_.MemoryAvailable(), 1200000);
    // Utilization is (total - free) / total = (2000000 - 500000) / 2000000 = 0.75; MemAvailable in
    // place of free would have given 0.4.
    EXPECT_FLOAT_EQ(system_.MemoryUtilization(), 0.75f);
    // Only the first uptime field counts, and 5678.90 is cut to whole seconds.
    EXPECT_EQ(system_.UpTime(), 5678);
    EXPECT_EQ(system_.Kernel(), "5.10.160-box");
    EXPECT_EQ(system_.OperatingSystem(), "Debian GNU/Linux 12 (bookworm)");
    EXPECT_EQ(system_.CpuTemp(), 48250);
    // No second thermal zone on this board.
    EXPECT_EQ(system_.GpuTemp(), 0);
    // UserByUID matches the third passwd field; uid 42 is on no line and gives an empty name.
    EXPECT_EQ(LinuxParser::UserByUID(1000), "box");
    EXPECT_EQ(LinuxParser::UserByUID(0), "root");
    EXPECT_EQ(LinuxParser::UserByUID(42), "");
}

TEST_F(SysinfoFixture, MissingFilesGiveZeroOrEmpty)
{
    // Without a PRETTY_NAME line the system name is empty, although NAME is there.
    root_.write("etc/os-release", "NAME=\"Debian GNU/Linux\"\nID=debian\n");
    EXPECT_EQ(system_.OperatingSystem(), "");
    for (const char* file : {"proc/meminfo", "proc/uptime", "proc/version", "etc/os-release",
                             "sys/class/thermal/thermal_zone0/temp"})
        unlink(root_.path(file).c_str());
    // With meminfo gone the total is 0, and utilization is still 0 rather than a division by zero.
    EXPECT_EQ(system_.MemoryTotal(), 0);
    EXPECT_EQ(system_.MemoryUtilization(), 0.0f);
    EXPECT_EQ(system_.UpTime(), 0);
    EXPECT_EQ(system_.CpuTemp(), 0);
    EXPECT_EQ(system_.Kernel(), "");
    EXPECT_EQ(system_.OperatingSystem(), "");
}

TEST_F(SysinfoFixture, CpuUseBetweenTwoSamples)
{
    struct Case {
        const char* what;
        const char* first;
        const char* second;
        double expected;
    } cases[] = {
        // 800 ticks passed, 600 of them idle (idle + iowait).
        {"a quarter busy", "cpu  100 0 100 700 100 0 0 0 0 0\n", "cpu  150 20 200 1200 200 10 10 10 0 0\n", 0.25},
        // Counters far above 2^31 after months of uptime.
        {"large counters", "cpu  3000000000 0 0 5000000000 0 0 0 0\n",
         "cpu  3000000300 0 100 5000000400 0 0 0 0\n", 0.5},
        {"no tick between the samples", "cpu  100 0 100 700 0 0 0 0\n", "cpu  100 0 100 700 0 0 0 0\n", 0.0},
    };
    // Each case uses a fresh Processor, so no sample of an earlier case enters the difference. In
    // the large case 300 + 100 + 400 = 800 ticks pass, 400 of them idle, so use is 0.5.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Processor cpu;
        root_.write("proc/stat", std::string(c.first) + "cpu0 1 2 3 4 5 6 7 8\nprocesses 99\n");
        cpu.Utilization();
        root_.write("proc/stat", std::string(c.second) + "cpu0 1 2 3 4 5 6 7 8\nprocesses 99\n");
        // When no tick passes between the samples, the expected 0.0 stands for a zero total, not a
        // division by it.
        EXPECT_DOUBLE_EQ(cpu.Utilization(), c.expected);
    }
}

TEST_F(SysinfoFixture, UnreadableStatGivesZero)
{
    root_.write("proc/stat", "cpu  100 0 100 700 0 0 0 0\n");
    Processor cpu;
    cpu.Utilization();
    unlink(root_.path("proc/stat").c_str());
    // After a baseline, a missing proc/stat and a proc/stat without a cpu line both give 0.0.
    EXPECT_EQ(cpu.Utilization(), 0.0);
    root_.write("proc/stat", "intr 1 2 3\n");
    EXPECT_EQ(cpu.Utilization(), 0.0);
}

TEST_F(SysinfoFixture, PidsAreTheNumberedFolders)
{
    root_.write("proc/1/stat", "");
    root_.write("proc/250/stat", "");
    root_.write("proc/self2/stat", "");
    // Only folders named wholly by digits count: self2 has letters, and 77 is a plain file.
    root_.write("proc/77", ""); // a file, not a process
    std::vector<int> pids = LinuxParser::Pids();
    std::sort(pids.begin(), pids.end());
    EXPECT_EQ(pids, (std::vector<int>{1, 250}));
}

// On this PC's own /proc, against what the kernel reports through its calls.
TEST(SysinfoOfThisMachine, AgreesWithTheKernel)
{
    ScopedEnv no_root("BOX_ROOT", "");
    System system;
    struct utsname names;
    ASSERT_EQ(uname(&names), 0);
    EXPECT_EQ(system.Kernel(), names.release);

    struct sysinfo info;
    ASSERT_EQ(sysinfo(&info), 0);
    // totalram counts units of mem_unit bytes; dividing the bytes by 1024 gives kB as meminfo
    // reports, compared within 4 kB.
    long total_kb = static_cast<long>(info.totalram * info.mem_unit / 1024);
    EXPECT_NEAR(system.MemoryTotal(), total_kb, 4);
    EXPECT_NEAR(system.UpTime(), info.uptime, 2);

    // With a single call there is no earlier sample to compare, so only the range 0 to 1 is
    // checked.
    double use = system.Cpu().Utilization();
    EXPECT_GE(use, 0.0);
    EXPECT_LE(use, 1.0);
    std::vector<int> pids = LinuxParser::Pids();
    EXPECT_NE(std::find(pids.begin(), pids.end(), getpid()), pids.end());
}

} // namespace
