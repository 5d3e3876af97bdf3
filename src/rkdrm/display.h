#pragma once

#include <xf86drmMode.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "drm/kms_device.h"
#include "rkdrm/display_types.h"
#include "rkdrm/drm_buffers.h"
#include "rkdrm/drm_frame.h"
#include "rkdrm/picture_decode.h"
#include "rkdrm/sp_dev.h"

struct CConnInfo;

// The one owner of the HDMI output: opens the display device, chooses and
// sets the output mode, makes the display buffers the split-screen
// composition writes into, assigns the video, picture and cursor planes,
// composes sources into their windows, draws the cursor and writes the
// screen back. Made by the display thread and kept in the main context.
//
// A mode change replaces the device, its planes and its buffers holding both
// the main context's layout lock and its plane lock (osd_lock). Composition
// runs under the layout lock; every other call that touches the device takes
// the plane lock (rkdrm/plane_lock.h), so any thread may call it at any time.
// The getters of numbers read copies that are never half of two modes.
class Display {
public:
    Display();
    ~Display();
    Display(const Display&) = delete;
    Display& operator=(const Display&) = delete;

    // Set-up and screen modes.
    int init(bool fromSettings, std::string mode);
    int initialize_screens(bool fromSettings, std::string mode);
    // Tears the device down and builds it again in the mode; 0 when the new
    // mode is set up. Mode changes are serialised.
    int do_res_change(bool fromSettings, std::string mode);
    // The monitor's preferred mode after a hotplug (or the set mode).
    int hdmi_modepreferred();
    int hdmi_hotplug_in();
    // Reads the connectors' records again (a monitor's modes after it
    // changed) and prints every mode of each; 0, or -1 with the old records
    // kept. Nothing calls it.
    int hdmi_reread_edid();
    void mode2resolution(const drmModeModeInfo* mode, int& w, int& h);
    int initOuput(const drmModeModeInfo* mode);
    // The display buffers made again at the present size; -1 without a
    // device. Nothing calls it.
    int initOuputFrame();
    void create_display_buf();
    void set_hdmi_cs();
    void destroy_display_buf();
    void deinit_buf();
    void deinit();

    int get_drm_fd() const;
    float get_crtc_ratio() const;
    void get_output_res(int& w, int& h) const;
    void get_output_stride(int& w, int& h) const;
    int get_curdisplaymode_vrefresh() const;
    int get_display_mode() const { return mDisplayMode; }
    // The picture plane and the address of its buffer: valid while the caller
    // holds the plane lock (a mode change replaces them).
    sp_plane* get_pic_plane() const { return mPicPlane; }
    void* get_map_addr() const;

    // Split-screen composition (display thread).
    int drm_update_frame(CDrmFrame* frame, int total, int ch);
    int drm_show_frame(CDrmFrame* frame, int total, std::shared_ptr<CConnInfo>& conn);
    void fillyuvcolor(signed char* buf, int w, int h, unsigned char y, unsigned char uv);
    void video_plane_pain_black();
    // The picture plane lowered when it is up, and the video plane black;
    // 0, or -1 when the video plane cannot be shown. Nothing calls it.
    int video_plane_show();

    // A frame shown alone on the video plane, flipping between two buffers
    // of its own size, the flip awaited before the next; nothing calls these.
    struct update_bo {
        bo* buf;
        uint32_t fb_id;
        uint32_t width, height;
    };
    // An NV12 buffer with a framebuffer for the frame's picture; null
    // (logged) when it cannot be made.
    update_bo* create_bo_buf(const CDrmFrame* frame);
    // Its framebuffer removed and its buffer destroyed.
    void clear_update_bo(update_bo* buffer);
    // Waits for the last flip to be on screen; 0, or -1 when it did not come
    // in time (the frame is to be dropped; the next one does not wait for it).
    int drm_sync();
    // The frame copied into the buffer not on screen, which the video plane
    // then flips to; 0, or -1 when the frame is dropped.
    int drm_update_double_buf(CDrmFrame* frame);
    // Hit test and zoom (input thread).
    int position_in_which_ch(int x, int y);
    int get_ch_rect(int x, int y, myCoordinate& rect);
    void rbtn_double_click(int ch);
    // The same at a wall-clock time in microseconds: a click within a second
    // of the last toggle is ignored.
    void rbtn_double_click_at(int ch, uint64_t now_us);
    // The zoom: one window shown alone. The message server keeps it on its
    // source while windows are renumbered, and ends it when its source leaves.
    bool zoomed() const { return mZoom != 0; }
    int zoomed_ch() const { return mZoomCh; }
    void set_zoom(bool on, int ch)
    {
        mZoom = on ? 1 : 0;
        mZoomCh = ch;
    }

