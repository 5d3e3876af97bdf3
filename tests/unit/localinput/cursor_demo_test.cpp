// The cursor demonstration on the virtual display: a 64 x 48 screen with a
// 16 x 16 cursor, so the cursor's corner can go from 0 to 48 across and 0 to
// 32 down. Starting in the middle and stepping down-right, the walk must
// reach the right edge, turn and reach the left one, never leave the screen,
// and blink; what it last did is what the screen shows.
#include "localinput/cursor_demo.h"

#include <drm_fourcc.h>
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "common/temp_dir.h"
#include "common/wait_until.h"
#include "drm/virtual_connector.h"
#include "drm/virtual_kms.h"
#include "drm/virtual_screen.h"

namespace {

constexpr uint32_t kScreenW = 64, kScreenH = 48, kCursor = 16;
// Plain RGB values; buffers are filled with 0xff in the alpha byte, and the screen's rgb() is
// compared with these values without it.
constexpr uint32_t kBackground = 0x000080, kCursorColour = 0x00ff00;

class CursorDemo : public ::testing::Test {
protected:
    void SetUp() override
    {
        // BOX_ROOT must point at the temporary root before the connector files are written under
        // it and the device is opened.
        setenv("BOX_ROOT", root_.path().c_str(), 1);
        const std::string connector = root_.path() + "/sys/class/drm/card0-HDMI-A-1";
        std::filesystem::create_directories(connector);
        std::ofstream(connector + "/status") << "connected\n";
        std::ofstream(connector + "/modes") << "1920x1080 60 preferred\n";
        VirtualKms::power_cycle();
        owner_ = VirtualKms::open();
        ASSERT_TRUE(owner_);
        // A non-owning view of the device that owner_ holds; it must not be used after owner_ is
        // reset in TearDown.
        dev_ = VirtualKms::from_fd(owner_->fd());
        ASSERT_NE(dev_, nullptr);
        dev_->set_refresh_interval_ms(0); // composed only when the test asks

        uint32_t fb = 0;
        uint32_t* primary = buffer(kScreenW, kScreenH, 0xff000000 | kBackground, &primary_handle_);
        ASSERT_NE(primary, nullptr);
        // Pitch is 64 × 4 = 256 bytes; buffer() only returns a mapping whose pitch is exactly w ×
        // 4.
        uint32_t handles[4] = {primary_handle_}, pitches[4] = {kScreenW * 4}, offsets[4] = {};
        ASSERT_EQ(dev_->add_fb2(kScreenW, kScreenH, DRM_FORMAT_XRGB8888, handles, pitches, offsets, fb, 0), 0);
        // The 640x360 mode is used only as a template: its visible size is overwritten to 64 x 48,
        // so the scanout matches the primary buffer.
        drmModeModeInfo mode = virtual_mode("640x360", 60, false);
        mode.hdisplay = kScreenW;
        mode.vdisplay = kScreenH;
        uint32_t conn = VirtualKms::kHdmiConnectorId;
        ASSERT_EQ(dev_->set_crtc(VirtualKms::kCrtcId, fb, 0, 0, &conn, 1, &mode), 0);
        // The cursor buffer is not attached here; its handle goes to cursor_init in the test.
        ASSERT_NE(buffer(kCursor, kCursor, 0xff000000 | kCursorColour, &cursor_handle_), nullptr);
    }
    void TearDown() override
    {
        // The walk is stopped first, so it ends before the buffers are unmapped and the device is
        // closed.
        cursor_stop();
        for (auto& [map, size] : maps_) munmap(map, size);
        owner_.reset();
        unsetenv("BOX_ROOT");
    }
    // A dumb buffer of one colour, mapped.
    uint32_t* buffer(uint32_t w, uint32_t h, uint32_t argb, uint32_t* handle)
    {
        uint32_t pitch = 0;
        uint64_t size = 0;
        // A padded pitch is refused because the fill below writes w × h contiguous pixels.
        if (dev_->create_dumb(w, h, 32, 0, *handle, pitch, size) != 0 || pitch != w * 4) return nullptr;
        auto* map = static_cast<uint32_t*>(dev_->map_dumb(*handle, size));
        if (!map) return nullptr;
        // Kept so TearDown can unmap every buffer.
        maps_.emplace_back(map, size);
        for (uint32_t i = 0; i < w * h; ++i) map[i] = argb;
        return map;
    }
    VirtualScreen screen()
    {
        // The refresh interval is 0, so the screen is only composed when asked for here.
        dev_->compose_now();
        VirtualScreen s;
        EXPECT_EQ(read_virtual_screen(virtual_screen_path(), s), 0);
        return s;
    }

