#pragma once

#include <cstdint>

#include "drm/virtual_screen.h"

namespace e2e {

// The factory home picture is light along its top (the start-up logo and a
// sender's picture are not).
inline bool home_picture_shown(const VirtualScreen& s)
{
    if (s.width < 1920 || s.height < 1080) return false;
    for (uint32_t x : {1000u, 1500u, 1900u}) {
        uint32_t c = s.rgb(x, 20);
        if (((c >> 16) & 0xff) < 180 || ((c >> 8) & 0xff) < 180 || (c & 0xff) < 180) return false;
    }
    return true;
}

} // namespace e2e
