/*
 * Pure functions with no state that turn the output size and display mode into the OSD canvas
 * size, font size, text origin and colour. The canvas size they give feeds the origin.
 */
#include "ui/osd_layout.h"

#include <cstring>

namespace {

// Rounds up to a multiple of 16: 1080 becomes 1088, while 1920 stays as it is.
int32_t up16(int32_t v) { return (v + 15) & ~15; }

// One side of the canvas: the whole side up to 2048 pixels, else a part.
int32_t canvas_width_side(int32_t w) { return up16(w <= 2048 ? w : w * 49 / 100); }
int32_t canvas_height_side(int32_t h) { return up16(h <= 2048 ? h : h / 2); }

} // namespace

// A 3840x2160 output in mode 0 gives 3840*49/100 = 1881, rounded to 1888 wide, and 2160/2 = 1080,
// rounded to 1088 high. Modes 2 and 3 swap the two.
OsdSize osd_canvas_size(int32_t out_w, int32_t out_h, int32_t display_mode)
{
    if (display_mode == 2 || display_mode == 3) return {canvas_height_side(out_h), canvas_width_side(out_w)};
    return {canvas_width_side(out_w), canvas_height_side(out_h)};
}

int32_t osd_font_size(int32_t out_w, int32_t out_h)
{
    if (out_w > 2560 && out_h > 1600) return 50;
    if (out_w > 2560 && out_h > 800) return 28;
    if (out_w > 1280 && out_w <= 2560 && out_h > 800) return 28;
    return 20;
}

OsdPoint osd_text_origin(int32_t out_w, int32_t display_mode, OsdSize canvas, int32_t font_size)
{
    switch (display_mode) {
    case 2: return {32, out_w <= 1920 ? 32 : up16(canvas.height / 3)};
    case 3:
        if (out_w == 3840) return {up16(canvas.width / 3), 4 * font_size};
        if (out_w == 4096) return {up16(canvas.width / 3), 5 * font_size};
        return {32, 32};
    default: return {up16(canvas.width / (out_w <= 2560 ? 64 : 32)), up16(canvas.height / 64)};
    }
}

uint32_t osd_text_colour(const char* setting)
{
    size_t len = setting ? strlen(setting) : 0;
    // "bl", "black" and an empty or null setting give black, while "white" or "blacks" give white.
    bool black = len <= 5 && (len == 0 || strncmp(setting, "black", len) == 0);
    return black ? 0xFF000000u : 0xFFFFFFFFu;
}
