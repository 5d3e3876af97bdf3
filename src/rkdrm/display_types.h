#pragma once

#include <cstdint>

// A rectangle of the output: windows and the cursor's border.
struct myCoordinate {
    int32_t x;
    int32_t y;
    int32_t width;
    int32_t height;
};

// Raise (any non-zero value) or lower a plane.
enum ENUM_PIC_MODE { EDISPLAY_PIC_OFF = 0, EDISPLAY_PIC_ON = 1 };

// With the picture plane raised: 1 redraws the home text first.
enum ENUM_PIC_HOME_UPDATE { EDISPLAY_HOME_KEEP = 0, EDISPLAY_HOME_UPDATE = 1 };

enum ENUM_PICTURE_TYPE {
    PIC_LOGO = 0,
    PIC_HOME = 1,
    PIC_UPGRADING = 2,
    PIC_UPGRADED = 3,
    PIC_BLACK = 4,
    PIC_CURSOR = 5,
    PIC_NONE = 6,
};

// Split-layout orientations.
enum {
    DISPLAY_MODE_GRID = 0, // landscape grid
    DISPLAY_MODE_COLUMNS = 1, // one row of columns
    DISPLAY_MODE_PORTRAIT_90 = 2, // video turned 90 degrees
    DISPLAY_MODE_PORTRAIT_270 = 3, // video turned 270 degrees
};
