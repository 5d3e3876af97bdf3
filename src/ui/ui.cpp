/*
 * Draws the on-screen text with LVGL and blends it onto the display's picture plane. init sizes a
 * canvas from the output, allocates two 4-byte-per-pixel buffers, loads a FreeType font and
 * registers a full-refresh driver whose flush callback is disp_flush. draw_osd clears both buffers
 * and draws either the given text or the lines of build_osd_lines. disp_flush blends the result
 * onto the plane with RGA, rotating in the portrait modes. init, deinit and draw_osd hold the
 * context's lvgl_lock.
 */
#include "ui/ui.h"

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "boxroot/box_root.h"
#include "config/ini.h"
#include "log/Logging.h"
#include "main.h"
#include "rga/im2d.h"
#include "rkdrm/display.h"
#include "rkdrm/plane_lock.h"
#include "ui/osd_layout.h"
#include "ui/osd_lines.h"

lv_font_t* g_lvgl_font = nullptr;

namespace {

constexpr const char* kFontFile = "/root/font/arial.ttf";

std::shared_ptr<Display> current_display()
{
    std::shared_ptr<CMirrorCtrl> ctx = spMirrorCtrlPtr;
    return ctx ? ctx->display.load() : nullptr;
}

std::string setting_text(const char* key)
{
    char value[512] = {};
    // A missing key gives the empty default; the buffer holds at most 511 characters.
    ini_gets("mpp", key, "", value, sizeof(value), box_path(kMppIni).c_str());
    return value;
}

} // namespace

CLvglUI::CLvglUI()
{
    mOsdOn = stored_flag(box_setting::kOsdOn) ? 1 : 0;
    LOG_DEBUG << " ctor osd " << int(mOsdOn.load());
    mFontPath = box_path(kFontFile);
    // The font info keeps a pointer into mFontPath, so that string must not change while the font
    // is in use.
    mFontInfo.name = mFontPath.c_str();
    mFontInfo.style = FT_FONT_STYLE_NORMAL;
}

CLvglUI::~CLvglUI()
{
    deinit();
    LOG_DEBUG << " dtor ";
}

int CLvglUI::init()
{
    std::shared_ptr<CMirrorCtrl> ctx = spMirrorCtrlPtr;
    std::shared_ptr<Display> display = current_display();
    if (!ctx || !display) return -1;
    MutexLockGuard guard(ctx->lvgl_lock);
    release(); // a second set-up replaces the first

    int out_w = 0, out_h = 0;
    display->get_output_res(out_w, out_h);
    OsdSize canvas = osd_canvas_size(out_w, out_h, display->get_display_mode());
    mW = canvas.width;
    mH = canvas.height;
    LOG_DEBUG << " lvgl_disp_w " << mW << " lvgl_disp_h " << mH;
    if (mW <= 0 || mH <= 0) return -1;

    // At four bytes per pixel, a 1920x1080 output gives a 1920x1088 canvas and 1920 * 1088 * 4 =
    // 8,355,840 bytes for each of the two buffers.
    mBufSize = mW * mH * 4;
    mDrawBuf = static_cast<uint8_t*>(calloc(static_cast<size_t>(mBufSize), 1));
    mCanvasBuf = static_cast<uint8_t*>(calloc(static_cast<size_t>(mBufSize), 1));
    if (!mDrawBuf || !mCanvasBuf) {
        LOG_ERROR << " calloc failed ";
        release();
        return -1;
    }

    mFreetype = lv_freetype_init(256, 0, 0);
    mFontSize = osd_font_size(out_w, out_h);
    // The font size goes into the weight field, for example 28 for a 1920x1080 output. A font that
    // fails to load is only logged, and init still succeeds.
    mFontInfo.weight = static_cast<uint16_t>(mFontSize);
    if (mFreetype && lv_ft_font_init(&mFontInfo)) {
        g_lvgl_font = mFontInfo.font;
    } else {
        LOG_ERROR << " create font failed";
    }

    lv_init();
    lv_disp_draw_buf_init(&mDrawBufDesc, mDrawBuf, nullptr, static_cast<uint32_t>(mW * mH));
    lv_disp_drv_init(&mDrv);
    mDrv.hor_res = mW;
    mDrv.ver_res = mH;
    mDrv.draw_buf = &mDrawBufDesc;
    mDrv.full_refresh = 1;
    mDrv.antialiasing = 1;
    mDrv.screen_transp = 1;
    mDrv.flush_cb = disp_flush;
    // When a default display already exists, no driver is registered and mDisp stays null, so
    // release will not remove that display.
    if (lv_disp_get_default()) {
        LOG_DEBUG << " lvgl_disp already init... ";
    } else {
        mDisp = lv_disp_drv_register(&mDrv);
        if (!mDisp) {
            LOG_ERROR << " lv_disp_drv_register failed";
            release();
            return -1;
        }
    }

    lv_disp_set_bg_opa(lv_disp_get_default(), LV_OPA_TRANSP);
    mCanvas = lv_canvas_create(lv_scr_act());
    lv_canvas_set_buffer(mCanvas, mCanvasBuf, mW, mH, LV_IMG_CF_TRUE_COLOR_ALPHA);
    lv_obj_set_align(mCanvas, LV_ALIGN_TOP_LEFT);
    lv_color_t white;
    white.full = 0xFFFFFFFFu;
    lv_canvas_fill_bg(mCanvas, white, LV_OPA_TRANSP);

    mNoAddr = 0;
    mInited = 1;
    LOG_DEBUG << " init ok ";
    return 0;
}

