#pragma once

// Shared inside the UI library stand-in: objects, displays, fonts and the one
// pixel blend every drawing step uses.

#include <ft2build.h>
#include FT_FREETYPE_H

#include <memory>
#include <vector>

#include "lvgl/lvgl.h"

struct _lv_obj_t {
    lv_disp_t* disp = nullptr;
    bool is_canvas = false;
    lv_align_t align = LV_ALIGN_DEFAULT;
    // Canvas only.
    uint8_t* buf = nullptr;
    lv_coord_t w = 0;
    lv_coord_t h = 0;
    lv_img_cf_t cf = LV_IMG_CF_TRUE_COLOR_ALPHA;
};

struct _lv_disp_t {
    lv_disp_drv_t* driver = nullptr;
    std::unique_ptr<_lv_obj_t> screen;
    std::vector<std::unique_ptr<_lv_obj_t>> objects; // children of the screen, bottom first
    lv_opa_t bg_opa = LV_OPA_COVER;
    bool invalid = true;
    bool flushing = false;
};

struct _lv_font_t {
    FT_Face face = nullptr; // null once the binding was shut down under it
    lv_coord_t line_height = 0;
    lv_coord_t ascender = 0;
};

// Blends colour c with coverage `alpha` (0-255) over the straight-alpha
// pixel d (bytes blue, green, red, alpha).
inline void lv_blend_pixel(uint8_t* d, lv_color_t c, unsigned alpha)
{
    if (alpha == 0) return;
    if (alpha >= 255 || d[3] == 0) {
        d[0] = c.ch.blue;
        d[1] = c.ch.green;
        d[2] = c.ch.red;
        d[3] = static_cast<uint8_t>(alpha > 255 ? 255 : alpha);
        return;
    }
    // What shows of the old pixel, on a 0..255*255 scale.
    unsigned under = d[3] * (255 - alpha);
    unsigned out = alpha * 255 + under;
    const uint8_t src[3] = {c.ch.blue, c.ch.green, c.ch.red};
    for (int k = 0; k < 3; ++k) d[k] = static_cast<uint8_t>((src[k] * alpha * 255 + d[k] * under + out / 2) / out);
    d[3] = static_cast<uint8_t>((out + 127) / 255);
}

// The display an object lives on is told to render again.
void lv_disp_invalidate(lv_disp_t* disp);

// One glyph rendered with anti-aliasing: 8-bit coverage rows.
struct LvGlyph {
    const uint8_t* coverage = nullptr;
    int width = 0;
    int rows = 0;
    int pitch = 0;
    int left = 0; // from the pen to the bitmap's left edge
    int top = 0; // from the baseline up to the bitmap's top row
    int advance = 0; // pen step in pixels
};

// Renders a code point; the bitmap stays valid until the next call on the
// font. False when the font has no face.
bool lv_ft_render_glyph(const lv_font_t* font, uint32_t code_point, LvGlyph& out);
// Pen step of a code point in pixels (0 when unknown).
int lv_ft_advance(const lv_font_t* font, uint32_t code_point);
