/*
 * Composes decoded frames into the shared NV12 display buffers and shows them on the video plane.
 * drm_update_frame checks a frame, gets its window from window_rect, records cell rectangles for
 * hit testing under mCellLock, blanks every buffer when the layout changes and blits with RGA.
 * drm_show_frame then puts the buffer on screen: it flips buffers for a single source and sets the
 * plane once for several. Hit testing and the right-button zoom toggle run on the input thread and
 * read the same cell rectangles and zoom state.
 */
#include <sys/time.h>

#include <cerrno>
#include <cstring>

#include "log/Logging.h"
#include "log/Timestamp.h"
#include "main.h"
#include "msgsrv/conn_info.h"
#include "rga/rga.h"
#include "rkdrm/display.h"
#include "rkdrm/display_hooks.h"
#include "rkdrm/display_thread.h"
#include "rkdrm/layout.h"
#include "rkdrm/plane_lock.h"

namespace {

// A quarter turn either way swaps the frame's width and height.
bool turned(int rotation) { return rotation == HAL_TRANSFORM_ROT_90 || rotation == HAL_TRANSFORM_ROT_270; }

// The visible part must lie inside the buffer and have a size.
bool crop_valid(const CDrmFrame& f)
{
    // Widened to 64 bits so a large crop offset plus width cannot wrap past the stride check.
    return f.width > 0 && f.height > 0 && uint64_t{f.crop_x} + f.width <= f.hor_stride &&
           uint64_t{f.crop_y} + f.height <= f.ver_stride;
}

} // namespace

std::shared_ptr<CDrmbuf> Display::display_buf(int index) const
{
    if (mDisplayBufs.empty()) return nullptr;
    // The index wraps over the buffers there are: index 4 with three buffers gives buffer 1.
    return mDisplayBufs[static_cast<size_t>(index) % mDisplayBufs.size()];
}

void Display::fillyuvcolor(signed char* buf, int w, int h, unsigned char y, unsigned char uv)
{
    if (!buf) return;
    memset(buf, y, static_cast<size_t>(w) * h);
    // Chroma follows the w*h luma bytes and takes w rows of half the stride height; at 1920x1088
    // that is 1920*544 bytes of 128.
    memset(buf + static_cast<size_t>(w) * h, uv, static_cast<size_t>(w) * (mStrideH / 2));
    kms_buffer_written(-1, buf);
}

void Display::paint_display_bufs_black()
{
    for (const auto& buf : mDisplayBufs) fillyuvcolor(static_cast<signed char*>(buf->map), mStrideW, mStrideH, 16, 128);
}

