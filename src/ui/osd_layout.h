#pragma once

// Where the on-screen display draws, from the output size and the display
// mode: the canvas size, the font size (also the line pitch) and the origin
// of the text. Modes 2 and 3 show the screen turned by 90 and 270 degrees,
// so the canvas trades width and height.

#include <cstdint>

struct OsdSize {
    int32_t width;
    int32_t height;
};

struct OsdPoint {
    int32_t x;
    int32_t y;
};

OsdSize osd_canvas_size(int32_t out_w, int32_t out_h, int32_t display_mode);
int32_t osd_font_size(int32_t out_w, int32_t out_h);
OsdPoint osd_text_origin(int32_t out_w, int32_t display_mode, OsdSize canvas, int32_t font_size);

// Text colour from the "osd_color" setting: black (0xFF000000) when the value
// is a start of "black", the empty value included; white (0xFFFFFFFF) else.
uint32_t osd_text_colour(const char* setting);
