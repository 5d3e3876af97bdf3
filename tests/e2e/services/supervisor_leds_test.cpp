// The supervisor and the LED thread, end to end: the reset button read from
// its GPIO file, NAT toward the static gateway, the LED files over time, and
// the box at rest (also while a factory reset waits for its reboot).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "box_harness.h"

using namespace e2e;
using Clock = std::chrono::steady_clock;
using Lines = std::vector<std::string>;

namespace {

const char* kButton = "/sys/class/gpio/gpio30/value";
const char* kRed = "/sys/class/leds/red_led/brightness";
const char* kBlue = "/sys/class/leds/blue_led/brightness";

// The supervisor sets up the button's line once the logo time is over; its
// passes follow at once.
bool supervisor_running(const TestRoot& root)
{
    return wait_until([&] { return root.read("/sys/class/gpio/export") == "30"; }, 40s);
}

// CPU time (user and system, in clock ticks) from a /proc stat file.
long cpu_ticks(const std::string& stat_path)
{
    std::ifstream in(stat_path);
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    size_t end_of_name = stat.rfind(')');
    if (end_of_name == std::string::npos) return 0;
    std::istringstream fields(stat.substr(end_of_name + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::stol(field);
        if (i == 15) stime = std::stol(field);
    }
    return utime + stime;
}

// Nanoseconds a thread has run, from its /proc schedstat file: exact, where
// the stat file's ticks are too coarse for one thread's few milliseconds.
long long run_ns(const std::filesystem::path& task)
{
    std::ifstream in(task / "schedstat");
    long long ns = 0;
    in >> ns;
    return ns;
}

// The box's CPU use, in all (clock ticks, threads that ended included) and
// thread by thread (nanoseconds, by thread id).
struct CpuSample {
    long box = 0;
    std::map<std::string, long long> threads;
    Clock::time_point at;
};

CpuSample sample_cpu(pid_t pid)
{
    const std::string dir = "/proc/" + std::to_string(pid);
    CpuSample sample;
    sample.at = Clock::now();
    sample.box = cpu_ticks(dir + "/stat");
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator(dir + "/task", error))
        sample.threads[task.path().filename()] = run_ns(task.path());
    return sample;
}

std::string thread_name(pid_t pid, const std::string& tid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + tid + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

// Shares of one core used between two samples: the whole box's, and that
// of the busiest thread alive in both.
struct CpuUse {
    double box = 0, busiest = 0;
    std::string busiest_tid;
};

CpuUse cpu_use(const CpuSample& from, const CpuSample& to)
{
    const double seconds = std::chrono::duration<double>(to.at - from.at).count();
    CpuUse use;
    use.box = static_cast<double>(to.box - from.box) / static_cast<double>(sysconf(_SC_CLK_TCK)) / seconds;
    for (const auto& [tid, later] : to.threads) {
        auto earlier = from.threads.find(tid);
        if (earlier == from.threads.end()) continue;
        double share = static_cast<double>(later - earlier->second) / 1e9 / seconds;
        if (share >= use.busiest) {
            use.busiest = share;
            use.busiest_tid = tid;
        }
    }
    return use;
}

// At rest the busiest thread is the UI's, which wakes every 30 ms: 2-3% of a
// core here, under a sanitizer in a virtual machine. A thread that spins, or
// polls every few milliseconds, goes past this bound.
constexpr double kThreadAtRest = 0.10;

TEST(Supervisor, ShortPressDoesNothingLongPressResetsToFactory)
{
    TestRoot root;
    BoxProcess box(root);
    ASSERT_TRUE(supervisor_running(root)) << box.output();
    EXPECT_TRUE(wait_until([&] { return root.read("/sys/class/gpio/gpio30/direction") == "in"; }));
    root.set_setting("mpp", "sound_volume", "10");
    const std::string changed_ini = root.read("/params/conf/mpp.ini");

    // Pressed for about two passes, then released: nothing.
    root.write(kButton, "0\n");
    std::this_thread::sleep_for(2500ms); // the press itself
    root.write(kButton, "1\n");
    std::this_thread::sleep_for(6s); // a window in which a reset would have begun
    EXPECT_FALSE(root.ran("busybox reboot"));
    EXPECT_EQ(root.read("/params/conf/mpp.ini"), changed_ini);

    // Held: the fifth pressed pass starts the factory reset, which ends in a reboot.
    auto pressed = Clock::now();
    root.write(kButton, "0\n");
    // Once the factory settings are back, the reset waits ten seconds before
    // the reboot: no thread of the box spins meanwhile.
    ASSERT_TRUE(wait_until(
        [&] { return root.read("/params/conf/mpp.ini") == root.read("/params/conf_def/mpp.ini"); }, 60s))
        << box.output();
    const pid_t pid = box.host_pid();
    CpuSample before = sample_cpu(pid);
    std::this_thread::sleep_for(3s); // the measured window
    CpuUse use = cpu_use(before, sample_cpu(pid));
    EXPECT_LT(use.busiest, kThreadAtRest) << thread_name(pid, use.busiest_tid) << " " << use.busiest * 100 << "%";
    ASSERT_TRUE(wait_until([&] { return root.ran("busybox reboot"); }, 60s)) << box.output();
    EXPECT_GE(Clock::now() - pressed, 14s); // 4 s of passes, then about 11 s of reset
    EXPECT_EQ(root.read("/params/conf/mpp.ini"), root.read("/params/conf_def/mpp.ini"));
    Lines lines = root.commands();
    // The sibling program starts when the USB check at start is over, which
    // can fall in the reset's last seconds.
    std::erase(lines, std::string("ZD310K_rk3566"));
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "busybox reboot"), 1);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "sync");
}

