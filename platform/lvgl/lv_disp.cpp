// Displays, their screens and objects, and the refresh that renders a
// changed screen into the driver's draw buffer and flushes it.

#include <cstdio>
#include <cstring>

#include "lvgl/lv_internal.h"
#include "log/Logging.h"

namespace {

// One record for the whole library: lv_init sets inited, which registration requires; displays are
// kept in registration order, and def is the one lv_scr_act uses.
struct LvState {
    bool inited = false;
    std::vector<lv_disp_t*> displays;
    lv_disp_t* def = nullptr;
};

LvState& state()
{
    static LvState s;
    return s;
}

// Straight-alpha "over" of a canvas onto the screen buffer at (0, 0).
void render_canvas(const _lv_obj_t& canvas, uint8_t* screen, lv_coord_t hor, lv_coord_t ver)
{
    // Only the part overlapping the screen is drawn, always from (0, 0); the object's align is not
    // consulted.
    if (!canvas.buf || canvas.w <= 0 || canvas.h <= 0) return;
    lv_coord_t w = canvas.w < hor ? canvas.w : hor;
    lv_coord_t h = canvas.h < ver ? canvas.h : ver;
    bool opaque = canvas.cf == LV_IMG_CF_TRUE_COLOR;
    for (lv_coord_t y = 0; y < h; ++y) {
        const uint8_t* s = canvas.buf + static_cast<size_t>(y) * canvas.w * 4;
        uint8_t* d = screen + static_cast<size_t>(y) * hor * 4;
        for (lv_coord_t x = 0; x < w; ++x, s += 4, d += 4) {
            lv_color_t c;
            std::memcpy(&c, s, 4);
            // A TRUE_COLOR canvas is copied at full coverage; otherwise each source pixel's alpha
            // byte is its coverage.
            lv_blend_pixel(d, c, opaque ? 255 : s[3]);
        }
    }
}

void refresh(lv_disp_t* disp)
{
    lv_disp_drv_t* drv = disp->driver;
    lv_disp_draw_buf_t* draw = drv->draw_buf;
    size_t pixels = static_cast<size_t>(drv->hor_res) * static_cast<size_t>(drv->ver_res);
    // The whole screen is rendered into buf1 at once, so 320 x 240 needs at least 76800 pixels.
    // Clearing invalid keeps a bad buffer from being retried on every tick.
    if (!draw || !draw->buf1 || draw->size < pixels) {
        LOG_ERROR.format("lvgl: the draw buffer does not hold the whole screen");
        disp->invalid = false;
        return;
    }
    auto* screen = static_cast<uint8_t*>(draw->buf1);
    if (disp->bg_opa == LV_OPA_TRANSP) {
        std::memset(screen, 0, pixels * 4);
    } else {
        // White background at its opacity.
        const uint8_t bg[4] = {0xff, 0xff, 0xff, disp->bg_opa};
        for (size_t i = 0; i < pixels; ++i) std::memcpy(screen + i * 4, bg, 4);
    }
    // Objects are drawn in creation order, so later canvases cover earlier ones.
    for (const auto& obj : disp->objects)
        if (obj->is_canvas) render_canvas(*obj, screen, drv->hor_res, drv->ver_res);
    disp->invalid = false;
    // flushing stays set until lv_disp_flush_ready, and the timer handler skips the display
    // meanwhile. The area is always the full screen, e.g. (0, 0) to (319, 239).
    disp->flushing = true;
    lv_area_t area{0, 0, drv->hor_res - 1, drv->ver_res - 1};
    drv->flush_cb(drv, &area, reinterpret_cast<lv_color_t*>(screen));
}

} // namespace

lv_color_t lv_color_hex(uint32_t rgb)
{
    lv_color_t c;
    // The alpha byte is forced to 0xff, and bits above the low 24 are dropped.
    c.full = 0xff000000u | (rgb & 0xffffffu);
    return c;
}

void lv_init(void) { state().inited = true; }