    // Cursor plane.
    int cursor_init();
    void cursor_deinit();
    int cursor_move(int dx, int dy);
    void cursor_position(int& x, int& y) const;
    void get_cursor_position(int& x, int& y) const;
    void set_cursor_border(myCoordinate border);
    void set_cursor_border_default();
    bool cursor_is_on();
    int drm_show_cursor(ENUM_PIC_MODE mode);
    void cur_position(myCoordinate& rect) const;
    // The cursor image: valid while the caller holds the plane lock.
    bo* get_cursor_bo() const { return mCursorBo; }

    // Screen writeback.
    int wb_start(int fb_id);
    int get_wb_fence_fd();
    // Variants nothing calls: a writeback into the device's own targets
    // (made at the output size the first time), alone or in one commit with
    // the current display buffer on the video plane; then the written
    // picture handed to the writeback encoder once its fence is signalled.
    int wb_start();
    int drm_show_and_wb();
    int wb_encode();
    // The device's writeback targets freed; the one written last (valid
    // until wb_free or a mode change), null when none.
    void wb_free();
    bo* get_wb_bo();

    // Blends w x h pixels (ARGB8888, rows of w) over the picture plane at
    // (x, y); 0, or -1 when the region is not on the plane's buffer or the
    // blend fails. Nothing calls it.
    int drm_show_osd(int x, int y, int w, int h, const void* argb);

    // Picture plane.
    int drm_show_picture(ENUM_PIC_MODE mode, ENUM_PIC_HOME_UPDATE home);
    // Draws a picture into its buffer (the plane stays where it is).
    int update_picture(ENUM_PICTURE_TYPE type);
    int jpeg2argb(const char* path, unsigned char* dst, ENUM_PICTURE_TYPE type);
    int png2argb(const char* path, unsigned char* dst, ENUM_PICTURE_TYPE type);
    // The home picture is decoded once and drawn from memory afterwards.
    int draw_jpeg_cache();
    void invalidate_jpg_cache();
    // Pictures from a USB disk, shown on the raised picture plane.
    void show_jpg_file(const char* path);
    void show_bmp_file(const char* path);
    void show_png_file_spot(const char* path);
    void show_png_file(const char* path);
    bool picture_is_on();
    // The type of the last picture drawn (PIC_NONE before any).
    int get_pic_type() const { return mPicType; }

