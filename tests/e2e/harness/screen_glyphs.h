#pragma once

// The glyphs of one line of on-screen text, cut apart at the columns that
// hold no text pixel, and compared pixel for pixel. The UI library's
// stand-in draws every glyph at whole pixels, so one character on one
// background is the same pixels wherever it is drawn: a glyph is known by a
// copy of it seen elsewhere on the screen, with no reading of text.

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <vector>

#include "drm/virtual_screen.h"

namespace e2e {

struct Glyph {
    uint32_t width = 0, height = 0;
    // How far each pixel is from the background, summed over its three
    // colours; row by row.
    std::vector<int> ink;

    int at(uint32_t x, uint32_t y) const { return x < width ? ink[y * width + x] : 0; }
};

// How far one colour (shift 16 red, 8 green, 0 blue) of a pixel is from
// the background's (both 0xRRGGBB).
inline int colour_gap(uint32_t rgb, uint32_t background, int shift)
{
    return std::abs(static_cast<int>((rgb >> shift) & 0xff) - static_cast<int>((background >> shift) & 0xff));
}

// How far a pixel is from the background, summed over its three colours.
inline int ink_of(uint32_t rgb, uint32_t background)
{
    return colour_gap(rgb, background, 16) + colour_gap(rgb, background, 8) + colour_gap(rgb, background, 0);
}

// The glyphs of the text in rows [top, top + height), left to right. A
// column holds text when one of its pixels is more than 24 from the
// background in a colour; the faint edges of anti-aliasing do not join two
// glyphs.
inline std::vector<Glyph> line_glyphs(const VirtualScreen& s, uint32_t top, uint32_t height, uint32_t background)
{
    std::vector<Glyph> glyphs;
    if (top + height > s.height) return glyphs;
    auto text_column = [&](uint32_t x) {
        for (uint32_t y = top; y < top + height; ++y)
            for (int shift : {16, 8, 0})
                if (colour_gap(s.rgb(x, y), background, shift) > 24) return true;
        return false;
    };
    for (uint32_t x = 0; x < s.width;) {
        if (!text_column(x)) {
            ++x;
            continue;
        }
        uint32_t end = x;
        while (end < s.width && text_column(end)) ++end;
        Glyph g;
        g.width = end - x;
        g.height = height;
        for (uint32_t y = top; y < top + height; ++y)
            for (uint32_t gx = x; gx < end; ++gx) g.ink.push_back(ink_of(s.rgb(gx, y), background));
        glyphs.push_back(std::move(g));
        x = end;
    }
    return glyphs;
}

// How unlike two glyphs of one height are: the differences of their pixels,
// both aligned on their left column, the narrower one taken as background
// beyond its width.
inline long glyph_distance(const Glyph& a, const Glyph& b)
{
    if (a.height != b.height) return std::numeric_limits<long>::max();
    long sum = 0;
    const uint32_t width = a.width > b.width ? a.width : b.width;
    for (uint32_t y = 0; y < a.height; ++y)
        for (uint32_t x = 0; x < width; ++x) sum += std::abs(a.at(x, y) - b.at(x, y));
    return sum;
}

// All the ink of a glyph: the scale of a distance between two glyphs.
inline long glyph_ink(const Glyph& g)
{
    long sum = 0;
    for (int v : g.ink) sum += v;
    return sum;
}

} // namespace e2e
