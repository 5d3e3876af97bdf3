/*
 * Tests update_screen_mode, which reads multiscreen/screen_mode from the mpp.ini under BOX_ROOT
 * and sets dec_ch_num in the global context, and miracast_sink_count. Each fixture test gets a
 * temporary root with an empty mpp.ini and a fresh spMirrorCtrlPtr.
 */
#include "screen_mode.h"

#include <gtest/gtest.h>

#include <string>

#include "common/temp_dir.h"
#include "config/ini.h"
#include "main.h"

namespace {

class ScreenMode : public ::testing::Test {
protected:
    void SetUp() override
    {
        root_.write("params/conf/mpp.ini", "");
        spMirrorCtrlPtr = std::make_shared<CMirrorCtrl>();
    }
    void TearDown() override { spMirrorCtrlPtr.reset(); }
    void set(const char* section, const char* key, const char* value)
    {
        ini_puts(section, key, value, (root_.path() + kMppIni).c_str());
    }
    TempDir root_;
    // Declared after root_ because it is initialised from root_'s path.
    ScopedEnv box_root_{"BOX_ROOT", root_.path()};
};

TEST_F(ScreenMode, SettingGivesTheWindowCount)
{
    struct Case {
        const char* setting; // nullptr: not set
        int windows;
        int returned;
    } cases[] = {{nullptr, 9, 4}, {"0", 1, 0}, {"1", 2, 1}, {"2", 4, 2}, {"3", 6, 3}, {"4", 9, 4}, {"7", 4, 7},
                 {"x", 1, 0},
                 // Any other number runs as 4 windows in a grid: mode 2, as
                 // the web page shows it. Cut to an int, 4294967301 would be
                 // mode 5, one row of columns.
                 {"-1", 4, 2}, {"8", 4, 2}, {"4294967301", 4, 2}, {"99999999999999999999", 4, 2},
                 {"-2147483649", 4, 2}};
    // The cases run in order against one file, so the unset case must come first: once a value is
    // written, no later case removes it.
    for (const Case& c : cases) {
        if (c.setting) set("multiscreen", "screen_mode", c.setting);
        // Modes 0 to 4 give 1, 2, 4, 6 and 9 windows and are returned as read; 7 is returned but
        // runs 4 windows; "x" reads as mode 0.
        EXPECT_EQ(update_screen_mode(), c.returned) << (c.setting ? c.setting : "(none)");
        EXPECT_EQ(spMirrorCtrlPtr->dec_ch_num.load(), c.windows) << (c.setting ? c.setting : "(none)");
    }
}

TEST_F(ScreenMode, MultishowReceiverAlwaysHasOneWindow)
{
    set("multiscreen", "screen_mode", "4");
    spMirrorCtrlPtr->multishow_on = 1;
    spMirrorCtrlPtr->multishow_mode = 0;
    // A receiver gets one window and 0 back, though the file says 4.
    EXPECT_EQ(update_screen_mode(), 0);
    EXPECT_EQ(spMirrorCtrlPtr->dec_ch_num.load(), 1);

    // A non-sender that is not a receiver reads the setting.
    spMirrorCtrlPtr->multishow_mode = 2;
    EXPECT_EQ(update_screen_mode(), 4);
    EXPECT_EQ(spMirrorCtrlPtr->dec_ch_num.load(), 9);
}

TEST(MiracastSinks, OneUnlessTypeTwoThenOnePerWindowUpToFour)
{
    struct Case {
        int type, windows, sinks;
    } cases[] = {{1, 9, 1}, {0, 2, 1}, {2, 9, 4}, {2, 6, 4}, {2, 2, 2}, {2, 1, 1}};
    for (const Case& c : cases) {
        CMirrorCtrl ctx;
        ctx.miracast_type = c.type;
        ctx.dec_ch_num = c.windows;
        // Type 2 gives one sink per window up to 4, so 9 or 6 windows give 4; other types give 1.
        EXPECT_EQ(miracast_sink_count(ctx), c.sinks) << c.type << "/" << c.windows;
    }
}

} // namespace
