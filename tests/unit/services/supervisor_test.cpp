/*
 * Drives a Supervisor one pass at a time, with every outside probe replaced by a fixture lambda.
 * Link state, addresses and gateways come from per-interface maps; the button level, upstream
 * channel, access-point state and clock come from plain fields. Each action it takes (forwarding,
 * factory reset, shell commands) is appended to done_. In-process messages travel over an async
 * channel whose write end is the context's async_efd, and sent_commands drains the read end
 * without blocking. passes() runs a given number of passes, moves the clock on one second after
 * each, and returns only those passes' actions.
 */
#include "services/supervisor.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "common/temp_dir.h"
#include "config/ini.h"
#include "config/kv_config.h"
#include "main.h"
#include "rkdrm/display_hooks.h"
#include "services/service_hooks.h"

namespace {

// A supervisor whose view of the system is set by the test: interfaces,
// gateways, the button, the clock; what it does is recorded.
class SupervisorTest : public ::testing::Test {
protected:
    // Writes the three files the supervisor reads: wired on with DHCP, a static eth0 address, and
    // the p2p listen settings the upstream-channel test expects to see rewritten.
    void SetUp() override
    {
        root_.write("params/conf/mpp.ini", "[wired]\nwired_on=1\nwired_use_dhcp=1\n");
        root_.write("params/conf/etc/dhcpcd-static.conf", "interface eth0\nstatic ip_address=192.168.1.20/24\n");
        root_.write("params/conf/etc/p2p_supplicant.conf", "ctrl_interface=/var/run/wpa_supplicant\n"
                                                           "p2p_listen_reg_class=81\np2p_listen_channel=6\n");
        ctx_ = std::make_shared<CMirrorCtrl>();
        spMirrorCtrlPtr = ctx_;
        // The supervisor writes through async_efd; the test reads what it sent from commands_.
        ASSERT_EQ(async_channel_open(&commands_, &write_end_), 0);
        ctx_->async_efd = write_end_;

        // operator[] inserts 0 for an interface not listed, so any interface other than eth0 reads
        // as having no link until a test sets it.
        probes_.link_state = [this](const char* interface) { return links_[interface]; };
        // True only for a nonempty address; a missing key yields an empty string and false.
        probes_.address = [this](const char* interface, std::string& out) {
            out = addresses_[interface];
            return !out.empty();
        };
        probes_.gateway = [this](const char* interface, std::string& out) {
            out = gateways_[interface];
            return !out.empty();
        };
        probes_.upstream_channel = [this] { return upstream_; };
        probes_.ap_interface_up = [this] { return ap_up_; };
        // A negative button_ stands for a failed read: the probe returns -1 and still writes the
        // negative level.
        probes_.read_button = [this](int* level) {
            *level = button_;
            return button_ < 0 ? -1 : 0;
        };
        probes_.now = [this] { return now_; };
        probes_.forward_eth0 = [this](const char* gw) { return record("forward eth0 " + std::string(gw)); };
        probes_.forward_sta0 = [this](const char* gw) { return record("forward sta0 " + std::string(gw)); };
        probes_.factory_reset = [this] { return record("factory reset"); };
        // Commands are recorded as their full text, which the tests compare literally, paths
        // included.
        probes_.run = [this](const std::string& command) { return record(command); };
    }
    // Closes both channel ends and empties both hook sets, so no lambda capturing this fixture or
    // a test's locals outlives the test.
    void TearDown() override
    {
        close(commands_);
        close(write_end_);
        spMirrorCtrlPtr.reset();
        display_hooks() = DisplayHooks{};
        service_hooks() = ServiceHooks{};
    }
    // Always returns 0, so every recorded action looks successful to the supervisor.
    int record(const std::string& what)
    {
        done_.push_back(what);
        return 0;
    }
    // Tests change mpp.ini between passes; later passes are expected to act on the new values.
    void set(const char* section, const char* key, const char* value)
    {
        ini_puts(section, key, value, root_.path("params/conf/mpp.ini").c_str());
    }
    // The in-process commands the supervisor sent, taken from its channel.
    std::vector<uint32_t> sent_commands()
    {
        std::vector<uint32_t> ids;
        // The read end is made nonblocking only while draining, so the loop ends when
        // async_channel_read stops returning 1; the old flags are then put back.
        int flags = fcntl(commands_, F_GETFL);
        fcntl(commands_, F_SETFL, flags | O_NONBLOCK);
        AsyncIPCMsg msg;
        while (async_channel_read(commands_, &msg) == 1) ids.push_back(msg.id);
        fcntl(commands_, F_SETFL, flags);
        return ids;
    }
    // done_ is cleared first so the result holds only these passes. The clock moves after each
    // pass, so the first pass sees the current now_.
    std::vector<std::string> passes(Supervisor& supervisor, int count)
    {
        done_.clear();
        for (int i = 0; i < count; ++i) {
            supervisor.pass();
            ++now_;
        }
        return done_;
    }