void CLvglUI::deinit()
{
    std::shared_ptr<CMirrorCtrl> ctx = spMirrorCtrlPtr;
    // Without a context there is no lock to take, so release runs unguarded.
    if (!ctx) {
        release();
        return;
    }
    MutexLockGuard guard(ctx->lvgl_lock);
    release();
}

void CLvglUI::release()
{
    mInited = 0;
    if (mDisp) lv_disp_remove(mDisp); // with the canvas on it
    mDisp = nullptr;
    mCanvas = nullptr;
    free(mDrawBuf);
    free(mCanvasBuf);
    mDrawBuf = mCanvasBuf = nullptr;
    // The shared font pointer is cleared only if it still points at this font. The font is
    // destroyed before the FreeType library it was made with.
    if (mFontInfo.font) {
        if (g_lvgl_font == mFontInfo.font) g_lvgl_font = nullptr;
        lv_ft_font_destroy(mFontInfo.font);
        mFontInfo.font = nullptr;
    }
    if (mFreetype) lv_freetype_destroy();
    mFreetype = false;
}

void CLvglUI::clear_bg()
{
    if (mDrawBuf) memset(mDrawBuf, 0, static_cast<size_t>(mBufSize));
    if (mCanvasBuf) memset(mCanvasBuf, 0, static_cast<size_t>(mBufSize));
}

void CLvglUI::draw_osd(EOSD_TXT_COLOR, ENUM_PICTURE_TYPE type, const char* text)
{
    std::shared_ptr<CMirrorCtrl> ctx = spMirrorCtrlPtr;
    std::shared_ptr<Display> display = current_display();
    if (!ctx || !display) return;
    if (display->get_pic_type() == PIC_UPGRADING) {
        LOG_DEBUG << " >>>>>>>>>upgrading...,skip osd update ";
        return;
    }
    // This first check runs without the lock; the state is checked again once the lock is held.
    if (!mInited) {
        LOG_DEBUG << " lvgl_inited " << 0;
        return;
    }
    MutexLockGuard guard(ctx->lvgl_lock);
    if (!mInited || !mCanvas) return; // taken down meanwhile
    int out_w = 0, out_h = 0;
    display->get_output_res(out_w, out_h);
    OsdPoint at = osd_text_origin(out_w, display->get_display_mode(), {mW, mH}, mFontSize);
    LOG_DEBUG << " x " << at.x << " y " << at.y;
    clear_bg();
    lv_draw_label_dsc_t label;
    lv_draw_label_dsc_init(&label);
    // The picture becomes the logo only for PIC_LOGO and the home picture for any other type. The
    // colour argument is ignored in favour of the osd_color setting.
    display->update_picture(type != PIC_LOGO ? PIC_HOME : PIC_LOGO);
    label.color.full = osd_text_colour(setting_text("osd_color").c_str());
    label.font = g_lvgl_font;
    label.align = LV_TEXT_ALIGN_LEFT;
    // A given text is drawn alone at the origin. Only a null text draws the info lines, and only
    // while the OSD is on.
    if (text) {
        lv_canvas_draw_text(mCanvas, at.x, at.y, mW, &label, text);
        LOG_DEBUG << " " << text;
        return;
    }
    if (!mOsdOn) return;
    OsdLines lines = build_osd_lines(read_osd_inputs(*ctx));
    mNoAddr = lines.no_address;
    int32_t y = at.y;
    for (const OsdLine& line : lines.lines) {
        lv_canvas_draw_text(mCanvas, at.x, y, mW, &label, line.text.c_str());
        LOG_DEBUG << " " << line.logged;
        // Each line sits one font size below the one before: with font size 28 and an origin at y
        // 32, the lines start at 32, 60 and 88.
        y += mFontSize;
    }
}

