// Canvas objects: a pixel buffer of the caller's, filled or written with text.

#include <cstring>

#include "lvgl/lv_internal.h"

namespace {

// Decodes UTF-8; a malformed byte stands for itself (Latin-1), so no input
// is lost or read past its end.
std::vector<uint32_t> utf8_code_points(const char* text)
{
    std::vector<uint32_t> out;
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    while (*p) {
        unsigned char b = *p;
        int extra = b >= 0xf0 && b < 0xf8 ? 3 : b >= 0xe0 ? 2 : b >= 0xc0 ? 1 : 0;
        if (b >= 0xf8) extra = 0;
        // The mask keeps the lead byte's payload bits (0x1f, 0x0f or 0x07 for 1 to 3 continuation
        // bytes): 0xc3 0xa9 gives (0x03 << 6) | 0x29 = 0xe9.
        uint32_t cp = extra == 0 ? b : b & (0x3f >> extra);
        int i = 1;
        for (; i <= extra; ++i) {
            // The terminating NUL fails this test, so a sequence cut short by the end of the
            // string is never read past.
            if ((p[i] & 0xc0) != 0x80) break;
            cp = (cp << 6) | (p[i] & 0x3f);
        }
        if (i <= extra) { // cut short
            out.push_back(b);
            ++p;
            continue;
        }
        out.push_back(cp);
        p += extra + 1;
    }
    return out;
}

struct Line {
    size_t begin;
    size_t end; // one past the last code point drawn
};

// Greedy wrapping: a line breaks after its last space that still fits, or
// inside a word wider than the line.
std::vector<Line> wrap(const std::vector<uint32_t>& cps, const lv_font_t* font, lv_coord_t max_w,
                       lv_coord_t letter_space)
{
    std::vector<Line> lines;
    size_t pos = 0, n = cps.size();
    while (pos < n) {
        size_t start = pos, brk = 0, i = pos;
        long width = 0;
        bool wrapped = false;
        for (; i < n && cps[i] != '\n'; ++i) {
            long step = lv_ft_advance(font, cps[i]) + letter_space;
            // The first code point of a line and an overflowing space are always taken, so each
            // line advances even when max_w is narrower than one glyph.
            if (width + step > max_w && i > start && cps[i] != ' ') {
                wrapped = true;
                break;
            }
            width += step;
            if (cps[i] == ' ') brk = i + 1;
        }
        // With advances of 10 and max_w 30, "ab cd" breaks before c at brk 3 and trims the space
        // to {0, 2}, then gives {3, 5}.
        size_t end = i, next = i;
        if (!wrapped) {
            // A final line feed adds no empty line after it.
            next = i < n ? i + 1 : i; // past the line feed
        } else if (brk > start) {
            end = next = brk;
        }
        while (end > start && cps[end - 1] == ' ') --end;
        lines.push_back({start, end});
        pos = next;
        if (wrapped)
            while (pos < n && cps[pos] == ' ') ++pos;
    }
    return lines;
}

} // namespace

void lv_canvas_set_buffer(lv_obj_t* canvas, void* buf, lv_coord_t w, lv_coord_t h, lv_img_cf_t cf)
{
    if (!canvas || !canvas->is_canvas) return;
    canvas->buf = static_cast<uint8_t*>(buf);
    // Without a buffer, or with a size that is not positive, the canvas has zero size, so filling
    // and drawing touch no pixel.
    canvas->w = buf && w > 0 && h > 0 ? w : 0;
    canvas->h = buf && w > 0 && h > 0 ? h : 0;
    canvas->cf = cf;
    lv_obj_invalidate(canvas);
}

void lv_canvas_fill_bg(lv_obj_t* canvas, lv_color_t color, lv_opa_t opa)
{
    if (!canvas || !canvas->buf) return;
    // Unless the format is TRUE_COLOR, opa replaces the colour's alpha rather than scaling it;
    // pixels are overwritten, not blended.
    color.ch.alpha = canvas->cf == LV_IMG_CF_TRUE_COLOR ? 0xff : opa;
    size_t pixels = static_cast<size_t>(canvas->w) * canvas->h;
    for (size_t i = 0; i < pixels; ++i) std::memcpy(canvas->buf + i * 4, &color, 4);
    lv_obj_invalidate(canvas);
}

void lv_draw_label_dsc_init(lv_draw_label_dsc_t* dsc)
{
    if (!dsc) return;
    // Zeroing leaves the font null, so text draws nothing until one is set.
    std::memset(dsc, 0, sizeof(*dsc));
    dsc->color = lv_color_hex(0x000000);
    dsc->opa = LV_OPA_COVER;
}

void lv_canvas_draw_text(lv_obj_t* canvas, lv_coord_t x, lv_coord_t y, lv_coord_t max_w,
                         const lv_draw_label_dsc_t* dsc, const char* txt)
{
    if (!canvas || !canvas->buf || !dsc || !dsc->font || !txt || max_w <= 0) return;
    const lv_font_t* font = dsc->font;
    std::vector<uint32_t> cps = utf8_code_points(txt);
    // Opacity 128 on an opaque colour gives 128 here, and a fully covered pixel then blends at 255
    // * 128 / 255 = 128.
    unsigned opa = dsc->opa * dsc->color.ch.alpha / 255;
    lv_coord_t pitch = font->line_height + dsc->line_space;
    // The baseline is one ascender below y, so (x, y) is the top of the first line.
    lv_coord_t baseline = y + font->ascender;
    for (const Line& line : wrap(cps, font, max_w, dsc->letter_space)) {
        long pen = x;
        for (size_t i = line.begin; i < line.end; ++i) {
            LvGlyph g;
            // The bitmap lives only until the next call on the font, so each glyph is blended
            // completely before the next is rendered.
            if (!lv_ft_render_glyph(font, cps[i], g)) return;
            for (int row = 0; row < g.rows; ++row) {
                long cy = baseline - g.top + row;
                // Clipping is done per pixel, so x and y may lie off the canvas.
                if (cy < 0 || cy >= canvas->h) continue;
                const uint8_t* cov = g.coverage + static_cast<long>(row) * g.pitch;
                uint8_t* out = canvas->buf + static_cast<size_t>(cy) * canvas->w * 4;
                for (int col = 0; col < g.width; ++col) {
                    long cx = pen + g.left + col;
                    if (cx < 0 || cx >= canvas->w || cov[col] == 0) continue;
                    lv_blend_pixel(out + cx * 4, dsc->color, cov[col] * opa / 255);
                }
            }
            pen += g.advance + dsc->letter_space;
        }
        baseline += pitch;
    }
    lv_obj_invalidate(canvas);
}