    // Read by other threads.
    std::atomic<uint8_t> mResChanging{0}; // a mode change is under way
    std::atomic<uint8_t> mInited{0};
    std::atomic<uint8_t> mHdmiPreStatus{0}; // last known monitor state (hotplug handling)
    std::atomic<int64_t> mLastCursorMove{0}; // monotonic_seconds(); written by the input capture
    std::atomic<int32_t> mMode{kInitialModeRow}; // row of the mode table in use
    std::atomic<uint8_t> mCursorOn{0}; // cursor plane shown; input handling reads it before hiding it
    // Seconds the start-up logo stays: 7 on the first set-up after boot, 1
    // after a restart; 0 until the display is set up.
    int logo_countdown() const { return mPicZpos.load(); }

private:
    static constexpr int32_t kInitialModeRow = 8;
    static constexpr float kDefaultRatio = 1.7777778f;
    int set_up_connector(drmModeConnector* connector, bool fromSettings, const std::string& text);
    void assign_planes(sp_crtc* crtc);
    sp_crtc* find_crtc(drmModeConnector* connector);
    std::shared_ptr<CDrmbuf> display_buf(int index) const;
    void paint_display_bufs_black();
    int show_video_buffer();
    int set_plane_zpos(sp_plane* plane, uint64_t zpos);
    int paint_video_plane_black();
    // The video plane showing fb_id (src_w x src_h) over the whole output,
    // added to a request; -1 when the plane lacks a property.
    int add_video_plane(KmsAtomicRequest& request, uint32_t fb_id, uint32_t src_w, uint32_t src_h);
    // Writeback helpers, under the plane lock: the device's next own target
    // (made when there is none), and a commit of the request with a writeback
    // of the screen into fb_id added.
    int next_wb_target(uint32_t& fb_id);
    int commit_with_writeback(KmsAtomicRequest& request, uint32_t fb_id);
    static void page_flip_done(int fd, unsigned int sequence, unsigned int sec, unsigned int usec, void* data);
    int lower_picture_plane();
    struct PictureTarget {
        unsigned char* addr;
        int width, height, stride; // stride in pixels
    };
    bool picture_target(ENUM_PICTURE_TYPE type, PictureTarget& out) const;
    int blit_picture(const uint8_t* pixels, uint32_t w, uint32_t h, ENUM_PICTURE_TYPE type);
    void show_picture_pixels(const uint8_t* pixels, uint32_t w, uint32_t h);
    void show_spot_file(const char* path, SpotFormat format, const char* tag);

    int32_t mChRotation[9] = {};
    std::atomic<int32_t> mPicZpos{0};
    bool mSetUpBefore = false; // a connector was set up before (no logo then)
    std::atomic<uint8_t> mPicOn{0};
    uint8_t mCursorInited = 0;
    std::atomic<uint8_t> mZoom{0};
    uint8_t mPrevZoom = 0;
    std::atomic<int32_t> mZoomCh{-1};
    std::atomic<uint64_t> mLastToggle{0};
    std::atomic<int32_t> mPicType{PIC_NONE};
    KmsAtomicRequest* mReq = nullptr;
    KmsAtomicRequest* mWbReq = nullptr;
    drmModeObjectProperties* mWbProps = nullptr;
    sp_dev* mDev = nullptr;
    std::atomic<int32_t> mWidth{0}, mHeight{0};
    int32_t mStrideW = 0, mStrideH = 0;
    int32_t mPlaneSet = 0;
    int32_t mLastW[9] = {}, mLastH[9] = {};
    int32_t mDisplayMode = DISPLAY_MODE_GRID;
    uint8_t mFrameReady = 0;
    std::vector<std::shared_ptr<CDrmbuf>> mDisplayBufs;
    int32_t mBufIdx = 0;
    int32_t mLastTotal = 0, mLastAutoFull = 0;
    std::atomic<int32_t> mCursorX{0}, mCursorY{0};
    int32_t mCursorW = 0, mCursorH = 0;
    bo* mCursorBo = nullptr;
    mutable std::mutex mCellLock; // cells: display and input threads
    myCoordinate mCursorBorder{}; // under the plane lock
    myCoordinate mLastRect{};
    myCoordinate mChRect[9] = {};
    drmModeModeInfo mCurMode{};
    drmModeConnector* mWbConnector = nullptr;
    sp_crtc* mCrtc = nullptr;
    sp_plane* mVideoPlane = nullptr;
    sp_plane* mPicPlane = nullptr;
    sp_plane* mCursorPlane = nullptr;
    update_bo* mUpdateBo[2] = {};
    int mFlipIdx = 0; // the update buffer on screen
    std::atomic<bool> mWaitingForFlip{false};

    std::atomic<int> mDrmFd{-1};
    std::atomic<float> mCrtcRatio{kDefaultRatio};
    // Output size and strides for other threads: width in the high half.
    std::atomic<uint64_t> mOutputSize{0}, mOutputStride{0};
    std::mutex mResLock; // one mode change at a time
    std::mutex mJpgCacheLock; // the home picture's cache: drawn here, emptied by the web thread
    PictureBuffer mJpgCache;
    // Work a set-up leaves for after the plane lock is released.
    bool mOsdReinitPending = false;
    bool mAirplayReshowPending = false;
};

// The main context's display device descriptor, -1 without one.
int get_drm_fd();
