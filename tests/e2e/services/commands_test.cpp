// In-process commands, asked for end to end as the web settings would, and
// the command lines each one runs, in order and after its delay.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "box_harness.h"

using namespace e2e;
using Clock = std::chrono::steady_clock;
using Lines = std::vector<std::string>;

namespace {

enum : uint32_t {
    kApStart = 11, kApStop = 12, kApReboot = 13, kEthDhcp = 14, kEthStatic = 15, kEthOff = 16,
    kAirplayRestart = 17, kReboot = 18, kFactoryReset = 19, kInputStart = 20, kInputStop = 21, kMiracastQuit = 22,
};

// One box, started and settled, for all the commands.
class Commands : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        root_ = new TestRoot;
        box_ = new BoxProcess(*root_);
        // Start-up is over once the pid file is written, the sibling program
        // (launched after the thirty seconds of the USB update check) has
        // run, and start-up's last step is done: no start-up line comes
        // between a command's lines after that.
        ASSERT_TRUE(wait_until([] { return root_->exists("/tmp/VKT305.pid") && box_->running(); }, 30s))
            << box_->output();
        ASSERT_TRUE(wait_until([] { return root_->ran("ZD310K_rk3566"); }, 90s)) << box_->output();
        ASSERT_TRUE(wait_startup_over(*root_)) << box_->output();
    }
    static void TearDownTestSuite()
    {
        delete box_;
        delete root_;
    }
    // Sends the commands back to back and waits until `count` more command
    // lines were run; those lines, and when the last one came.
    Lines run(std::initializer_list<std::pair<uint32_t, uint32_t>> commands, size_t count,
              std::chrono::seconds deadline = 10s)
    {
        size_t before = root_->commands().size();
        sent_ = Clock::now();
        for (const auto& [id, delay] : commands) EXPECT_TRUE(root_->send_command(id, delay));
        Lines lines;
        bool done = wait_until(
            [&] {
                lines = root_->commands();
                return lines.size() >= before + count;
            },
            deadline);
        EXPECT_TRUE(done) << box_->output();
        finished_ = Clock::now();
        return Lines(lines.begin() + static_cast<long>(std::min(before, lines.size())), lines.end());
    }
    std::string path(const char* absolute) { return root_->path(absolute); }

    static TestRoot* root_;
    static BoxProcess* box_;
    Clock::time_point sent_, finished_;
};

TestRoot* Commands::root_ = nullptr;
BoxProcess* Commands::box_ = nullptr;

TEST_F(Commands, AccessPointStartAndStopBackToBack)
{
    Lines lines = run({{kApStop, 0}, {kApStart, 0}}, 4);
    EXPECT_EQ(lines, (Lines{"killall hostapd", "sync", "hostapd " + path("/params/conf/etc/hostapd.conf") + " -B",
                            "sync"}));
}

TEST_F(Commands, EthernetByDhcpAfterItsDelay)
{
    // A delay of 0 still leaves the interface a second to settle.
    Lines lines = run({{kEthDhcp, 0}}, 6);
    EXPECT_EQ(lines, (Lines{"killall wpa_supplicant", "killall dhcpcd", "ip address flush eth0", "ifconfig sta0 down",
                            "aS41dhcpcd start " + path("/params/conf/etc/dhcpcd-eth0.conf"), "sync"}));
    EXPECT_GE(finished_ - sent_, 1000ms);
}

TEST_F(Commands, EthernetWithTheStaticAddress)
{
    Lines lines = run({{kEthStatic, 1500}}, 6);
    EXPECT_EQ(lines, (Lines{"killall wpa_supplicant", "killall dhcpcd", "ip address flush eth0", "ifconfig sta0 down",
                            "aS41dhcpcd start " + path("/params/conf/etc/dhcpcd-static.conf"), "sync"}));
    EXPECT_GE(finished_ - sent_, 1500ms);
}

