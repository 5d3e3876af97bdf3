#pragma once

#include <xf86drmMode.h>

#include <string>

// The box's own output modes: 16 rows, the last all zero.
constexpr int kModeTableRows = 16;
const drmModeModeInfo* mode_table();

// Row used whenever nothing else fits: 1920x1080 at 60 Hz.
constexpr int kDefaultModeRow = 8;

// The mode to set on a connector for a setting text ("", a prefix of "auto",
// or a name such as "1920x1080P50" or a prefix of one) and what the
// connector reports. Returns the chosen mode: a table row, or the
// connector's first mode when auto finds none flagged preferred. `row` is
// the table row, -1 for a connector mode.
const drmModeModeInfo* choose_mode(const std::string& text, const drmModeConnector* connector, int& row);

// Output size of a mode by its name; the table row by name and refresh, or
// -1 when the name has a size but no row at that refresh (row unchanged).
struct ModeSize {
    int width;
    int height;
    int row; // -1: leave the current row
};
ModeSize mode_size(const drmModeModeInfo& mode);