int Display::drm_update_frame(CDrmFrame* frame, int total, int ch)
{
    if (total < 1 || total > 9 || ch < 0 || ch > 8) {
        LOG_ERROR << "drm_update_frame err,total_ch " << total << ",cur_ch " << ch;
        return -1;
    }
    // While zoomed, frames of every other channel are dropped.
    if (mZoom && ch != mZoomCh) return -1;
    std::shared_ptr<CMirrorCtrl> ctx = spMirrorCtrlPtr;
    if (ctx && ctx->airplay.load() && ctx->url_playing) {
        LOG_DEBUG << " isUrlPlaying " << int(ctx->url_playing);
        return -1;
    }
    if (!crop_valid(*frame)) {
        LOG_ERROR << "drm_update_frame bad crop " << frame->crop_x << "," << frame->crop_y << " " << frame->width
                  << "x" << frame->height << " in " << frame->hor_stride << "x" << frame->ver_stride;
        return -1;
    }
    std::shared_ptr<CDrmbuf> target = display_buf(mBufIdx);
    if (!target) return -1;
    // A visible picture is lowered and blanked so video is not hidden behind it.
    if (mPicOn) {
        drm_show_picture(EDISPLAY_PIC_OFF, EDISPLAY_HOME_KEEP);
        update_picture(PIC_BLACK);
    }

    bool stretch = ctx && ctx->bAutoFullScreen;
    bool portrait = mDisplayMode >= DISPLAY_MODE_PORTRAIT_90;
    bool hdmi = frame->kind == 11;
    LayoutInput in;
    in.width = mWidth;
    in.height = mHeight;
    in.display_mode = mDisplayMode;
    in.total = total;
    in.ch = ch;
    // Stretching fills the window: always when auto full-screen is on, for HDMI-in in portrait,
    // and for a lone source whose frame asks to fill.
    in.stretch = stretch || (portrait && hdmi) || (total == 1 && frame->fill == 1);
    in.zoom = mZoom != 0;
    // Portrait swaps unturned frames; a 1280x720 frame at rotation 0 lays out as 720x1280.
    bool swap = portrait ? !turned(frame->rotation) : turned(frame->rotation);
    in.frame_w = swap ? frame->height : frame->width;
    in.frame_h = swap ? frame->width : frame->height;
    myCoordinate rect = window_rect(in);
    {
        std::lock_guard<std::mutex> guard(mCellLock);
        mLastRect = rect;
        // Window 0 is stored as is, the others 1 pixel inside: {100,100,640,360} is stored as
        // {101,101,638,358}.
        mChRect[ch] = ch == 0 ? rect : myCoordinate{rect.x + 1, rect.y + 1, rect.width - 2, rect.height - 2};
    }
    // The frame's display rectangle is set only for an unstretched single window, or a zoom in
    // landscape.
    if (!in.stretch && (total == 1 || (in.zoom && !portrait))) {
        frame->disp_x = rect.x;
        frame->disp_y = rect.y;
        frame->disp_w = rect.width;
        frame->disp_h = rect.height;
    }

    rga_info_t src{}, dst{};
    src.fd = drm_frame_fd(*frame);
    rga_set_rect(&src.rect, frame->crop_x, frame->crop_y, frame->width, frame->height, frame->hor_stride,
                 frame->ver_stride, RK_FORMAT_YCbCr_420_SP);
    // HDMI-in keeps the frame's own rotation; in portrait, every other source is turned by the
    // display mode.
    if (hdmi)
        src.rotation = frame->rotation;
    else
        src.rotation = mDisplayMode == DISPLAY_MODE_PORTRAIT_90    ? HAL_TRANSFORM_ROT_90
                       : mDisplayMode == DISPLAY_MODE_PORTRAIT_270 ? HAL_TRANSFORM_ROT_270
                                                                   : frame->rotation;
    dst.fd = target->dma_fd;
    rga_set_rect(&dst.rect, rect.x, rect.y, rect.width, rect.height, mStrideW, mStrideH, RK_FORMAT_YCbCr_420_SP);

    // A new layout, frame size, turn, stretch or zoom: no cell of the old one may stay.
    int32_t n = ctx ? ctx->media_num.load() : total;
    int32_t w = static_cast<int32_t>(frame->width), h = static_cast<int32_t>(frame->height);
    if (n != mLastTotal || w != mLastW[ch] || h != mLastH[ch] || frame->rotation != mChRotation[ch] ||
        int32_t(stretch) != mLastAutoFull || mZoom != mPrevZoom) {
        // All buffers are blanked, not just the target, because each may still hold cells of the
        // old layout.
        paint_display_bufs_black();
        mLastTotal = n;
        mLastAutoFull = stretch;
        mPrevZoom = mZoom;
        mLastW[ch] = w;
        mLastH[ch] = h;
        mChRotation[ch] = frame->rotation;
    }
    if (c_RkRgaBlit(&src, &dst, nullptr) != 0) {
        LOG_ERROR << "rga copy blit failed";
        return -1;
    }
    // Marks a composed frame, which drm_show_frame requires before showing anything.
    mFrameReady = 1;
    return 0;
}

int Display::show_video_buffer()
{
    std::shared_ptr<CDrmbuf> buf = display_buf(mBufIdx);
    if (!mDev || !mVideoPlane || !mCrtc || !buf) return -1;
    const drmModeModeInfo& mode = mCrtc->crtc->mode;
    // The plane covers the whole mode; source sizes are 16.16 fixed point, so 1920 becomes 1920 <<
    // 16.
    return mDev->kms->set_plane(mVideoPlane->plane->plane_id, mCrtc->crtc->crtc_id, buf->fb_id, 0, 0, 0,
                                mode.hdisplay, mode.vdisplay, 0, 0, uint32_t(mWidth) << 16,
                                uint32_t(mHeight) << 16);
}

int Display::add_video_plane(KmsAtomicRequest& request, uint32_t fb_id, uint32_t src_w, uint32_t src_h)
{
    const uint32_t plane = mVideoPlane->plane->plane_id;
    const drmModeModeInfo& mode = mCrtc->crtc->mode;
    const struct {
        const char* name;
        uint64_t value;
    } values[] = {
        {"FB_ID", fb_id},       {"CRTC_ID", mCrtc->crtc->crtc_id}, {"CRTC_X", 0}, {"CRTC_Y", 0},
        {"CRTC_W", mode.hdisplay}, {"CRTC_H", mode.vdisplay},        {"SRC_X", 0},  {"SRC_Y", 0},
        {"SRC_W", uint64_t{src_w} << 16}, {"SRC_H", uint64_t{src_h} << 16},
    };
    for (const auto& v : values) {
        // Each property id is looked up by name; one missing property fails the whole request,
        // after the earlier ones were already added.
        uint32_t id = drm_property_id(mDev->fd, plane, DRM_MODE_OBJECT_PLANE, v.name);
        if (id == 0) {
            LOG_ERROR << " video plane has no " << v.name;
            return -1;
        }
        request.add(plane, id, v.value);
    }
    return 0;
}