TEST(Supervisor, NatFollowsTheStaticGatewayAndRefusesABadOne)
{
    TestRoot root;
    root.set_setting("wired", "wired_use_dhcp", "0");
    root.write("/params/conf/etc/dhcpcd-static.conf", "interface eth0\nstatic routers=1.2.3.4 $(busybox reboot)\n");
    BoxProcess box(root, {{"eth0,ip=192.168.1.100/24"}});
    ASSERT_TRUE(supervisor_running(root)) << box.output();
    std::this_thread::sleep_for(3s); // passes with the bad gateway in place

    root.write("/params/conf/etc/dhcpcd-static.conf", "interface eth0\nstatic routers=192.168.1.1\n");
    const Lines forward = {"route add 192.168.1.1 dev eth0",
                           "iptables -F",
                           "iptables -t nat -D POSTROUTING -o eth0 -j MASQUERADE",
                           "iptables -t nat -D POSTROUTING -o sta0 -j MASQUERADE",
                           "iptables -t nat -A POSTROUTING -o eth0 -j MASQUERADE",
                           "iptables -A FORWARD -p tcp -s 192.168.118.1/24 -d 192.168.1.1 -j ACCEPT"};
    // Six commands through the stubs: slow on a busy machine.
    ASSERT_TRUE(wait_until([&] { return root.ran(forward.back()); }, 60s)) << box.output();
    Lines lines;
    for (const std::string& line : root.commands())
        if (line.rfind("route", 0) == 0 || line.rfind("iptables", 0) == 0 || line == "busybox reboot")
            lines.push_back(line);
    EXPECT_EQ(lines, forward);
}

TEST(Supervisor, NatFollowsTheDhcpGateway)
{
    TestRoot root;
    BoxProcess box(root, {{"eth0,ip=10.0.0.2/24,gw=10.0.0.1"}});
    ASSERT_TRUE(wait_until(
        [&] { return root.ran("iptables -A FORWARD -p tcp -s 192.168.118.1/24 -d 10.0.0.1 -j ACCEPT"); },
        40s))
        << box.output();
    EXPECT_TRUE(root.ran("route add 10.0.0.1 dev eth0"));
}

TEST(Leds, BlueBlinksAndRedStaysOffWhileIdle)
{
    TestRoot root;
    BoxProcess box(root);
    // Blue goes on and off again, more than once; red is written off.
    int changes = 0;
    std::string last;
    ASSERT_TRUE(wait_until(
        [&] {
            std::string now = root.read(kBlue);
            if (!now.empty() && now != last) {
                ++changes;
                last = now;
            }
            return changes >= 4;
        },
        20s))
        << box.output();
    EXPECT_EQ(root.read(kRed), "0");
}

TEST(Idle, NoThreadOfTheBoxAtRestPollsOrSpins)
{
    TestRoot root;
    BoxProcess box(root, {{"eth0,ip=10.0.0.2/24"}});
    ASSERT_TRUE(supervisor_running(root)) << box.output();
    pid_t pid = box.host_pid();
    // The supervisor's first passes still draw the home screen's details: the
    // box is at rest once a 3 s stretch passes with every thread under the bound.
    ASSERT_TRUE(wait_until(
        [&] {
            CpuSample before = sample_cpu(pid);
            std::this_thread::sleep_for(3s);
            return cpu_use(before, sample_cpu(pid)).busiest < kThreadAtRest;
        },
        60s))
        << "the box never came to rest";
    CpuSample before = sample_cpu(pid);
    std::this_thread::sleep_for(10s); // the measured window
    CpuUse use = cpu_use(before, sample_cpu(pid));
    const std::string busiest = thread_name(pid, use.busiest_tid);
    RecordProperty("idle_cpu_percent", std::to_string(use.box * 100));
    printf("idle CPU: %.2f%% of one core, busiest thread %s %.2f%%\n", use.box * 100, busiest.c_str(),
           use.busiest * 100);
    EXPECT_LT(use.busiest, kThreadAtRest) << busiest;
    // The box's some 60 threads add up to 2-5% of a core here.
    EXPECT_LT(use.box, 0.25);
}

} // namespace