void lv_disp_invalidate(lv_disp_t* disp)
{
    if (disp) disp->invalid = true;
}

void lv_disp_draw_buf_init(lv_disp_draw_buf_t* draw_buf, void* buf1, void* buf2, uint32_t size_in_px)
{
    if (!draw_buf) return;
    draw_buf->buf1 = buf1;
    draw_buf->buf2 = buf2;
    draw_buf->size = size_in_px;
}

void lv_disp_drv_init(lv_disp_drv_t* driver)
{
    if (!driver) return;
    // Zeroing leaves flush_cb and draw_buf null, so registration fails until the caller sets both.
    std::memset(driver, 0, sizeof(*driver));
    driver->hor_res = 320;
    driver->ver_res = 240;
    driver->antialiasing = 1;
}

lv_disp_t* lv_disp_drv_register(lv_disp_drv_t* driver)
{
    LvState& s = state();
    if (!s.inited || !driver || !driver->flush_cb || !driver->draw_buf || driver->hor_res <= 0 ||
        driver->ver_res <= 0)
        return nullptr;
    auto* disp = new (std::nothrow) _lv_disp_t;
    if (!disp) return nullptr;
    disp->screen.reset(new (std::nothrow) _lv_obj_t);
    if (!disp->screen) {
        delete disp;
        return nullptr;
    }
    disp->screen->disp = disp;
    disp->driver = driver;
    // The back-pointer lets lv_disp_flush_ready find the display; the driver and its buffers stay
    // the caller's.
    driver->disp = disp;
    s.displays.push_back(disp);
    // The first display registered becomes the default.
    if (!s.def) s.def = disp;
    return disp;
}

void lv_disp_remove(lv_disp_t* disp)
{
    LvState& s = state();
    for (auto it = s.displays.begin(); it != s.displays.end(); ++it) {
        // A pointer that is not registered is ignored.
        if (*it != disp) continue;
        s.displays.erase(it);
        if (s.def == disp) s.def = s.displays.empty() ? nullptr : s.displays.front();
        // Cleared so that a late flush_ready on the driver does nothing. Deleting the display
        // frees its screen and every canvas, so pointers to them must not be used afterwards.
        if (disp->driver) disp->driver->disp = nullptr;
        delete disp;
        return;
    }
}

lv_disp_t* lv_disp_get_default(void) { return state().def; }

void lv_disp_set_bg_opa(lv_disp_t* disp, lv_opa_t opa)
{
    if (!disp) return;
    disp->bg_opa = opa;
    disp->invalid = true;
}

void lv_disp_flush_ready(lv_disp_drv_t* driver)
{
    if (driver && driver->disp) driver->disp->flushing = false;
}

lv_obj_t* lv_scr_act(void)
{
    lv_disp_t* disp = state().def;
    return disp ? disp->screen.get() : nullptr;
}

uint32_t lv_timer_handler(void)
{
    for (lv_disp_t* disp : state().displays)
        if (disp->invalid && !disp->flushing) refresh(disp);
    // A fixed 30 ms, whether or not anything was rendered.
    return 30;
}

void lv_obj_set_align(lv_obj_t* obj, lv_align_t align)
{
    if (!obj) return;
    obj->align = align;
    lv_obj_invalidate(obj);
}

void lv_obj_invalidate(const lv_obj_t* obj)
{
    // The whole display is marked changed, not an area of it.
    if (obj) lv_disp_invalidate(obj->disp);
}

lv_obj_t* lv_canvas_create(lv_obj_t* parent)
{
    if (!parent || !parent->disp) return nullptr;
    // The parent serves only to find the display, which owns the canvas until lv_disp_remove.
    std::unique_ptr<_lv_obj_t> canvas(new (std::nothrow) _lv_obj_t);
    if (!canvas) return nullptr;
    canvas->disp = parent->disp;
    canvas->is_canvas = true;
    lv_obj_t* made = canvas.get();
    parent->disp->objects.push_back(std::move(canvas));
    lv_disp_invalidate(parent->disp);
    return made;
}