    TempDir root_;
    ScopedEnv box_root_{"BOX_ROOT", root_.path()};
    std::shared_ptr<CMirrorCtrl> ctx_;
    // -1 until SetUp opens the channel.
    int commands_ = -1, write_end_ = -1;
    SupervisorProbes probes_;
    std::map<std::string, int> links_{{"eth0", 1}};
    std::map<std::string, std::string> addresses_, gateways_;
    int upstream_ = 0;
    int ap_up_ = 0;
    // 1 reads as released, 0 as pressed and a negative value as a failed read.
    int button_ = 1;
    // Seconds, starting at 1000; the station test compares sta_state with it.
    int64_t now_ = 1000;
    std::vector<std::string> done_;
};

using Lines = std::vector<std::string>;

TEST_F(SupervisorTest, DhcpGatewayIsForwardedOnceAndAgainWhenItChanges)
{
    Supervisor supervisor(*ctx_, probes_);
    gateways_["eth0"] = "10.0.0.1";
    // Three passes, one forward: a gateway is forwarded on the first pass it is seen and not again
    // while unchanged.
    EXPECT_EQ(passes(supervisor, 3), Lines{"forward eth0 10.0.0.1"});
    gateways_["eth0"] = "10.0.0.254";
    EXPECT_EQ(passes(supervisor, 2), Lines{"forward eth0 10.0.0.254"});
    // No link: the gateway is not looked at.
    links_["eth0"] = 0;
    gateways_["eth0"] = "10.0.0.9";
    // Two passes with the link down forward nothing, even though the gateway changed.
    EXPECT_EQ(passes(supervisor, 2), Lines{});
}

TEST_F(SupervisorTest, StaticGatewayMustBeAStrictDottedQuad)
{
    set("wired", "wired_use_dhcp", "0");
    // A routers value counts only as four dot-separated numbers, each up to 255, with nothing
    // else. A part of 300, shell text after a space or pipe, a leading minus, or an empty value
    // forward nothing.
    struct Case {
        const char* routers;
        Lines done;
    } cases[] = {
        {"192.168.1.1", {"forward eth0 192.168.1.1"}},
        {"192.168.1.300", {}},
        {"1.2.3.4 $(reboot)", {}},
        {"1.2.3.4|reboot", {}},
        {"-1.2.3.4", {}},
        {"", {}},
        {"192.168.1.2", {"forward eth0 192.168.1.2"}},
    };
    Supervisor supervisor(*ctx_, probes_);
    const std::string conf = root_.path("params/conf/etc/dhcpcd-static.conf");
    for (const Case& c : cases) {
        // Puts this case's routers value into the static config before its passes; 0 means the
        // write succeeded.
        ASSERT_EQ(AddOrAltConfig(conf.c_str(), "static routers", c.routers), 0);
        // The last case differs from the first, so its forward shows the refused values did not
        // stop the supervisor from watching.
        EXPECT_EQ(passes(supervisor, 2), c.done) << c.routers;
    }
}

TEST_F(SupervisorTest, SwitchingUplinkForgetsTheGateway)
{
    Supervisor supervisor(*ctx_, probes_);
    gateways_["eth0"] = "10.0.0.1";
    gateways_["sta0"] = "10.0.0.1";
    addresses_["sta0"] = "10.0.0.7";
    // With wired on, eth0 is the uplink; sta0's equal gateway is not forwarded.
    EXPECT_EQ(passes(supervisor, 1), Lines{"forward eth0 10.0.0.1"});
    set("wired", "wired_on", "0");
    // With wired off, sta0 becomes the uplink. Its gateway is forwarded even though it is the same
    // address, because switching forgets the remembered one.
    EXPECT_EQ(passes(supervisor, 2), Lines{"forward sta0 10.0.0.1"});
    set("wired", "wired_on", "1");
    EXPECT_EQ(passes(supervisor, 2), Lines{"forward eth0 10.0.0.1"});
}

TEST_F(SupervisorTest, StationWithoutAddressStopsTryingAfter90Seconds)
{
    set("wired", "wired_on", "0");
    Supervisor supervisor(*ctx_, probes_);
    EXPECT_EQ(passes(supervisor, 91), Lines{}); // 1000 .. 1090: not more than 90 s yet
    // sta_state holds the clock value, 1000, from when the station was first seen without an
    // address.
    EXPECT_EQ(ctx_->sta_state.load(), 1000);
    // This pass runs at 1091, 91 s after 1000, so the station is stopped.
    EXPECT_EQ(passes(supervisor, 1), Lines{"killall wpa_supplicant"});
    // Once only, until the station starts over.
    EXPECT_EQ(passes(supervisor, 30), Lines{});
    // An address clears sta_state back to 0 and runs nothing.
    addresses_["sta0"] = "192.168.50.3";
    EXPECT_EQ(passes(supervisor, 1), Lines{});
    EXPECT_EQ(ctx_->sta_state.load(), 0);
    addresses_["sta0"].clear();
    // With the address gone again, the wait starts over from this point, and 92 passes reach a
    // single kill again.
    EXPECT_EQ(passes(supervisor, 92), Lines{"killall wpa_supplicant"});
}

TEST_F(SupervisorTest, MiracastSinkFollowsTheUpstreamChannel)
{
    set("wired", "wired_on", "0");
    addresses_["sta0"] = "192.168.50.3";
    Supervisor supervisor(*ctx_, probes_);
    const std::string conf = root_.path("params/conf/etc/p2p_supplicant.conf");

    // No channel from the driver (unreadable, none found) changes nothing.
    for (int failure : {-1, 0}) {
        upstream_ = failure;
        EXPECT_EQ(passes(supervisor, 2), Lines{}) << failure;
        EXPECT_EQ(sent_commands(), std::vector<uint32_t>{});
    }
    // Channel 149 differs from the configured 6, so the p2p config is rewritten with reg class 125
    // and channel 149, a sync is run, and one IPC_MSG_MIRACAST_QUIT is sent.
    upstream_ = 149;
    EXPECT_EQ(passes(supervisor, 1), Lines{"sync"});
    EXPECT_EQ(sent_commands(), std::vector<uint32_t>{IPC_MSG_MIRACAST_QUIT});
    EXPECT_EQ(TempDir::read_file(conf), "ctrl_interface=/var/run/wpa_supplicant\n"
                                        "p2p_listen_reg_class=125\np2p_listen_channel=149\n"
                                        "p2p_oper_reg_class=125\np2p_oper_channel=149\np2p_pref_chan=125:149\n");
    // Now configured for it: nothing more.
    EXPECT_EQ(passes(supervisor, 2), Lines{});
    EXPECT_EQ(sent_commands(), std::vector<uint32_t>{});
}

TEST(RegClass, OfChannels)
{
    // 1, 6 and 13 map to 81; 36 and 48 to 115; 52 and 64 to 118; 149 and 165 to 125. 100 and 144,
    // outside those groups, also give 81.
    struct Case {
        int channel, reg_class;
    } cases[] = {{1, 81}, {6, 81}, {13, 81}, {36, 115}, {48, 115}, {52, 118}, {64, 118},
                 {100, 81}, {149, 125}, {165, 125}, {144, 81}};
    for (const Case& c : cases) EXPECT_EQ(reg_class_of_channel(c.channel), c.reg_class) << c.channel;
}

TEST_F(SupervisorTest, ResetButtonHeldFivePassesResetsOnce)
{
    Supervisor supervisor(*ctx_, probes_);
    button_ = 0;
    EXPECT_EQ(passes(supervisor, 4), Lines{});
    button_ = 1; // released for one pass: counting starts over
    EXPECT_EQ(passes(supervisor, 1), Lines{});
    button_ = 0;
    EXPECT_EQ(passes(supervisor, 4), Lines{});
    // Four held passes plus this fifth one reach the reset.
    EXPECT_EQ(passes(supervisor, 1), Lines{"factory reset"});
    // Held on: no second reset.
    EXPECT_EQ(passes(supervisor, 10), Lines{});
    // A failed read neither counts nor resets the count.
    button_ = 1;
    passes(supervisor, 1);
    button_ = 0;
    passes(supervisor, 2);
    button_ = -1;
    passes(supervisor, 3);
    button_ = 0;
    // Since the release the count is 2 pressed passes, nothing for the 3 failed reads, then 2
    // more: 4, so the next pressed pass resets.
    EXPECT_EQ(passes(supervisor, 2), Lines{});
    EXPECT_EQ(passes(supervisor, 1), Lines{"factory reset"});
}

TEST_F(SupervisorTest, ResetButtonDoesNothingDuringAFactoryReset)
{
    Supervisor supervisor(*ctx_, probes_);
    // While factory_resetting is set, eight pressed passes, more than the five needed, do nothing.
    ctx_->factory_resetting = 1;
    button_ = 0;
    EXPECT_EQ(passes(supervisor, 8), Lines{});
}

TEST_F(SupervisorTest, AccessPointInterfaceNotUpForEightChecksReboots)
{
    ctx_->ap_started = 1;
    Supervisor supervisor(*ctx_, probes_);
    // Seven checks with the interface down send nothing.
    passes(supervisor, 7);
    EXPECT_EQ(sent_commands(), std::vector<uint32_t>{});
    passes(supervisor, 2);
    // The eighth check reboots and the ninth does again, so the count is not cleared by the first
    // reboot.
    EXPECT_EQ(sent_commands(), (std::vector<uint32_t>{IPC_MSG_REBOOT, IPC_MSG_REBOOT}));
}

TEST_F(SupervisorTest, AccessPointInterfaceUpEndsTheCheck)
{
    ctx_->ap_started = 1;
    ap_up_ = 1;
    Supervisor supervisor(*ctx_, probes_);
    EXPECT_EQ(passes(supervisor, 2), Lines{});
    // The interface being up clears ap_started and runs nothing.
    EXPECT_EQ(ctx_->ap_started.load(), 0);

    // A multishow receiver gives its access point its own address and DHCP.
    ctx_->ap_started = 1;
    ctx_->multishow_on = 1;
    ctx_->multishow_mode = 0;
    // On a receiver, the same pass that ends the check sets wlan0's address and starts dnsmasq
    // from the root's init script, without any in-process message.
    EXPECT_EQ(passes(supervisor, 2), (Lines{"busybox ifconfig wlan0 192.168.120.1",
                                            root_.path("etc/init.d/S80dnsmasq") + " start"}));
    EXPECT_EQ(sent_commands(), std::vector<uint32_t>{});
}

TEST_F(SupervisorTest, WiredLinkChangeRedrawsTheHomeDisplay)
{
    int redraws = 0;
    display_hooks().osd_draw_home = [&] { ++redraws; };
    Supervisor supervisor(*ctx_, probes_);
    passes(supervisor, 1); // without an on-screen display the change waits
    EXPECT_EQ(redraws, 0);
    // Once ui_inited reports true, the change waiting from the first pass is drawn, once, over two
    // passes.
    service_hooks().ui_inited = [] { return true; };
    passes(supervisor, 2);
    EXPECT_EQ(redraws, 1);
    links_["eth0"] = 0;
    ctx_->pairing_state = 0; // a dongle pairing is shown: the change waits
    passes(supervisor, 2);
    EXPECT_EQ(redraws, 1);
    ctx_->pairing_state = -1;
    passes(supervisor, 2);
    // With pairing_state back at -1, the link change that waited is drawn.
    EXPECT_EQ(redraws, 2);
}

// The PIN flag as start-up's settings pass leaves it when the supervisor
// starts, or sets it later; the on-screen display up throughout.
TEST_F(SupervisorTest, PinSetAfterTheStartRedrawsTheHomeDisplayOnce)
{
    // The reset button's line, so that start() sets it up as on the board.
    root_.write("sys/class/gpio/export", "");
    // The direction file exists so start() can set up the button's line inside the scratch root.
    root_.write("sys/class/gpio/gpio30/direction", "");
    int redraws = 0;
    display_hooks().osd_draw_home = [&] { ++redraws; };
    service_hooks().ui_inited = [] { return true; };

    // Set before: the wired link's first redraw shows it, and nothing more.
    ctx_->pin_code_on = 1;
    Supervisor early(*ctx_, probes_);
    early.start();
    passes(early, 3);
    EXPECT_EQ(redraws, 1);

    redraws = 0;
    // A second supervisor on the same context, started with the flag off; its first redraw is
    // again the link's.
    ctx_->pin_code_on = 0;
    Supervisor supervisor(*ctx_, probes_);
    supervisor.start();
    passes(supervisor, 2);
    EXPECT_EQ(redraws, 1);
    // A firmware update pauses the network upkeep, not this.
    display_hooks().update_running = [] { return true; };
    // Turning the flag on after start asks for one redraw, held while pairing_state is 0.
    ctx_->pin_code_on = 1;
    ctx_->pairing_state = 0; // a dongle pairing is shown: the PIN waits
    passes(supervisor, 2);
    EXPECT_EQ(redraws, 1);
    ctx_->pairing_state = -1;
    passes(supervisor, 3);
    // Once pairing_state is -1, the PIN redraw happens exactly once over three passes.
    EXPECT_EQ(redraws, 2);
}

} // namespace