TEST_F(Commands, EthernetOffBringsUpTheStation)
{
    Lines with_key = run({{kEthOff, 0}}, 7);
    EXPECT_EQ(with_key, (Lines{"killall wpa_supplicant", "killall dhcpcd", "ifconfig eth0 down",
                               "ip address flush sta0",
                               "wpa_supplicant -B -i sta0 -c " + path("/params/conf/etc/wpa_supplicant.conf"),
                               "aS41dhcpcd start " + path("/params/conf/etc/dhcpcd-sta0.conf"), "sync"}));
    // An open network: the supplicant without a key.
    root_->set_setting("wifi_sta", "psk_on", "0");
    Lines open = run({{kEthOff, 0}}, 7);
    EXPECT_EQ(open[4], "wpa_supplicant -B -i sta0 -c " + path("/params/conf/etc/wpa_supplicant-nopsk.conf"));
    root_->set_setting("wifi_sta", "psk_on", "1");
}

TEST_F(Commands, RebootsAfterTheirDelay)
{
    // The access point's reboot syncs before its delay; the device reboot
    // stops the HDMI-input capture (none here) and then waits.
    Lines lines = run({{kApReboot, 800}}, 2);
    EXPECT_EQ(lines, (Lines{"sync", "busybox reboot"}));
    EXPECT_GE(finished_ - sent_, 800ms);
    lines = run({{kReboot, 600}}, 2);
    EXPECT_EQ(lines, (Lines{"sync", "busybox reboot"}));
    EXPECT_GE(finished_ - sent_, 600ms);
}

TEST_F(Commands, TwoRebootsWrittenBackToBackBothRun)
{
    Lines lines = run({{kReboot, 0}, {kReboot, 0}}, 4);
    EXPECT_EQ(lines, (Lines{"sync", "busybox reboot", "sync", "busybox reboot"}));
}

TEST_F(Commands, CommandsWithoutLinesHereAndUnknownOnesRunNothing)
{
    size_t before = root_->commands().size();
    for (uint32_t id : {uint32_t{kAirplayRestart}, uint32_t{kInputStart}, uint32_t{kInputStop},
                        uint32_t{kMiracastQuit}, 36u, 99u})
        ASSERT_TRUE(root_->send_command(id, 0));
    // Then one that does run, behind them.
    Lines lines = run({{kApStop, 0}}, 2);
    EXPECT_EQ(lines, (Lines{"killall hostapd", "sync"}));
    EXPECT_EQ(root_->commands().size(), before + 2);
}

TEST_F(Commands, FactoryResetRestoresTheFactoryFilesAndReboots)
{
    const std::string factory_ini = root_->read("/params/conf_def/mpp.ini");
    const std::string factory_hostapd = root_->read("/params/conf_def/etc/hostapd.conf");
    root_->set_setting("mpp", "sound_volume", "10");
    root_->write("/params/conf/etc/hostapd.conf", "ssid=changed\n");
    root_->remove("/params/conf/etc/p2p_supplicant.conf");
    ASSERT_NE(root_->read("/params/conf/mpp.ini"), factory_ini);

    Lines lines = run({{kFactoryReset, 0}}, 2, 40s);
    EXPECT_EQ(lines, (Lines{"sync", "busybox reboot"}));
    // Five seconds before the sync and five after it.
    EXPECT_GE(finished_ - sent_, 10s);
    EXPECT_EQ(root_->read("/params/conf/mpp.ini"), factory_ini);
    EXPECT_EQ(root_->read("/params/conf/etc/hostapd.conf"), factory_hostapd);
    EXPECT_EQ(root_->read("/params/conf/etc/p2p_supplicant.conf"),
              root_->read("/params/conf_def/etc/p2p_supplicant.conf"));
    EXPECT_EQ(root_->read("/etc/dnsmasq.conf"), root_->read("/params/conf_def/dnsmasq.conf"));
}

} // namespace