    TempDir root_;
    std::unique_ptr<KmsDevice> owner_;
    VirtualKms* dev_ = nullptr;
    uint32_t primary_handle_ = 0, cursor_handle_ = 0;
    std::vector<std::pair<void*, size_t>> maps_;
};

TEST_F(CursorDemo, WalksBouncingOffTheEdgesAndBlinks)
{
    const int efd = eventfd(0, EFD_CLOEXEC);
    // An eventfd is not a display device, so init fails. The start that follows is then refused
    // for lack of a display.
    EXPECT_EQ(cursor_init(efd, cursor_handle_, VirtualKms::kCrtcId, kScreenW, kScreenH, kCursor, kCursor), -1);
    close(efd);
    EXPECT_EQ(cursor_start(), -1) << "started without a display";

    ASSERT_EQ(cursor_init(dev_->fd(), cursor_handle_, VirtualKms::kCrtcId, kScreenW, kScreenH, kCursor, kCursor), 0);
    int x = -1, y = -1;
    bool shown = true;
    cursor_demo_state(&x, &y, &shown);
    // Before the walk starts, the corner sits at half the screen size, 64/2 = 32 and 48/2 = 24,
    // and the cursor is hidden.
    EXPECT_EQ(x, 32);
    EXPECT_EQ(y, 24);
    EXPECT_FALSE(shown);

    ASSERT_EQ(cursor_start(), 0);
    EXPECT_EQ(cursor_start(), -1) << "a second walk";
    bool right_edge = false, left_edge_after = false, seen_shown = false, seen_hidden_after = false;
    int min_x = x, max_x = x, min_y = y, max_y = y;
    // Polls for up to two minutes, keeping the range of positions. It ends once x has reached 48
    // and later 0, and the cursor has been seen shown and then hidden.
    EXPECT_TRUE(wait_until(
        [&] {
            cursor_demo_state(&x, &y, &shown);
            min_x = std::min(min_x, x), max_x = std::max(max_x, x);
            min_y = std::min(min_y, y), max_y = std::max(max_y, y);
            if (x == 48) right_edge = true;
            if (right_edge && x == 0) left_edge_after = true;
            if (shown) seen_shown = true;
            if (seen_shown && !shown) seen_hidden_after = true;
            return left_edge_after && seen_hidden_after;
        },
        std::chrono::seconds(120)))
        << "right edge " << right_edge << ", left edge after it " << left_edge_after << ", shown " << seen_shown
        << ", hidden after " << seen_hidden_after;
    EXPECT_GE(min_x, 0);
    EXPECT_LE(max_x, 48);
    EXPECT_GE(min_y, 0);
    EXPECT_LE(max_y, 32);
    // y went both above and below its start of 24, so the walk moved down as well as up.
    EXPECT_LT(min_y, 24);
    EXPECT_GT(max_y, 24);

    // Stopped while shown, the screen holds the cursor where the walk left it.
    for (;;) {
        ASSERT_TRUE(wait_until([&] { return cursor_demo_state(nullptr, nullptr, &shown), shown; },
                               std::chrono::seconds(60)));
        cursor_stop();
        cursor_demo_state(&x, &y, &shown);
        if (shown) break;
        ASSERT_EQ(cursor_start(), 0);
    }
    VirtualScreen s = screen();
    ASSERT_EQ(s.width, kScreenW);
    // The two opposite corners of the 16 x 16 square both show the cursor colour.
    EXPECT_EQ(s.rgb(x, y), kCursorColour) << x << "," << y;
    EXPECT_EQ(s.rgb(x + kCursor - 1, y + kCursor - 1), kCursorColour) << x << "," << y;
    // Beside the cursor: past its far edge, or before its near one at the screen's far edge.
    const int beside_x = x + int(kCursor) < int(kScreenW) ? x + int(kCursor) : x - 1;
    // E.g. y = 32: 32 + 16 = 48 is not below 48, so row 31, just above the cursor, is checked.
    const int beside_y = y + int(kCursor) < int(kScreenH) ? y + int(kCursor) : y - 1;
    EXPECT_EQ(s.rgb(beside_x, y), kBackground) << x << "," << y;
    EXPECT_EQ(s.rgb(x, beside_y), kBackground) << x << "," << y;
    // Stopped, it moves no more.
    int later_x = -1, later_y = -1;
    // Read again after stopping: the position has to match the one taken at the stop.
    cursor_demo_state(&later_x, &later_y, &shown);
    EXPECT_EQ(later_x, x);
    EXPECT_EQ(later_y, y);
}

} // namespace
