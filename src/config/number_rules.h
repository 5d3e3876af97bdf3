#pragma once

// What a numeric setting may hold: a web save refuses a number its rule
// does not allow, and a stored one the rule does not allow (one too long
// for its type among them) reads as the number the box runs it as
// (box_settings.h), at start and on the web page alike.

#include <cstdint>

// A range, or a list of values when value_count is set.
struct NumberRule {
    int32_t low, high;
    int32_t values[2];
    int value_count;

    bool allows(long long number) const
    {
        if (value_count == 0) return number >= low && number <= high;
        for (int i = 0; i < value_count; ++i)
            if (number == values[i]) return true;
        return false;
    }
};

inline constexpr NumberRule kVolumeRule{0, 100, {}, 0};
inline constexpr NumberRule kSampleRateRule{0, 0, {44100, 48000}, 2};
inline constexpr NumberRule kScreenModeRule{0, 7, {}, 0}; // 0-4 the grids, 5-7 a row and the two portraits
inline constexpr NumberRule kMiracastTypeRule{0, 0, {1, 2}, 2}; // one sink, or a group of its own
inline constexpr NumberRule kCameraTypeRule{0, 1, {}, 0}; // HDMI sharing off or on
inline constexpr NumberRule kAnyInt32Rule{INT32_MIN, INT32_MAX, {}, 0};
