/*
 * Computes where each source window sits on the output and, the other way round, which window a
 * screen point falls in. window_rect picks a layout from the window count, the split orientation
 * and zoom; the grid, columns and portrait helpers then place window ch in its cell. Unless
 * stretched, the frame is fitted into the cell with its aspect ratio kept by calc_coordinate and
 * centred between bars, and every edge is rounded down to an even value. window_at mirrors those
 * cells for hit-testing, using the same even-rounded boundaries.
 */
#include "rkdrm/layout.h"

#include <cmath>

namespace {

int E(int v) { return v & ~1; } // down to even
int Q(int v) { return 2 * (v / 4); } // half, down to even
int S(int v) { return 2 * (v / 6); } // a third, down to even

// The aspect-kept rectangle of the frame inside a cw x chh cell, relative to the cell's corner.
myCoordinate fit(const LayoutInput& in, int cw, int chh)
{
    myCoordinate r;
    calc_coordinate(static_cast<unsigned>(cw), static_cast<unsigned>(chh), in.frame_w, in.frame_h, &r);
    return r;
}

myCoordinate even(const myCoordinate& r) { return {E(r.x), E(r.y), E(r.width), E(r.height)}; }

// Stretch fills the screen whatever the frame's aspect; otherwise the frame is fitted and gets
// bars.
myCoordinate whole_screen(const LayoutInput& in)
{
    if (in.stretch) return {0, 0, in.width, in.height};
    return even(fit(in, in.width, in.height));
}

// Places window in.ch among in.total windows. Several cases fit the frame to the whole screen and
// then halve or third every value, which gives the fit in the smaller cell, then shift it to the
// cell's origin. Example, four windows on 1920x1080 with a 16:9 frame: the fit is {0,0,1920,1080},
// so window 3 gets {960,540,960,540}.
myCoordinate grid(const LayoutInput& in)
{
    const int W = in.width, H = in.height, ch = in.ch;
    switch (in.total) {
    case 1: return whole_screen(in);
    case 2: {
        if (in.stretch) return ch == 0 ? myCoordinate{0, 0, Q(W), H} : myCoordinate{Q(W), 0, Q(W), H};
        myCoordinate f = fit(in, W / 2, H);
        return {ch == 0 ? E(f.x) : E(f.x + W / 2), E(f.y), E(f.width), E(f.height)};
    }
    case 3: {
        // Windows past the third share the bottom cell.
        int c = ch < 2 ? ch : 2;
        if (in.stretch) {
            // The bottom window is centred: at W 1920, Q(W) is 960 and x = 2 * ((1920 - 960) / 4)
            // = 480.
            if (c == 2) return {2 * ((W - Q(W)) / 4), Q(H), Q(W), Q(H)};
            return {c == 0 ? 0 : Q(W), 0, Q(W), Q(H)};
        }
        if (c == 2) {
            // The bottom cell is the full width and half the height, so the fit centres it across
            // the whole screen.
            myCoordinate g = fit(in, W, H / 2);
            return {E(g.x), E(g.y + H / 2), E(g.width), E(g.height)};
        }
        myCoordinate f = fit(in, W, H);
        return {c == 0 ? Q(f.x) : E(W / 2 + f.x / 2), Q(f.y), Q(f.width), Q(f.height)};
    }
    case 4: {
        bool right = ch % 2 == 1, bottom = ch >= 2;
        if (in.stretch) return {right ? Q(W) : 0, bottom ? Q(H) : 0, Q(W), Q(H)};
        myCoordinate f = fit(in, W, H);
        return {right ? E(W / 2 + f.x / 2) : Q(f.x), bottom ? E(H / 2 + f.y / 2) : Q(f.y), Q(f.width), Q(f.height)};
    }
    case 5:
    case 6: {
        // Three columns by two rows, filled row by row.
        int c = ch % 3, r = ch / 3;
        if (in.stretch) return {2 * c * (W / 6), r * Q(H), 2 * (W / 6), Q(H)};
        myCoordinate g = fit(in, W / 3, H / 2);
        int s = c == 0 ? 0 : c == 1 ? W / 3 : 2 * W / 3;
        return {E(s + g.x), E(g.y + r * (H / 2)), E(g.width), E(g.height)};
    }
    default: { // 7, 8, 9
        int c = ch % 3, r = ch / 3;
        // Three by three; each stretched cell is 2 * (W / 6) wide and 2 * (H / 6) tall.
        if (in.stretch) return {2 * c * (W / 6), 2 * r * (H / 6), 2 * (W / 6), 2 * (H / 6)};
        myCoordinate f = fit(in, W, H);
        int x = c == 0 ? S(f.x) : c == 1 ? E(W / 3 + f.x / 3) : E(2 * W / 3 + f.x / 3);
        int y = r == 0 ? S(f.y) : r == 1 ? E(H / 3 + f.y / 3) : E(2 * H / 3 + f.y / 3);
        return {x, y, S(f.width), S(f.height)};
    }
    }
}

// One row of three columns for three windows, otherwise of four; windows past the last column
// share it. Stretched at W 1920 with four windows the columns start at 0, 480, 960 and 1440, each
// 480 wide.
myCoordinate columns(const LayoutInput& in)
{
    const int W = in.width, H = in.height;
    if (in.total == 3) {
        int c = in.ch < 2 ? in.ch : 2;
        if (in.stretch) return {c == 0 ? 0 : c == 1 ? 2 * (W / 6) : 2 * (W / 3), 0, 2 * (W / 6), H};
        myCoordinate g = fit(in, W / 3, H);
        int s = c == 0 ? 0 : c == 1 ? W / 3 : 2 * W / 3;
        return {E(s + g.x), E(g.y), E(g.width), E(g.height)};
    }
    int c = in.ch < 3 ? in.ch : 3;
    if (in.stretch) {
        int xs[] = {0, 2 * (W / 8), Q(W), 2 * (3 * W / 8)};
        return {xs[c], 0, 2 * (W / 8), H};
    }
    myCoordinate g = fit(in, W / 4, H);
    int ss[] = {0, W / 4, W / 2, 3 * W / 4};
    return {E(g.x + ss[c]), E(g.y), E(g.width), E(g.height)};
}

// Quadrants of the turned layout: the full-screen fit is halved to a quadrant, and the picture is
// centred vertically in its half-screen row from its halved height fh, not from the fit's y.
myCoordinate portrait(const LayoutInput& in)
{
    const int W = in.width, H = in.height;
    if (in.total == 1) return whole_screen(in);
    // Cells: mode 2 turns clockwise (window 0 right-top, 1 right-bottom, 2
    // left-top, 3 left-bottom); mode 3 the other way (0 left-bottom, 1
    // left-top, 2 right-bottom, 3 right-top).
    int c = in.ch < 3 ? in.ch : 3;
    bool mode2 = in.display_mode == DISPLAY_MODE_PORTRAIT_90;
    bool right = mode2 ? c < 2 : c >= 2;
    bool bottom = mode2 ? (c % 2 == 1) : (c % 2 == 0);
    if (in.stretch) return {right ? Q(W) : 0, bottom ? Q(H) : 0, Q(W), Q(H)};
    myCoordinate f = fit(in, W, H);
    int fh = Q(f.height);
    int x = !right ? Q(f.x) : mode2 ? E(W / 2 + f.x / 2) : 2 * (W / 4 + f.x / 4);
    int y = bottom ? 2 * (H / 4 + (H / 2 - fh) / 4) : 2 * ((H / 2 - fh) / 4);
    return {x, y, Q(f.width), fh};
}

} // namespace

