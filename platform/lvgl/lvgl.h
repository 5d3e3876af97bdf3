#pragma once

// The UI library as the on-screen display calls it: displays with a driver
// and one draw buffer, a screen per display, canvas objects with a pixel
// buffer of their own, text drawn into a canvas with a FreeType font, and the
// timer handler that renders a changed screen into the draw buffer and hands
// it to the driver's flush callback.
//
// Built for 32-bit colour: a pixel is the bytes blue, green, red, alpha
// (straight, not pre-multiplied alpha). Nothing here is thread-safe: the
// caller serialises every call (the box holds its UI lock).

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t lv_coord_t;
typedef uint8_t lv_opa_t;

enum { LV_OPA_TRANSP = 0, LV_OPA_COVER = 255 };

typedef union {
    struct {
        uint8_t blue;
        uint8_t green;
        uint8_t red;
        uint8_t alpha;
    } ch;
    uint32_t full; // 0xAARRGGBB
} lv_color32_t;
typedef lv_color32_t lv_color_t;

// 0xRRGGBB, opaque.
lv_color_t lv_color_hex(uint32_t rgb);

// Inclusive corners.
typedef struct {
    lv_coord_t x1;
    lv_coord_t y1;
    lv_coord_t x2;
    lv_coord_t y2;
} lv_area_t;

typedef struct _lv_font_t lv_font_t;
typedef struct _lv_obj_t lv_obj_t;
typedef struct _lv_disp_t lv_disp_t;
typedef struct _lv_disp_drv_t lv_disp_drv_t;

typedef struct {
    void* buf1;
    void* buf2;
    uint32_t size; // pixels in each buffer
} lv_disp_draw_buf_t;

struct _lv_disp_drv_t {
    lv_coord_t hor_res;
    lv_coord_t ver_res;
    lv_disp_draw_buf_t* draw_buf;
    uint32_t full_refresh : 1; // always render and flush the whole screen
    uint32_t antialiasing : 1;
    uint32_t screen_transp : 1; // the screen may be transparent (alpha kept)
    // Called with the rendered area; the callee reports lv_disp_flush_ready.
    void (*flush_cb)(lv_disp_drv_t* drv, const lv_area_t* area, lv_color_t* color_p);
    void* user_data;
    lv_disp_t* disp; // set at registration
};

void lv_init(void);

void lv_disp_draw_buf_init(lv_disp_draw_buf_t* draw_buf, void* buf1, void* buf2, uint32_t size_in_px);
void lv_disp_drv_init(lv_disp_drv_t* driver);
// Null when the driver has no flush callback, no draw buffer or no size.
lv_disp_t* lv_disp_drv_register(lv_disp_drv_t* driver);
// Removes the display with its screen and every object on it.
void lv_disp_remove(lv_disp_t* disp);
lv_disp_t* lv_disp_get_default(void);
// Opacity of the screen's background (colour white) under the objects.
void lv_disp_set_bg_opa(lv_disp_t* disp, lv_opa_t opa);
void lv_disp_flush_ready(lv_disp_drv_t* driver);
// The active screen of the default display; null without one.
lv_obj_t* lv_scr_act(void);

// Renders every changed display and flushes it. Returns the milliseconds
// until it wants to run again.
uint32_t lv_timer_handler(void);

typedef uint8_t lv_align_t;
enum { LV_ALIGN_DEFAULT = 0, LV_ALIGN_TOP_LEFT = 1 };
void lv_obj_set_align(lv_obj_t* obj, lv_align_t align);
void lv_obj_invalidate(const lv_obj_t* obj);

// Pixel formats of a canvas buffer.
typedef uint8_t lv_img_cf_t;
enum {
    LV_IMG_CF_TRUE_COLOR = 4, // 32-bit colour, drawn opaque
    LV_IMG_CF_TRUE_COLOR_ALPHA = 5, // 32-bit colour with its alpha
};

lv_obj_t* lv_canvas_create(lv_obj_t* parent);
// The canvas shows `buf` (w x h pixels, kept by the caller).
void lv_canvas_set_buffer(lv_obj_t* canvas, void* buf, lv_coord_t w, lv_coord_t h, lv_img_cf_t cf);
void lv_canvas_fill_bg(lv_obj_t* canvas, lv_color_t color, lv_opa_t opa);

typedef uint8_t lv_text_align_t;
enum { LV_TEXT_ALIGN_AUTO = 0, LV_TEXT_ALIGN_LEFT = 1 };

typedef struct {
    const lv_font_t* font;
    lv_color_t color;
    lv_opa_t opa;
    lv_coord_t line_space; // extra pixels between lines
    lv_coord_t letter_space;
    lv_text_align_t align; // lines start at the left edge
} lv_draw_label_dsc_t;

void lv_draw_label_dsc_init(lv_draw_label_dsc_t* dsc);
// Draws UTF-8 text with its top-left corner at (x, y), wrapping lines at
// spaces (inside a word when it is wider than the line) so that no line is
// wider than max_w; "\n" starts a new line. Anti-aliased glyphs are blended
// into the canvas. Nothing is drawn without a font.
void lv_canvas_draw_text(lv_obj_t* canvas, lv_coord_t x, lv_coord_t y, lv_coord_t max_w,
                         const lv_draw_label_dsc_t* dsc, const char* txt);

// FreeType fonts.
typedef enum { FT_FONT_STYLE_NORMAL = 0 } LV_FT_FONT_STYLE;

typedef struct {
    const char* name; // font file
    const void* mem; // or the font file's bytes (mem_size of them)
    size_t mem_size;
    lv_font_t* font; // set by lv_ft_font_init
    uint16_t weight; // size in pixels
    uint16_t style;
} lv_ft_info_t;

bool lv_freetype_init(uint16_t max_faces, uint16_t max_sizes, uint32_t max_bytes);
void lv_freetype_destroy(void);
// Loads the font at the size in `weight`; false (and info->font null) when
// the file cannot be read as a font or the binding is not initialised.
bool lv_ft_font_init(lv_ft_info_t* info);
void lv_ft_font_destroy(lv_font_t* font);

// Height of one line of text in pixels; 0 without a font.
lv_coord_t lv_font_get_line_height(const lv_font_t* font);

#ifdef __cplusplus
}
#endif