void draw_info(EOSD_TXT_COLOR colour, const char* text)
{
    std::shared_ptr<CMirrorCtrl> ctx = spMirrorCtrlPtr;
    std::shared_ptr<CLvglUI> ui = ctx ? ctx->ui.load() : nullptr;
    if (ui) ui->draw_osd(colour, PIC_HOME, text);
}

void disp_flush(lv_disp_drv_t* drv, const lv_area_t*, lv_color32_t* color_p)
{
    std::shared_ptr<CMirrorCtrl> ctx = spMirrorCtrlPtr;
    std::shared_ptr<Display> display = current_display();
    // Every early return still reports the flush as ready, since LVGL waits for that before
    // drawing again.
    if (!ctx || !display || display->mResChanging) {
        lv_disp_flush_ready(drv);
        return;
    }
    PlaneLock lock;
    sp_plane* plane = display->get_pic_plane();
    if (!plane || !plane->bo || !plane->bo->map_addr) {
        lv_disp_flush_ready(drv);
        return;
    }
    const sp_bo* target = plane->bo;
    int mode = display->get_display_mode();
    bool turned = mode == DISPLAY_MODE_PORTRAIT_90 || mode == DISPLAY_MODE_PORTRAIT_270;
    int cw = drv->hor_res, ch = drv->ver_res;
    // The canvas is rounded up to 16 lines; only what lies on the picture
    // plane's buffer is blended.
    int w = turned ? ch : cw, h = turned ? cw : ch;
    // The area is clamped to the target, so a 1920x1088 canvas on a 1920x1080 plane buffer blends
    // 1920x1080.
    if (w > static_cast<int>(target->width)) w = static_cast<int>(target->width);
    if (h > static_cast<int>(target->height)) h = static_cast<int>(target->height);
    rga_buffer_t src = wrapbuffer_virtualaddr(color_p, cw, ch, RK_FORMAT_RGBA_8888, cw, ch);
    src.global_alpha = 255;
    rga_buffer_t dst = wrapbuffer_fd(target->dma_fd, w, h, RK_FORMAT_RGBA_8888, static_cast<int>(target->pitch / 4),
                                     static_cast<int>(target->height));
    rga_buffer_t none{};
    int usage = IM_ALPHA_BLEND_SRC_OVER;
    if (mode == DISPLAY_MODE_PORTRAIT_90) usage |= IM_HAL_TRANSFORM_ROT_90;
    if (mode == DISPLAY_MODE_PORTRAIT_270) usage |= IM_HAL_TRANSFORM_ROT_270;
    if (imblend_t(src, none, dst, usage, 1) != IM_STATUS_SUCCESS) LOG_ERROR << " imblend fail ";
    lv_disp_flush_ready(drv);
}

uint32_t custom_tick_get()
{
    // A steady clock: a wall-clock step (time set over the network) must not
    // stall the UI library's timers.
    static const auto first = std::chrono::steady_clock::now();
    // Milliseconds since the first call, which itself returns 0; the 32-bit result wraps after
    // about 49.7 days.
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - first);
    return static_cast<uint32_t>(ms.count());
}