// Fits srcW x srcH into the cell with its ratio kept and centres it: the cross products compare
// the two ratios without division, the side that fits spans the cell and the other side gets equal
// bars. A zero source size gives the whole cell. Example: 1440x1080 in 1920x1080 passes the test
// (1920*1080 >= 1440*1080), scale 1, pad 240, result {240,0,1440,1080}.
void calc_coordinate(unsigned cellW, unsigned cellH, unsigned srcW, unsigned srcH, myCoordinate* out)
{
    if (srcW == 0 || srcH == 0) {
        *out = {0, 0, static_cast<int32_t>(cellW), static_cast<int32_t>(cellH)};
        return;
    }
    if (cellW * srcH >= srcW * cellH) { // the cell is wider than the source
        float scale = static_cast<float>(cellH) / static_cast<float>(srcH);
        // fmaf gives cellW - scale * srcW with one rounding; the cast truncates, and the width is
        // the cell minus both pads, so the bars are equal.
        int pad = static_cast<int>(std::fmaf(-scale, static_cast<float>(srcW), static_cast<float>(cellW)) * 0.5f);
        *out = {pad, 0, static_cast<int32_t>(cellW) - 2 * pad, static_cast<int32_t>(cellH)};
    } else {
        float scale = static_cast<float>(cellW) / static_cast<float>(srcW);
        // Example: 1920x800 in 1920x1080 fails the test above (1920*800 < 1920*1080), scale 1, pad
        // 140, result {0,140,1920,800}.
        int pad = static_cast<int>(std::fmaf(-scale, static_cast<float>(srcH), static_cast<float>(cellH)) * 0.5f);
        *out = {0, pad, static_cast<int32_t>(cellW), static_cast<int32_t>(cellH) - 2 * pad};
    }
}

