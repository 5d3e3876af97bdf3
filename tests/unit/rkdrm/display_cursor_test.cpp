#include "display_fixture.h"

namespace {

// Paints the cursor image: an opaque square with a transparent right half.
void paint_cursor(Display& d, uint32_t argb)
{
    bo* image = d.get_cursor_bo();
    ASSERT_NE(image, nullptr);
    for (uint64_t y = 0; y < 32; ++y)
        for (uint64_t x = 0; x < 32; ++x) {
            uint32_t px = x < 16 ? argb : 0;
            std::memcpy(static_cast<uint8_t*>(image->ptr) + y * image->pitch + x * 4, &px, 4);
        }
}

} // namespace

using Cursor = DisplayFixture;

TEST_F(Cursor, DrawnAtItsPositionConfinedToItsWindowAndHidden)
{
    Display& d = make_display();
    d.drm_show_picture(EDISPLAY_PIC_OFF, EDISPLAY_HOME_KEEP);
    ctx_->media_num = 2;
    display_hooks().source_map_size = [] { return 2; };
    paint_cursor(d, 0xffff00ff);
    int x = 0, y = 0;
    d.get_cursor_position(x, y);
    EXPECT_EQ(x, 960);
    EXPECT_EQ(y, 540);
    EXPECT_FALSE(d.cursor_is_on());

    EXPECT_EQ(d.mCursorOn, 0);
    EXPECT_EQ(d.drm_show_cursor(EDISPLAY_PIC_ON), 0);
    EXPECT_TRUE(d.cursor_is_on());
    EXPECT_EQ(d.mCursorOn, 1); // what input handling reads before it hides the cursor
    EXPECT_EQ(d.cursor_move(10, -20), 0);
    d.get_cursor_position(x, y);
    EXPECT_EQ(x, 970);
    EXPECT_EQ(y, 520);
    VirtualScreen s = screen();
    EXPECT_EQ(s.rgb(975, 525), 0xff00ffu);
    EXPECT_EQ(s.rgb(1001, 525), 0u); // transparent half of the image
    EXPECT_EQ(s.rgb(965, 525), 0u);

    // Default border: the whole output; the right edge is inclusive.
    d.cursor_move(5000, 5000);
    d.get_cursor_position(x, y);
    EXPECT_EQ(x, 1920);
    EXPECT_EQ(y, 1080);
    d.cursor_move(-5000, -5000);
    d.get_cursor_position(x, y);
    EXPECT_EQ(x, 0);
    EXPECT_EQ(y, 0);
    // A mouse may report any 32-bit step: the largest stop at the edges too.
    d.cursor_move(960, 540);
    d.cursor_move(INT_MAX, INT_MAX);
    d.get_cursor_position(x, y);
    EXPECT_EQ(x, 1920);
    EXPECT_EQ(y, 1080);
    d.cursor_move(INT_MIN, INT_MIN);
    d.get_cursor_position(x, y);
    EXPECT_EQ(x, 0);
    EXPECT_EQ(y, 0);

    // Confined to one window's cell.
    d.set_cursor_border({961, 1, 958, 1078});
    d.cursor_move(2000, 300);
    d.cursor_move(-100, 0);
    d.get_cursor_position(x, y);
    EXPECT_EQ(x, 1919 - 100);
    EXPECT_EQ(y, 300);
    d.cursor_move(-5000, -5000);
    d.get_cursor_position(x, y);
    EXPECT_EQ(x, 961);
    EXPECT_EQ(y, 1);
    EXPECT_EQ(screen().rgb(965, 5), 0xff00ffu);
    d.set_cursor_border_default();
    d.cursor_move(-5000, 0);
    d.get_cursor_position(x, y);
    EXPECT_EQ(x, 0);

    EXPECT_EQ(d.drm_show_cursor(EDISPLAY_PIC_OFF), 0);
    EXPECT_FALSE(d.cursor_is_on());
    EXPECT_EQ(d.mCursorOn, 0);
    EXPECT_EQ(screen().rgb(5, 5), 0u);

    // One source from one sender draws its own pointer: a show request hides ours.
    d.drm_show_cursor(EDISPLAY_PIC_ON);
    ctx_->media_num = 1;
    display_hooks().source_map_size = [] { return 1; };
    EXPECT_EQ(d.drm_show_cursor(EDISPLAY_PIC_ON), 0);
    EXPECT_FALSE(d.cursor_is_on());
    EXPECT_EQ(d.mCursorOn, 0);
}

TEST_F(Cursor, SizeFollowsTheOutput)
{
    struct Case {
        const char* mode;
        uint64_t size;
    } cases[] = {{"3840x2160P30", 48}, {"1920x1080P60", 32}, {"1920x1200P60", 32}, {"1280x800P60", 16},
                 {"1280x720P60", 16}};
    Display& d = make_display();
    for (const Case& c : cases) {
        ASSERT_EQ(d.do_res_change(false, c.mode), 0);
        ASSERT_NE(d.get_cursor_bo(), nullptr);
        EXPECT_EQ(d.get_cursor_bo()->size, c.size * ((c.size * 4 + 63) / 64 * 64)) << c.mode; // size rows of pitch
    }
}
