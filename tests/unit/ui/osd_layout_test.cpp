// Where the on-screen display draws, for the outputs and display modes the
// box supports; numbers worked out by hand from the rules.
#include "ui/osd_layout.h"

#include <gtest/gtest.h>

namespace {

// Heights, and the width 1366, are rounded up to a multiple of 16: 1080 becomes 1088 and 1366
// becomes 1376. Modes 2 and 3 swap the two sides of the result. In these cases mode 1 gives the
// same as mode 0.
TEST(OsdLayout, CanvasCoversTheScreenUpTo2048PixelsAndAPartAbove)
{
    struct Case {
        int w, h, mode;
        OsdSize want;
    } cases[] = {
        {1920, 1080, 0, {1920, 1088}}, {1920, 1080, 1, {1920, 1088}}, {1280, 720, 0, {1280, 720}},
        {1366, 768, 0, {1376, 768}},   {3840, 2160, 0, {1888, 1088}}, {4096, 2160, 1, {2016, 1088}},
        {2560, 1440, 0, {1264, 1440}}, {2048, 1536, 0, {2048, 1536}},
        // Turned layouts trade the sides.
        {1920, 1080, 2, {1088, 1920}}, {1920, 1080, 3, {1088, 1920}}, {3840, 2160, 3, {1088, 1888}},
    };
    // Each failure names its output size and mode, so the failing case can be told apart.
    for (const Case& c : cases) {
        OsdSize got = osd_canvas_size(c.w, c.h, c.mode);
        EXPECT_EQ(got.width, c.want.width) << c.w << "x" << c.h << " mode " << c.mode;
        EXPECT_EQ(got.height, c.want.height) << c.w << "x" << c.h << " mode " << c.mode;
    }
}

// Width alone does not fix the size: 3840 wide gives 50 at 2160 lines, 28 at 1200 and 20 at 800.
// Only the sizes 50, 28 and 20 occur.
TEST(OsdLayout, FontSizeGrowsWithTheOutput)
{
    struct Case {
        int w, h, size;
    } cases[] = {{3840, 2160, 50}, {4096, 2160, 50}, {3840, 1200, 28}, {3840, 800, 20}, {2560, 1600, 28},
                 {1920, 1080, 28}, {1920, 800, 20},  {1280, 1024, 20}, {1366, 768, 20},  {1280, 720, 20}};
    for (const Case& c : cases) EXPECT_EQ(osd_font_size(c.w, c.h), c.size) << c.w << "x" << c.h;
}

TEST(OsdLayout, TextOriginPerModeAndOutput)
{
    struct Case {
        int w, h, mode;
        OsdPoint want;
    } cases[] = {
        {1920, 1080, 0, {32, 32}},  {1280, 720, 0, {32, 16}},   {3840, 2160, 0, {64, 32}}, {3840, 2160, 1, {64, 32}},
        {1920, 1080, 2, {32, 32}},  {3840, 2160, 2, {32, 640}}, {1920, 1080, 3, {32, 32}}, {2560, 1440, 3, {32, 32}},
        {3840, 2160, 3, {368, 200}}, {4096, 2160, 3, {368, 250}},
    };
    for (const Case& c : cases) {
        OsdSize canvas = osd_canvas_size(c.w, c.h, c.mode);
        // The canvas and font size come from the two functions tested above, so a change in either
        // also moves these expected origins.
        OsdPoint got = osd_text_origin(c.w, c.mode, canvas, osd_font_size(c.w, c.h));
        EXPECT_EQ(got.x, c.want.x) << c.w << "x" << c.h << " mode " << c.mode;
        EXPECT_EQ(got.y, c.want.y) << c.w << "x" << c.h << " mode " << c.mode;
    }
}

// The colours carry full alpha in the top byte. Empty and null count as black, as does any prefix
// of "black"; anything longer or different is white.
TEST(OsdLayout, ColourIsBlackForAnyStartOfBlackElseWhite)
{
    const uint32_t black = 0xFF000000, white = 0xFFFFFFFF;
    EXPECT_EQ(osd_text_colour(""), black);
    EXPECT_EQ(osd_text_colour(nullptr), black);
    EXPECT_EQ(osd_text_colour("bl"), black);
    EXPECT_EQ(osd_text_colour("black"), black);
    EXPECT_EQ(osd_text_colour("blackest"), white);
    EXPECT_EQ(osd_text_colour("white"), white);
    EXPECT_EQ(osd_text_colour("red"), white);
}

} // namespace
