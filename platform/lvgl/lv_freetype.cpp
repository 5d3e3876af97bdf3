// The FreeType binding: fonts loaded from a file or memory at a pixel size,
// glyphs rendered as 8-bit coverage.

#include <set>

#include "lvgl/lv_internal.h"

namespace {

// The live library handle and every font created through it, so that shutdown can release their
// faces.
struct FtState {
    FT_Library library = nullptr;
    std::set<lv_font_t*> fonts;
};

FtState& ft()
{
    static FtState s;
    return s;
}

// Rounds a 26.6 fixed-point value up to whole pixels: 1000 (15.625 px) becomes (1000 + 63) >> 6 =
// 16.
lv_coord_t from_26_6(FT_Pos value) { return static_cast<lv_coord_t>((value + 63) >> 6); }

} // namespace

// The size limits are ignored; a second call keeps the library already made.
bool lv_freetype_init(uint16_t, uint16_t, uint32_t)
{
    FtState& s = ft();
    if (s.library) return true;
    return FT_Init_FreeType(&s.library) == 0;
}

void lv_freetype_destroy(void)
{
    FtState& s = ft();
    if (!s.library) return;
    // Fonts still held by callers keep their record but lose their face.
    for (lv_font_t* font : s.fonts) {
        FT_Done_Face(font->face);
        font->face = nullptr;
    }
    // After clearing, lv_ft_font_destroy finds such a font absent from the set and only frees its
    // record.
    s.fonts.clear();
    FT_Done_FreeType(s.library);
    s.library = nullptr;
}

bool lv_ft_font_init(lv_ft_info_t* info)
{
    if (!info) return false;
    info->font = nullptr;
    FtState& s = ft();
    if (!s.library || info->weight == 0) return false;
    FT_Face face = nullptr;
    FT_Error err;
    // Memory takes precedence over a file name. FreeType reads memory faces in place, so the bytes
    // must outlive the font.
    if (info->mem)
        err = FT_New_Memory_Face(s.library, static_cast<const FT_Byte*>(info->mem),
                                 static_cast<FT_Long>(info->mem_size), 0, &face);
    else if (info->name)
        err = FT_New_Face(s.library, info->name, 0, &face);
    else
        return false;
    if (err) return false;
    // Width 0 lets the width follow the pixel height given in weight.
    if (FT_Set_Pixel_Sizes(face, 0, info->weight) != 0) {
        FT_Done_Face(face);
        return false;
    }
    auto* font = new (std::nothrow) lv_font_t;
    if (!font) {
        FT_Done_Face(face);
        return false;
    }
    font->face = face;
    font->line_height = from_26_6(face->size->metrics.height);
    font->ascender = from_26_6(face->size->metrics.ascender);
    s.fonts.insert(font);
    info->font = font;
    return true;
}

void lv_ft_font_destroy(lv_font_t* font)
{
    if (!font) return;
    FtState& s = ft();
    if (s.fonts.erase(font) && font->face) FT_Done_Face(font->face);
    delete font;
}

lv_coord_t lv_font_get_line_height(const lv_font_t* font) { return font ? font->line_height : 0; }

bool lv_ft_render_glyph(const lv_font_t* font, uint32_t code_point, LvGlyph& out)
{
    if (!font || !font->face) return false;
    FT_Face face = font->face;
    // A code point that fails to load is drawn as '?'; the glyph is refused only when that fails
    // too.
    if (FT_Load_Char(face, code_point, FT_LOAD_RENDER | FT_LOAD_TARGET_NORMAL) != 0 &&
        FT_Load_Char(face, '?', FT_LOAD_RENDER | FT_LOAD_TARGET_NORMAL) != 0)
        return false;
    const FT_GlyphSlot slot = face->glyph;
    const FT_Bitmap& bitmap = slot->bitmap;
    out = LvGlyph{};
    out.advance = static_cast<int>(from_26_6(slot->advance.x));
    // Bitmaps that are not grey, or are stored bottom-up, give only a pen step. The buffer belongs
    // to the face's glyph slot, so any later load overwrites it, including one made by
    // lv_ft_advance.
    if (bitmap.pixel_mode != FT_PIXEL_MODE_GRAY || bitmap.pitch < 0) return true; // nothing to draw
    out.coverage = bitmap.buffer;
    out.width = static_cast<int>(bitmap.width);
    out.rows = static_cast<int>(bitmap.rows);
    out.pitch = bitmap.pitch;
    out.left = slot->bitmap_left;
    out.top = slot->bitmap_top;
    return true;
}

int lv_ft_advance(const lv_font_t* font, uint32_t code_point)
{
    if (!font || !font->face) return 0;
    // Loads without rendering and has no '?' fallback, so a failed load gives a step of 0.
    if (FT_Load_Char(font->face, code_point, FT_LOAD_DEFAULT) != 0) return 0;
    return static_cast<int>(from_26_6(font->face->glyph->advance.x));
}