int Display::drm_show_frame(CDrmFrame* frame, int total, std::shared_ptr<CConnInfo>& conn)
{
    // Nothing is shown until a frame is composed and the connection has video on.
    if (!mFrameReady || !conn || !conn->video_on) return -1;
    int ret = 0;
    if (total == 1) {
        ret = show_video_buffer();
        // Cleared so that a later switch to several sources sets the plane again.
        mPlaneSet = 0;
        // The next frame goes to the next buffer, which the plane flips to.
        if (ret == 0) mBufIdx = (mBufIdx + 1) % static_cast<int>(mDisplayBufs.size());
    } else if (mPlaneSet == 0) {
        // Several sources are composed in place into the buffer on screen.
        ret = show_video_buffer();
        if (ret == 0) mPlaneSet = 1;
    }
    if (ret != 0) {
        LOG_ERROR << "failed to exec drmModeSetPlane " << strerror(errno);
        return -1;
    }
    // A request to take the picture away once video shows. Only the plane is
    // lowered: the buffers hold the frame just shown.
    std::shared_ptr<CMirrorCtrl> ctx = spMirrorCtrlPtr;
    // exchange(0) clears the request as it reads it, so only one call lowers the plane for each
    // request.
    if (ctx && ctx->picture_hide_req.exchange(0)) lower_picture_plane();
    return 0;
}

int Display::paint_video_plane_black()
{
    // Layout lock before plane lock, the same order as a mode change.
    ContextLock layout(&CMirrorCtrl::layout_lock); // the buffer index belongs to the composition
    PlaneLock lock;
    std::shared_ptr<CDrmbuf> buf = display_buf(mBufIdx);
    if (!buf) return -1;
    fillyuvcolor(static_cast<signed char*>(buf->map), mStrideW, mStrideH, 16, 128);
    if (show_video_buffer() != 0) {
        LOG_ERROR << "failed to exec drmModeSetPlane " << strerror(errno);
        return -1;
    }
    LOG_DEBUG << " -----end " << 0;
    return 0;
}

void Display::video_plane_pain_black() { paint_video_plane_black(); }

int Display::video_plane_show()
{
    if (picture_is_on()) drm_show_picture(EDISPLAY_PIC_OFF, EDISPLAY_HOME_KEEP);
    return paint_video_plane_black();
}

int Display::position_in_which_ch(int x, int y)
{
    std::shared_ptr<CMirrorCtrl> ctx = spMirrorCtrlPtr;
    int n = ctx ? ctx->media_num.load() : 0;
    // No sources, or a negative coordinate, hits no window.
    if (n <= 0 || x < 0 || y < 0) return -1;
    // While zoomed, the one window shown fills the screen, so every point belongs to it.
    if (mZoom) return mZoomCh;
    return window_at(mWidth, mHeight, mDisplayMode, n, x, y);
}

int Display::get_ch_rect(int x, int y, myCoordinate& rect)
{
    int ch = position_in_which_ch(x, y);
    // The rectangle is copied only for a valid channel; otherwise it is left unchanged.
    if (ch >= 0 && ch <= 8) {
        std::lock_guard<std::mutex> guard(mCellLock);
        rect = mChRect[ch];
    }
    return ch;
}

void Display::rbtn_double_click(int ch)
{
    rbtn_double_click_at(ch, static_cast<uint64_t>(Timestamp::now().microSecondsSinceEpoch()));
}

void Display::rbtn_double_click_at(int ch, uint64_t now)
{
    std::shared_ptr<CMirrorCtrl> ctx = spMirrorCtrlPtr;
    // Zoom toggles only when there is more than one source.
    if (!ctx || ctx->media_num <= 1) return;
    uint64_t last = mLastToggle;
    // A zero last toggle means none happened yet; otherwise clicks within 999999 µs are ignored: a
    // toggle at t blocks t+500000 but allows t+1000000.
    if (last != 0 && now - last <= 999999) return;
    if (mDisplayMode >= DISPLAY_MODE_PORTRAIT_90) {
        LOG_DEBUG << " unsupported DispMode!!! ";
        return;
    }
    if (ch < 0 || ch >= ctx->dec_ch_num) {
        LOG_DEBUG << " invalid ch!!!media_limited " << ctx->dec_ch_num.load() << ",ch " << ch;
        return;
    }
    const DisplayHooks& hooks = display_hooks();
    // Toggles zoom on this channel; the sender is told either the zoomed channel or that the
    // normal layout is back.
    mZoom = mZoom ? 0 : 1;
    mZoomCh = ch;
    if (mZoom && hooks.notify_sender_change_res_ch) hooks.notify_sender_change_res_ch(ch);
    if (!mZoom && hooks.notify_sender_change_res) hooks.notify_sender_change_res();
    if (hooks.airplay_players && hooks.airplay_players() >= 0) update_airplay_frame_cache(false);
    // Recorded only when a toggle happened, so rejected clicks do not extend the pause.
    mLastToggle = now;
}