myCoordinate window_rect(const LayoutInput& in)
{
    // Zoom fills the screen only in the grid and column modes; in the portrait modes the normal
    // cell is used.
    if (in.zoom && in.display_mode < DISPLAY_MODE_PORTRAIT_90) return whole_screen(in);
    if (in.total <= 2 || in.total >= 5) {
        if (in.display_mode >= DISPLAY_MODE_PORTRAIT_90 && in.total == 1) return whole_screen(in);
        if (in.display_mode >= DISPLAY_MODE_PORTRAIT_90 && in.total == 2) return portrait(in);
        return grid(in); // modes 1..3 define at most four windows: larger counts use the grid
    }
    // Three or four windows: the columns mode uses columns, the portrait modes quadrants, so three
    // windows leave one quadrant empty.
    if (in.display_mode == DISPLAY_MODE_COLUMNS) return columns(in);
    if (in.display_mode >= DISPLAY_MODE_PORTRAIT_90) return portrait(in);
    return grid(in);
}

// Hit test over window_rect's cells, bars included: the index of the window at (x,y) on a WxH
// output in the given mode with n windows, or -1 where no window lies, for negative coordinates or
// for n <= 0.
int window_at(int W, int H, int mode, int n, int x, int y)
{
    if (n <= 0 || x < 0 || y < 0) return -1;
    const int w3 = E(W / 3), h2 = Q(H), w2 = Q(W), h3 = E(H / 3);
    // The column in a row of thirds: x up to w3 is the first, below 2 * w3 the second, the rest
    // the third; base is the row's first index.
    auto third = [&](int base) { return x <= w3 ? base : x < 2 * w3 ? base + 1 : base + 2; };
    switch (n) {
    case 1: return 0;
    case 2:
        if (mode <= 1) return x > w2 ? 1 : 0;
        // Portrait pairs use one half only: mode 2 the right (0 top, 1 bottom), mode 3 the left (1
        // top, 0 bottom); the other half gives -1.
        if (mode == 2) return x > w2 ? (y > h2 ? 1 : 0) : -1;
        return x <= w2 ? (y <= h2 ? 1 : 0) : -1;
    case 3:
        if (mode == 0) {
            if (y <= h2) return x > w2 ? 1 : 0;
            // The bottom window is the centred half-width band, as in grid(); x0 is 480 on a
            // 1920-wide output.
            int x0 = 2 * ((W - w2) / 4);
            return x >= x0 && x <= x0 + w2 ? 2 : -1;
        }
        if (mode == 1) return third(0);
        if (mode == 2) return x > w2 ? (y > h2 ? 1 : 0) : (y > h2 ? -1 : 2);
        return x <= w2 ? (y <= h2 ? 1 : 0) : (y > h2 ? 2 : -1);
    case 4: {
        if (mode == 0) return (y > h2 ? 2 : 0) + (x > w2 ? 1 : 0);
        if (mode == 1) {
            // Four columns E(W / 4) wide: at W 1920 the boundaries are 480, 960 and 1440.
            int q = E(W / 4);
            return x <= q ? 0 : x <= 2 * q ? 1 : x < 3 * q ? 2 : 3;
        }
        if (mode == 2) {
            int t = y > h2 ? 1 : 0;
            return x > w2 ? t : t + 2;
        }
        int t = y <= h2 ? 1 : 0;
        return x <= w2 ? t : t + 2;
    }
    case 5:
    case 6:
        // Five or more windows are hit-tested only in mode 0; any other mode gives -1.
        if (mode != 0) return -1;
        if (y <= Q(H)) return third(0);
        if (x <= w3) return 3;
        // With five windows the bottom-right cell is empty.
        if (x > 2 * w3) return n == 5 ? -1 : 5;
        return 4;
    case 7:
    case 8:
    case 9:
        if (mode != 0) return -1;
        if (y <= h3) return third(0);
        // The bottom row starts at 4 * ((H / 3) / 2), two thirds rounded to even: 720 at H 1080;
        // the middle row lies between h3 and that.
        if (y >= 4 * ((H / 3) / 2)) {
            if (x <= w3) return 6;
            if (n == 7) return -1;
            if (x < 2 * w3) return 7;
            return n == 9 ? 8 : -1;
        }
        return third(3);
    default: return -1;
    }
}
