/*
 * Checks the layout arithmetic. calc_coordinate fits a picture's aspect inside a cell and centres
 * it, window_rect places window ch of total for a display mode with stretch and zoom settings, and
 * window_at maps a screen point back to a window index. Rectangles are compared as
 * "(x,y,width,height)" strings so that a failure shows all four numbers.
 */
#include "rkdrm/layout.h"

#include <gtest/gtest.h>

namespace {

LayoutInput input(int W, int H, int mode, int n, int ch, bool stretch, unsigned fw, unsigned fh)
{
    // Every case but the zoomed one passes false in the seventh position.
    return {W, H, mode, n, ch, stretch, false, fw, fh};
}

std::string str(const myCoordinate& r)
{
    return "(" + std::to_string(r.x) + "," + std::to_string(r.y) + "," + std::to_string(r.width) + "," +
           std::to_string(r.height) + ")";
}

} // namespace

TEST(CalcCoordinate, FitsKeepingTheAspect)
{
    myCoordinate r;
    // Height limits this fit: width 1080 x 1280 / 1024 = 1350, centred at (1920 - 1350) / 2 = 285.
    // The 1080x1920 picture gives 607.5, which comes out as 608 at x 656.
    calc_coordinate(1920, 1080, 1280, 1024, &r);
    EXPECT_EQ(str(r), "(285,0,1350,1080)");
    calc_coordinate(1920, 1080, 1080, 1920, &r);
    EXPECT_EQ(str(r), "(656,0,608,1080)");
    calc_coordinate(640, 1080, 1920, 1080, &r); // taller cell: bands above and below
    EXPECT_EQ(str(r), "(0,360,640,360)");
}

TEST(WindowRect, Table)
{
    struct Case {
        LayoutInput in;
        const char* want;
    } cases[] = {
        {input(1920, 1080, 0, 1, 0, false, 1280, 1024), "(284,0,1350,1080)"},
        {input(1920, 1080, 0, 4, 3, false, 1280, 1024), "(1102,540,674,540)"},
        {input(1920, 1080, 0, 9, 4, false, 1280, 1024), "(734,360,450,360)"},
        {input(1920, 1080, 0, 1, 0, false, 1080, 1920), "(656,0,608,1080)"},
        {input(1366, 768, 0, 3, 2, true, 1920, 1080), "(342,384,682,384)"},
        // Portrait 90: fit size already swapped by the caller (1920x1080 turned).
        {input(1920, 1080, 2, 2, 0, false, 1080, 1920), "(1288,0,304,540)"},
        {input(1920, 1080, 2, 2, 1, false, 1080, 1920), "(1288,540,304,540)"},
        {input(1920, 1080, 3, 2, 0, true, 1080, 1920), "(0,540,960,540)"},
        {input(1920, 1080, 3, 4, 3, true, 1080, 1920), "(960,0,960,540)"},
        // Two sources: window 3 takes the rule of any window but the first.
        {input(1920, 1080, 0, 2, 3, true, 1920, 1080), "(960,0,960,1080)"},
        {input(1920, 1080, 0, 2, 1, false, 1920, 1080), "(960,270,960,540)"},
        {input(1920, 1080, 0, 6, 5, true, 1920, 1080), "(1280,540,640,540)"},
        {input(1920, 1080, 0, 9, 8, true, 1920, 1080), "(1280,720,640,360)"},
        {input(1920, 1080, 1, 3, 2, true, 1920, 1080), "(1280,0,640,1080)"},
        {input(1920, 1080, 1, 4, 1, false, 1920, 1080), "(480,404,480,270)"},
    };
    // Stretch cases fill whole grid cells. Six sources make a 3 x 2 grid of 640 x 540 cells, so
    // window 5 sits at (1280,540), and nine make 3 x 3 cells of 640 x 360.
    for (const Case& c : cases) EXPECT_EQ(str(window_rect(c.in)), c.want) << c.in.display_mode << "/" << c.in.total << "/" << c.in.ch;

    LayoutInput zoomed = input(1920, 1080, 0, 4, 2, false, 1280, 1024);
    // With zoom, window 2 of 4 takes the same rectangle as a lone window on the whole screen.
    zoomed.zoom = true;
    EXPECT_EQ(str(window_rect(zoomed)), "(284,0,1350,1080)");
}

TEST(WindowAt, HitTestFollowsTheStretchLayout)
{
    // want is the window index, or -1 where no window covers the point: no sources, a gap the
    // layout leaves, or a point off screen.
    struct Case {
        int mode, n, x, y, want;
    } cases[] = {
        {0, 0, 10, 10, -1}, {0, 1, 1900, 1000, 0}, {0, 2, 100, 10, 0},   {0, 2, 1000, 10, 1},
        {0, 3, 1000, 100, 1}, {0, 3, 100, 900, -1}, {0, 3, 960, 900, 2}, {0, 4, 1000, 600, 3},
        {0, 5, 1800, 900, -1}, {0, 5, 900, 900, 4}, {0, 6, 1800, 900, 5}, {0, 7, 1000, 900, -1},
        {0, 8, 1000, 900, 7},  {0, 9, 1800, 900, 8}, {0, 9, 1000, 500, 4}, {1, 4, 1000, 500, 2},
        {2, 2, 100, 100, -1}, {2, 2, 1000, 100, 0}, {2, 4, 100, 900, 3},   {3, 4, 100, 900, 0},
        {3, 4, 1000, 100, 3}, {0, 4, -1, 5, -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(window_at(1920, 1080, c.mode, c.n, c.x, c.y), c.want)
            << "mode " << c.mode << " n " << c.n << " at " << c.x << "," << c.y;
}
