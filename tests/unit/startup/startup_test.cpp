// The end of start-up: the AirPlay receiver, and the publisher helper once
// the receiver is up, with the system programs replaced by recording stubs.
#include "startup/startup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <string>

#include "common/temp_dir.h"
#include "config/ini.h"
#include "main.h"
#include "services/service_hooks.h"

namespace {

// Start-up reads each setting as the web page shows it: a flag is on when
// its number is not 0, however long; a number the box does not take runs
// as the page shows it (another Miracast type as one sink).
TEST(Startup, StoredSettingsReadAsTheWebPageShowsThem)
{
    TempDir root;
    ASSERT_TRUE(root.made());
    // Every case writes into this initially empty mpp.ini, and BOX_ROOT makes start-up read the
    // file under the temporary root.
    const std::string ini = root.write("params/conf/mpp.ini", "");
    ScopedEnv box_root("BOX_ROOT", root.path());
    using Field = std::atomic<int32_t> CMirrorCtrl::*;
    // Field is a pointer to an atomic member of CMirrorCtrl, so one table can name the setting to
    // check for every key; expected is what that member must hold after reading stored.
    struct Case {
        const char* section;
        const char* key;
        const char* stored;
        Field field;
        int32_t expected;
    } cases[] = {
        {"multishow", "multishow_on", "2", &CMirrorCtrl::multishow_on, 1},
        {"multishow", "multishow_on", "-1", &CMirrorCtrl::multishow_on, 1},
        {"multishow", "multishow_on", "4294967296", &CMirrorCtrl::multishow_on, 1},
        {"multishow", "multishow_on", "0", &CMirrorCtrl::multishow_on, 0},
        // What an int32 holds reads as stored; past it, the default.
        {"multishow", "multishow_type", "2147483647", &CMirrorCtrl::multishow_type, INT32_MAX},
        {"multishow", "multishow_type", "4294967298", &CMirrorCtrl::multishow_type, 0},
        {"multishow", "multishow_mode", "2", &CMirrorCtrl::multishow_mode, 2},
        {"multishow", "multishow_mode", "-2147483648", &CMirrorCtrl::multishow_mode, INT32_MIN},
        {"multishow", "multishow_mode", "4294967297", &CMirrorCtrl::multishow_mode, 0},
        {"multishow", "multishow_mode", "-2147483649", &CMirrorCtrl::multishow_mode, 0},
        {"multiscreen", "screen_lock", "0", &CMirrorCtrl::screen_lock, 0},
        {"multiscreen", "screen_lock", "2", &CMirrorCtrl::screen_lock, 1},
        {"multiscreen", "screen_lock", "4294967296", &CMirrorCtrl::screen_lock, 1},
        {"multiscreen", "screen_lock", "99999999999999999999", &CMirrorCtrl::screen_lock, 1},
        {"mpp", "miracast_type", "2", &CMirrorCtrl::miracast_type, 2},
        {"mpp", "miracast_type", "3", &CMirrorCtrl::miracast_type, 1},
        {"mpp", "miracast_type", "0", &CMirrorCtrl::miracast_type, 1},
        {"mpp", "miracast_type", "4294967298", &CMirrorCtrl::miracast_type, 1},
        {"mpp", "hdmi_cam", "1", &CMirrorCtrl::hdmi_cam, 1},
        {"mpp", "hdmi_cam", "2", &CMirrorCtrl::hdmi_cam, 0},
        {"mpp", "hdmi_cam", "4294967297", &CMirrorCtrl::hdmi_cam, 0},
        {"mpp", "audio_samplerate", "48000", &CMirrorCtrl::audio_samplerate, 48000},
        {"mpp", "audio_samplerate", "44100", &CMirrorCtrl::audio_samplerate, 44100},
        {"mpp", "audio_samplerate", "46000", &CMirrorCtrl::audio_samplerate, 44100},
        {"mpp", "audio_samplerate", "0", &CMirrorCtrl::audio_samplerate, 44100},
        {"mpp", "audio_samplerate", "4295015296", &CMirrorCtrl::audio_samplerate, 44100},
    };
    // Each case adds one key, reads it into a fresh CMirrorCtrl and then deletes the key again (a
    // null value to ini_puts), so the file is empty before the next case and no earlier value
    // leaks in. For example 4294967298 cut to 32 bits would be 2, yet multishow_type expects 0.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + "=" + c.stored);
        ASSERT_EQ(ini_puts(c.section, c.key, c.stored, ini.c_str()), 1);
        CMirrorCtrl ctx;
        read_startup_settings(ctx);
        EXPECT_EQ((ctx.*c.field).load(), c.expected);
        ASSERT_EQ(ini_puts(c.section, c.key, nullptr, ini.c_str()), 1);
    }
    // miracast_on is checked once, after the loop has left the file empty: 4294967296 is 2^32,
    // whose low 32 bits are all zero, yet the flag reads as on.
    ASSERT_EQ(ini_puts("mpp", "miracast_on", "4294967296", ini.c_str()), 1);
    CMirrorCtrl ctx;
    read_startup_settings(ctx);
    EXPECT_EQ(ctx.miracast_on.load(), 1);
}

