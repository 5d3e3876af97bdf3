/*
 * Checks how choose_mode turns a setting text and a connector's state into a mode and a row of
 * mode_table, and how mode_size turns a mode back into a size and a row. Monitor holds a
 * connection state and a mode list, and its record() builds a drmModeConnector whose mode list
 * points into the Monitor's own vector.
 */
#include "rkdrm/mode_table.h"

#include <gtest/gtest.h>

#include <vector>

#include "drm/virtual_connector.h"

namespace {

struct Monitor {
    drmModeConnection connection;
    std::vector<drmModeModeInfo> modes;
    // The returned connector borrows modes.data(), so it is valid only while this Monitor lives
    // and its vector is left unchanged.
    drmModeConnector record()
    {
        drmModeConnector c{};
        c.connection = connection;
        c.count_modes = static_cast<int>(modes.size());
        c.modes = modes.data();
        return c;
    }
};

} // namespace

// Setting text x monitor state x mode list.
TEST(ModeChoice, Table)
{
    Monitor p1080_50{DRM_MODE_CONNECTED,
                     {virtual_mode("1920x1080", 60, false), virtual_mode("1920x1080", 50, true)}};
    Monitor p1080_24{DRM_MODE_CONNECTED, {virtual_mode("1920x1080", 24, true)}};
    Monitor p4k30{DRM_MODE_CONNECTED, {virtual_mode("3840x2160", 30, true)}};
    Monitor odd{DRM_MODE_CONNECTED, {virtual_mode("1366x768", 60, true)}};
    Monitor no_preferred{DRM_MODE_CONNECTED, {virtual_mode("1280x1024", 60, false), virtual_mode("1920x1080", 60, false)}};
    Monitor unplugged{DRM_MODE_DISCONNECTED, {virtual_mode("1920x1080", 50, true)}};
    Monitor no_edid{DRM_MODE_CONNECTED, {}};

    struct Case {
        const char* text;
        Monitor* monitor;
        int row; // -1: the monitor's first mode
        const char* name;
        uint32_t refresh;
    } cases[] = {
        {"", &p1080_50, 9, "1920x1080", 50},
        {"auto", &p1080_50, 9, "1920x1080", 50},
        {"a", &p1080_50, 9, "1920x1080", 50},
        {"", &p1080_24, 8, "1920x1080", 60},
        {"", &p4k30, 4, "3840x2160", 30},
        {"", &odd, 8, "1920x1080", 60}, // unknown name
        {"", &unplugged, 8, "1920x1080", 60},
        {"auto", &no_edid, 8, "1920x1080", 60},
        {"", &no_preferred, -1, "1280x1024", 60},
        {"1920", &p1080_50, 8, "1920x1080", 60}, // prefix: first in order
        {"1920x1080P5", &p1080_50, 9, "1920x1080", 50},
        {"3840x2160P30", &unplugged, 4, "3840x2160", 30},
        {"4096x2160P30", &p1080_50, 1, "4096x2160", 30},
        {"1280x720P60", &p1080_50, 13, "1280x720", 60},
        {"3840x2160P24", &p1080_50, 8, "1920x1080", 60}, // unknown name
        {"autox", &p1080_50, 8, "1920x1080", 60}, // not auto, not a name
    };
    // Per the cases, an empty, "auto" or "a" text takes the monitor's preferred mode when the
    // table has it and row 8 otherwise. A full name is taken even from an unplugged monitor, a
    // bare prefix takes the first matching row, and a monitor with no preferred mode gives its
    // first mode.
    for (const Case& c : cases) {
        drmModeConnector connector = c.monitor->record();
        // Preset to -2 so that a choice which never writes row fails the check.
        int row = -2;
        const drmModeModeInfo* mode = choose_mode(c.text, &connector, row);
        ASSERT_NE(mode, nullptr);
        EXPECT_EQ(row, c.row) << "'" << c.text << "'";
        EXPECT_STREQ(mode->name, c.name) << "'" << c.text << "'";
        EXPECT_EQ(mode->vrefresh, c.refresh) << "'" << c.text << "'";
        // A table row must come back as the table entry itself, not a copy.
        if (c.row >= 0) {
            EXPECT_EQ(mode, &mode_table()[c.row]);
        }
    }
}

TEST(ModeSize, SizeAndRowByNameAndRefresh)
{
    struct Case {
        const char* name;
        uint32_t refresh;
        int w, h, row;
    } cases[] = {
        {"3840x2160", 50, 3840, 2160, 3}, {"1920x1080", 60, 1920, 1080, 8}, {"1920x1080", 50, 1920, 1080, 9},
        {"1920x1080", 24, 1920, 1080, -1}, // row kept
        {"1366x768", 60, 1366, 768, -1},  {"640x480", 60, 640, 480, -1},
        {"1280x1024", 60, 1280, 1024, 11}, {"weird", 60, 1920, 1080, 8},
    };
    // A name missing from the table keeps its size with row -1, as 1920x1080 at 24 does; an
    // unparsable name gives 1920x1080 at row 8.
    for (const Case& c : cases) {
        drmModeModeInfo mode = virtual_mode(c.name, static_cast<int>(c.refresh), false);
        ModeSize size = mode_size(mode);
        EXPECT_EQ(size.width, c.w) << c.name;
        EXPECT_EQ(size.height, c.h) << c.name;
        EXPECT_EQ(size.row, c.row) << c.name << "@" << c.refresh;
    }
    // Every table row maps back to itself.
    for (int row = 0; row < kModeTableRows - 1; ++row) {
        if (row == 11) continue; // 1280x1024 is only reached by name
        EXPECT_EQ(mode_size(mode_table()[row]).row, row);
    }
}
