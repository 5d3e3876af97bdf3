/*
 * Checks the start-up settings code against a scratch box root built by the make-root script. It
 * covers parse_conf reading volume, station count and port from mpp.ini, with out-of-range values
 * falling back to defaults, and update_pincode's PIN renewal. It also covers update_home_osd's
 * choice to redraw and get_ap_ch reading the driver's status file. Each test gets a fresh
 * CMirrorCtrl published through spMirrorCtrlPtr. BOX_ROOT points at the scratch root and the
 * root's bin directory comes first in PATH, so any program the code starts is found there and its
 * call lands in commands.log.
 */
#include "services/network_setup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "services/access_point.h"
#include "common/temp_dir.h"
#include "common/source_dir.h"
#include "config/ini.h"
#include "main.h"
#include "rkdrm/display_hooks.h"

namespace {

// A box root made as for the program, its stand-in commands first in PATH:
// whatever parse_conf would run is recorded, nothing on this machine changes.
class NetworkSetup : public ::testing::Test {
protected:
    // Builds the root with the make-root script before anything reads it; a nonzero exit stops the
    // test before the context is made.
    void SetUp() override
    {
        std::string make_root = source_dir() + "/scripts/make-root " + root_.path();
        ASSERT_EQ(system(make_root.c_str()), 0);
        ctx_ = std::make_shared<CMirrorCtrl>();
        // The code under test reaches the context only through this global, so it must be set
        // before any call; ctx_ stays a second owner so the test can read the fields afterwards.
        spMirrorCtrlPtr = ctx_;
    }
    // Drops the global context and empties the display hooks, so lambdas capturing a test's locals
    // are not called once that test has ended.
    void TearDown() override
    {
        spMirrorCtrlPtr.reset();
        display_hooks() = DisplayHooks{};
    }
    // Writes one key into the root's mpp.ini; ini_puts must return 1 or the test stops. The second
    // test passes a null value after each case to take its key out again.
    void set(const char* section, const char* key, const char* value)
    {
        ASSERT_EQ(ini_puts(section, key, value, root_.path("params/conf/mpp.ini").c_str()), 1);
    }
    // Reads a key back as text, empty when it is missing; the 64-byte buffer cuts anything longer
    // than 63 characters.
    std::string get(const char* section, const char* key)
    {
        char text[64] = {};
        ini_gets(section, key, "", text, sizeof(text), root_.path("params/conf/mpp.ini").c_str());
        return text;
    }
    TempDir root_;
    // Declared after root_, so the temporary directory already exists when its path is taken; both
    // overrides last as long as the fixture.
    ScopedEnv box_root_{"BOX_ROOT", root_.path()};
    ScopedEnv path_{"PATH", root_.path("bin") + ":/usr/bin:/bin"};
    std::shared_ptr<CMirrorCtrl> ctx_;
};

TEST_F(NetworkSetup, RestartReadsTheSettingsAndLeavesTheNetworkAlone)
{
    // Written before the first parse_conf together with wifi_on=0; with both in place the test
    // expects no logged command and neither ap_started nor eth0_on set at the end.
    root_.write("tmp/VKT305.pid", "1\n");
    set("wifi_ap", "wifi_on", "0");
    struct Case {
        const char* volume;
        int expected;
    } cases[] = {{"100", 255}, {"50", 127}, {"33", 84}, {"0", 0}};
    for (const Case& c : cases) {
        set("mpp", "sound_volume", c.volume);
        parse_conf();
        EXPECT_EQ(ctx_->volume.load(), c.expected) << c.volume;
    }
    // These are the values read while neither key has been set in the file: 64 stations and port
    // 10000.
    EXPECT_EQ(ctx_->max_num_sta.load(), 64);
    EXPECT_EQ(ctx_->listen_port.load(), 10000);
    set("mpp", "max_num_sta", "12");
    set("mpp", "listen_port", "10500");
    parse_conf();
    EXPECT_EQ(ctx_->max_num_sta.load(), 12);
    EXPECT_EQ(ctx_->listen_port.load(), 10500);
    // A multishow receiver takes one sender whatever the setting.
    ctx_->multishow_on = 1;
    // Mode 0 with multishow on is the receiver case, so the stored 12 is read back as 1.
    ctx_->multishow_mode = 0;
    parse_conf();
    EXPECT_EQ(ctx_->max_num_sta.load(), 1);
    // An empty log shows that none of the parse_conf calls above ran a program through PATH.
    EXPECT_EQ(root_.read("commands.log"), "");
    EXPECT_EQ(ctx_->ap_started.load(), 0);
    EXPECT_EQ(ctx_->eth0_on.load(), 0);
}

TEST_F(NetworkSetup, StoredNumbersOutsideWhatTheBoxTakesReadAsTheirDefaults)
{
    root_.write("tmp/VKT305.pid", "1\n");
    set("wifi_ap", "wifi_on", "0");
    using Field = std::atomic<int32_t> CMirrorCtrl::*;
    // "0x64" reading as 100 shows a hex prefix is accepted. 4294967308 is 2^32 + 12 and would read
    // as 12 if cut to 32 bits first. 4294977297 is 2^32 + 10001 and would likewise wrap to a valid
    // port. Both must still give the default, so the range test has to come before any narrowing.
    struct Case {
        const char* key;
        const char* stored;
        Field field;
        int32_t expected;
    } cases[] = {
        // The volume the web page saves, 0 to 100, as value * 255 / 100;
        // else the default 50, 127.
        {"sound_volume", "100", &CMirrorCtrl::volume, 255},
        {"sound_volume", "0x64", &CMirrorCtrl::volume, 255},
        {"sound_volume", "0", &CMirrorCtrl::volume, 0},
        {"sound_volume", "101", &CMirrorCtrl::volume, 127},
        {"sound_volume", "-1", &CMirrorCtrl::volume, 127},
        {"sound_volume", "99999999999999999999", &CMirrorCtrl::volume, 127},
        {"sound_volume", "-99999999999999999999", &CMirrorCtrl::volume, 127},
        // A count an int32 holds, not negative; else 64.
        {"max_num_sta", "0", &CMirrorCtrl::max_num_sta, 0},
        {"max_num_sta", "2147483647", &CMirrorCtrl::max_num_sta, INT32_MAX},
        {"max_num_sta", "2147483648", &CMirrorCtrl::max_num_sta, 64},
        {"max_num_sta", "4294967308", &CMirrorCtrl::max_num_sta, 64},
        {"max_num_sta", "-1", &CMirrorCtrl::max_num_sta, 64},
        // A TCP port; else 10000.
        {"listen_port", "1", &CMirrorCtrl::listen_port, 1},
        {"listen_port", "65535", &CMirrorCtrl::listen_port, 65535},
        {"listen_port", "0", &CMirrorCtrl::listen_port, 10000},
        {"listen_port", "65536", &CMirrorCtrl::listen_port, 10000},
        {"listen_port", "4294977297", &CMirrorCtrl::listen_port, 10000},
        {"listen_port", "-1", &CMirrorCtrl::listen_port, 10000},
        {"listen_port", "99999999999999999999", &CMirrorCtrl::listen_port, 10000},
    };
    for (const Case& c : cases) {
        // Labels every failure in this iteration with the key and stored text, since one loop
        // covers three fields.
        SCOPED_TRACE(std::string(c.key) + "=" + c.stored);
        set("mpp", c.key, c.stored);
        parse_conf();
        // ->* applies the member pointer to the context; load then reads the atomic's value.
        EXPECT_EQ((ctx_.get()->*c.field).load(), c.expected);
        set("mpp", c.key, nullptr);
    }
    // Reading settings alone, including refused ones, must start no program.
    EXPECT_EQ(root_.read("commands.log"), "");
}

TEST_F(NetworkSetup, PinIsRenewedAtEveryStartWhenSwitchedOn)
{
    set("mpp", "pin_code", "1234");
    // With pin_code_on absent, update_pincode leaves the flag at 0, keeps the stored PIN untouched
    // and leaves the context's pin_code empty.
    update_pincode();
    EXPECT_EQ(ctx_->pin_code_on.load(), 0);
    EXPECT_EQ(get("mpp", "pin_code"), "1234");
    EXPECT_STREQ(ctx_->pin_code, "");

    set("mpp", "pin_code_on", "1");
    // Twenty starts in a row: each must store a four-character PIN, differ from the one just
    // before, and copy the same text into the context.
    for (int start = 0; start < 20; ++start) {
        std::string before = get("mpp", "pin_code");
        update_pincode();
        std::string after = get("mpp", "pin_code");
        EXPECT_EQ(ctx_->pin_code_on.load(), 1);
        EXPECT_EQ(after.size(), 4u);
        // Only consecutive PINs are compared; an older one may come back.
        EXPECT_NE(after, before);
        EXPECT_EQ(after, ctx_->pin_code);
    }
}

TEST_F(NetworkSetup, HomeDisplayIsRedrawnUnlessSomethingCoversIt)
{
    // HDMI input covers the display only with loop-through on, and not on a multishow receiver
    // (mode 0); a sender (mode 1) is still covered.
    struct Case {
        const char* what;
        int local, url, multishow_on, multishow_mode, loop_on;
        bool hdmi_signal;
        bool redrawn;
    } cases[] = {
        {"idle", 0, 0, 0, 0, 1, false, true},
        {"USB-disk playback", 1, 0, 0, 0, 1, false, false},
        {"AirPlay URL playback", 0, 1, 0, 0, 1, false, false},
        {"HDMI input on the screen", 0, 0, 0, 0, 1, true, false},
        {"HDMI input, loop-through off", 0, 0, 0, 0, 0, true, true},
        {"HDMI input on a multishow receiver", 0, 0, 1, 0, 1, true, true},
        {"HDMI input on a multishow sender", 0, 0, 1, 1, 1, true, false},
    };
    for (const Case& c : cases) {
        int redraws = 0;
        // Set anew on each iteration, so the reference always points at this iteration's counter.
        display_hooks().osd_draw_home = [&] { ++redraws; };
        bool signal = c.hdmi_signal;
        // The signal is captured by value, so the hook returns this case's level whenever
        // update_home_osd asks.
        display_hooks().hdmi_in_signal = [signal] { return signal; };
        ctx_->local_playing = static_cast<uint8_t>(c.local);
        ctx_->url_playing = static_cast<uint8_t>(c.url);
        ctx_->multishow_on = c.multishow_on;
        ctx_->multishow_mode = c.multishow_mode;
        ctx_->hdmi_loop_on = static_cast<uint8_t>(c.loop_on);
        update_home_osd();
        EXPECT_EQ(redraws, c.redrawn ? 1 : 0) << c.what;
    }
    // Without an on-screen display nothing is drawn, and nothing fails.
    display_hooks().osd_draw_home = nullptr;
    // Passes only if update_home_osd copes with the draw hook being empty.
    update_home_osd();
}

TEST_F(NetworkSetup, UpstreamChannelFromTheDriverStatusFile)
{
    const char* file = "proc/net/rtl88x2cu/sta0/ap_info";
    std::filesystem::remove(root_.path("proc/net")); // a link to this PC's own in the program's root
    // -1 means no readable file and 0 means no usable channel. A line must start with cur_channel=
    // followed by a nonnegative number. With two such lines holding 0 and then 149, the result is
    // 149.
    struct Case {
        const char* content; // null: no file
        int channel;
    } cases[] = {
        {nullptr, -1},
        {"", 0},
        {"cur_channel=36,cur_bwmode=0\n", 36},
        {"SSID=up\ncur_channel=0,bw=20\ncur_channel=149,bw=80\n", 149},
        {"cur_channel=-5,x\n", 0},
        {" cur_channel=6,\n", 0},
        {"cur_channel=abc,\n", 0},
    };
    for (const Case& c : cases) {
        // Each case writes or removes the file, so no case sees the previous one's content.
        if (c.content)
            root_.write(file, c.content);
        else
            std::filesystem::remove(root_.path(file));
        // Labels the failure with the file text, or "(no file)" for the missing-file case.
        EXPECT_EQ(get_ap_ch(), c.channel) << (c.content ? c.content : "(no file)");
    }
}

} // namespace