TEST(Startup, PublisherStartsOnlyAfterTheAirplayReceiverCameUp)
{
    TempDir root;
    ASSERT_TRUE(root.made());
    // Each stub appends its own base name and its arguments as one line to commands.log, so the
    // log keeps every call in order; with PATH set to bin alone, start-up finds these stubs in
    // place of the system programs.
    for (const char* program : {"killall", "vq_publisher"})
        root.write(std::string("bin/") + program, "#!/bin/sh\necho \"${0##*/} $*\" >> \"" + root.path("commands.log") + "\"\n",
                   0755);
    // The access point's ssid here, Room 5, is what the expected publisher command line carries.
    root.write("params/conf/etc/hostapd.conf", "interface=wlan0\nssid=Room 5\nchannel=36\n");
    ScopedEnv box_root("BOX_ROOT", root.path());
    ScopedEnv path("PATH", root.path("bin"));

    struct Case {
        const char* what;
        int multishow_on, multishow_mode;
        bool built;  // the build holds an AirPlay receiver
        int result;  // what its start gives
        int airplay_starts;
        std::string commands;
    } cases[] = {
        {"receiver up", 0, 0, true, 0, 1, "killall vq_publisher\nvq_publisher Room 5\n"},
        {"multishow sender", 1, 1, true, 0, 1, "killall vq_publisher\nvq_publisher Room 5\n"},
        {"receiver failed", 0, 0, true, -1, 1, ""},
        {"multishow receiver: no AirPlay at all", 1, 0, true, 0, 0, ""},
        {"no receiver in this build", 0, 0, false, 0, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The log is emptied before each case, so the comparison sees only that case's commands.
        root.write("commands.log", "");
        CMirrorCtrl ctx;
        ctx.multishow_on = c.multishow_on;
        ctx.multishow_mode = c.multishow_mode;
        int starts = 0;
        // A null hook stands for a build without an AirPlay receiver; only built cases install a
        // counter returning the case's result.
        service_hooks().start_airplay = nullptr;
        if (c.built)
            service_hooks().start_airplay = [&starts, &c] {
                ++starts;
                return c.result;
            };
        // Per the table, the publisher is killed and restarted only when AirPlay was started and
        // gave 0; multishow_on 1 with mode 0 starts neither.
        start_airplay_and_publisher(ctx);
        EXPECT_EQ(starts, c.airplay_starts);
        EXPECT_EQ(root.read("commands.log"), c.commands);
    }
    // The hook is cleared because its lambda refers to starts and c, locals of the loop that no
    // longer exist after this test.
    service_hooks().start_airplay = nullptr;
}

} // namespace
