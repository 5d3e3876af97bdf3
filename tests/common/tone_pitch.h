#pragma once

// The pitch of a tone in played sound (16-bit stereo), measured so that a
// gap or a dropped block in what was played does not move it: the spacing
// of the left channel's rising zero crossings, averaged over the spacings
// near their median (a drop leaves one odd spacing behind).

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

// Hz, or 0 when fewer than `min_periods` periods of a tone between 200 Hz
// and 5 kHz are in `stereo`.
inline double tone_pitch(const std::string& stereo, int rate, size_t min_periods = 200)
{
    const size_t frames = stereo.size() / 4;
    std::vector<size_t> spacings;
    int16_t last = 0;
    size_t last_rise = 0;
    bool rose = false;
    for (size_t i = 0; i < frames; ++i) {
        int16_t left = 0;
        memcpy(&left, stereo.data() + 4 * i, 2);
        if (last < 0 && left >= 0) {
            const size_t spacing = i - last_rise;
            if (rose && spacing * 5000 >= size_t(rate) && spacing * 200 <= size_t(rate)) spacings.push_back(spacing);
            rose = true;
            last_rise = i;
        }
        last = left;
    }
    if (spacings.size() < min_periods) return 0;
    std::vector<size_t> sorted = spacings;
    std::nth_element(sorted.begin(), sorted.begin() + sorted.size() / 2, sorted.end());
    const double median = double(sorted[sorted.size() / 2]);
    double sum = 0;
    size_t kept = 0;
    for (size_t s : spacings) {
        if (s < median * 0.9 || s > median * 1.1) continue;
        sum += double(s);
        ++kept;
    }
    return kept >= min_periods ? rate * double(kept) / sum : 0;
}
