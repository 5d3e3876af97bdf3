#pragma once

#include "rkdrm/display_types.h"

// The arithmetic of the split-screen layouts, without any device.

// Fits a source of srcW x srcH into a cell of cellW x cellH, keeping its
// aspect, centred. srcW and srcH must not be 0.
void calc_coordinate(unsigned cellW, unsigned cellH, unsigned srcW, unsigned srcH, myCoordinate* out);

struct LayoutInput {
    int width; // output W x H
    int height;
    int display_mode; // DISPLAY_MODE_*
    int total; // sources shown, 1..9
    int ch; // window 0..8
    bool stretch; // fill the window instead of fitting
    bool zoom; // this window shown alone
    unsigned frame_w; // frame size for the fit, already swapped for turned pictures
    unsigned frame_h;
};

// The rectangle a window's picture is drawn into.
myCoordinate window_rect(const LayoutInput& in);

// The window under an output point for `total` sources, or -1.
int window_at(int width, int height, int display_mode, int total, int x, int y);
