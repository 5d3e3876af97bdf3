#pragma once

// Pictures of one colour for a box's USB disk, made by ffmpeg, and the
// centre of the box's screen compared with such a colour.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "box_harness.h"
#include "common/program.h"
#include "common/temp_dir.h"
#include "drm/virtual_screen.h"

namespace e2e {

// Whether two 0xRRGGBB colours are within 40 of each other in each channel.
inline bool near(uint32_t got, uint32_t want)
{
    for (int shift : {16, 8, 0}) {
        int d = static_cast<int>((got >> shift) & 0xff) - static_cast<int>((want >> shift) & 0xff);
        if (d < -40 || d > 40) return false;
    }
    return true;
}

// A 64x48 picture of one colour, in the format of `name`'s extension.
inline std::string flat_picture(const TempDir& dir, const std::string& name, uint32_t rgb)
{
    char colour[16];
    snprintf(colour, sizeof colour, "0x%06x", rgb);
    const std::string out = dir.path(name);
    ProgramRun made = run_program({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                                   std::string("color=c=") + colour + ":s=64x48", "-frames:v", "1", "-y", out});
    EXPECT_EQ(made.status, 0) << made.err;
    return TempDir::read_file(out);
}

// The centre of the box's screen is near `rgb`.
inline bool screen_shows(const TestRoot& root, uint32_t rgb)
{
    VirtualScreen header;
    std::vector<uint32_t> centre;
    return read_virtual_screen_points(root.path("/tmp/vdrm/screen"), {{960, 540}}, centre, header) == 0 &&
           near(centre[0], rgb);
}

} // namespace e2e
