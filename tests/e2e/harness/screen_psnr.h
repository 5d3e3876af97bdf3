#pragma once

#include <cmath>
#include <cstdint>
#include <string>

#include "drm/virtual_screen.h"

namespace e2e {

// PSNR in dB of the screen against a picture of its size (rgb24 rows, as
// ffmpeg decodes a reference); 0 when the sizes differ.
inline double psnr(const VirtualScreen& s, const std::string& rgb24)
{
    if (rgb24.size() != static_cast<size_t>(s.width) * s.height * 3 || rgb24.empty()) return 0;
    double sum = 0;
    for (uint32_t y = 0; y < s.height; ++y)
        for (uint32_t x = 0; x < s.width; ++x) {
            const uint32_t got = s.rgb(x, y);
            const size_t at = (static_cast<size_t>(y) * s.width + x) * 3;
            for (int c = 0; c < 3; ++c) {
                const double d = double((got >> (16 - 8 * c)) & 0xff) - double(static_cast<uint8_t>(rgb24[at + c]));
                sum += d * d;
            }
        }
    const double mse = sum / (static_cast<double>(rgb24.size()));
    return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

} // namespace e2e
