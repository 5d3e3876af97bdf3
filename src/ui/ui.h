#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "lvgl/lvgl.h"
#include "rkdrm/display_types.h"

// Colour argument of the drawing calls; every caller passes 255 and the
// text colour comes from the "osd_color" setting instead.
enum EOSD_TXT_COLOR { EOSD_TXT_COLOR_DEFAULT = 255 };

// The on-screen display: the information text of the home screen (addresses,
// Wi-Fi name and password, PIN, multishow role, or the version when the box
// has no address) and single status lines, rendered into a transparent canvas
// and blended over the picture plane when the UI thread runs the UI library.
// Kept in the main context's `ui`.
class CLvglUI {
public:
    CLvglUI();
    ~CLvglUI();
    CLvglUI(const CLvglUI&) = delete;
    CLvglUI& operator=(const CLvglUI&) = delete;

    // Sets the UI library up for the current output; 0, or -1 when a buffer
    // cannot be had or the display driver is refused. Takes the UI lock.
    int init();
    // Undoes init; takes the UI lock.
    void deinit();
    // Makes both buffers fully transparent.
    void clear_bg();
    // Redraws the picture (the home picture, or the logo for type 0) and over
    // it `text` alone, or the information lines when text is null.
    void draw_osd(EOSD_TXT_COLOR colour, ENUM_PICTURE_TYPE type, const char* text);

    int32_t canvas_width() const { return mW; }
    int32_t canvas_height() const { return mH; }
    int32_t font_size() const { return mFontSize; }

    // 1 when the first line shows the version because no address was found.
    std::atomic<uint32_t> mNoAddr{0};
    std::atomic<uint8_t> mInited{0};
    // The "osd_on" setting; the web's video settings change it at run time.
    std::atomic<uint8_t> mOsdOn{1};

private:
    void release(); // under the UI lock

    int32_t mW = 0;
    int32_t mH = 0;
    std::string mFontPath;
    lv_ft_info_t mFontInfo{};
    uint8_t* mDrawBuf = nullptr;
    uint8_t* mCanvasBuf = nullptr;
    lv_obj_t* mCanvas = nullptr;
    int32_t mFontSize = 0;
    int32_t mBufSize = 0;
    bool mFreetype = false;
    lv_disp_t* mDisp = nullptr;
    lv_disp_drv_t mDrv{};
    lv_disp_draw_buf_t mDrawBufDesc{};
};

// The font the display draws with; null while none is loaded.
extern lv_font_t* g_lvgl_font;

// draw_osd(colour, PIC_HOME, text) on the main context's display, if any.
void draw_info(EOSD_TXT_COLOR colour, const char* text);

// The UI library's flush callback: blends the rendered canvas over the
// picture plane.
void disp_flush(lv_disp_drv_t* drv, const lv_area_t* area, lv_color32_t* color_p);

// Milliseconds since the first call.
uint32_t custom_tick_get();
