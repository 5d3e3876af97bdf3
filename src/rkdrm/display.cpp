/*
 * Sets up and tears down the display device. init opens the device, and initialize_screens walks
 * its connectors. For each one, set_up_connector picks a mode, sizes the output and its NV12
 * display buffers through initOuput, finds an encoder and CRTC, makes a new scan-out buffer,
 * assigns the planes and sets the CRTC. do_res_change wraps deinit and init for a mode change: it
 * waits for queued frames, holds the context's layout and OSD locks, then runs the OSD and AirPlay
 * work that set-up left pending. deinit resets the size, descriptor and ratio atomics, so other
 * threads read no-device values between modes.
 */
#include "rkdrm/display.h"

#include <drm_fourcc.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>

#include "boxroot/box_root.h"
#include "config/ini.h"
#include "log/Logging.h"
#include "main.h"
#include "rkdrm/display_hooks.h"
#include "rkdrm/display_thread.h"
#include "rkdrm/mode_table.h"
#include "rkdrm/plane_lock.h"
#include "screen_mode.h"

namespace {

// Rounds up to a multiple of 16: 1080 gives (1080+15) & ~15 = 1088, and 1920 stays 1920.
int align16(int v) { return (v + 15) & ~15; }

// Width in the high 32 bits and height in the low ones, so one atomic store publishes both;
// 1920x1080 packs to (1920 << 32) | 1080.
uint64_t pack_size(int w, int h) { return uint64_t(uint32_t(w)) << 32 | uint32_t(h); }

void unpack_size(uint64_t packed, int& w, int& h)
{
    w = static_cast<int>(packed >> 32);
    h = static_cast<int>(packed & 0xffffffff);
}

// A value equals the start of a word over the value's own length, any case.
bool prefix_of(const char* value, const char* word)
{
    // An empty or equal-length value compares over its whole length; a value longer than the word
    // never matches, so "ycbcr444" is not a prefix of "YCbCr".
    size_t len = strlen(value);
    return len <= strlen(word) && strncasecmp(value, word, len) == 0;
}

std::string setting_text(const char* key)
{
    char buf[512] = {};
    // Reads the key from the "mpp" section of the box's ini file, with an empty default; values
    // longer than 511 characters are cut at the buffer.
    ini_gets("mpp", key, "", buf, sizeof(buf), box_path(kMppIni).c_str());
    return buf;
}

} // namespace

Display::Display()
{
    // Stored as the starting point for hotplug handling: 1 only when sysfs reads "connected".
    mHdmiPreStatus = static_cast<uint8_t>(hdmi_hotplug_in());
    LOG_DEBUG << " mHdmiPreStatus " << int(mHdmiPreStatus.load());
    if (auto ctx = spMirrorCtrlPtr) ctx->bAutoFullScreen = stored_flag(box_setting::kAutoFullScreen) ? 1 : 0;
    // Screen-mode results 5, 6 and 7 select columns, portrait 90 and portrait 270; every other
    // result falls back to the grid.
    switch (update_screen_mode()) {
    case 5: mDisplayMode = DISPLAY_MODE_COLUMNS; break;
    case 6: mDisplayMode = DISPLAY_MODE_PORTRAIT_90; break;
    case 7: mDisplayMode = DISPLAY_MODE_PORTRAIT_270; break;
    default: mDisplayMode = DISPLAY_MODE_GRID; break;
    }
}

Display::~Display()
{
    // Releases buffers, requests and the device before the object goes, under the plane lock
    // deinit takes.
    deinit();
    LOG_DEBUG << "Display::Display dctor";
}

int Display::init(bool fromSettings, std::string mode)
{
    // Held across device creation and connector set-up so no plane query or writeback sees a
    // half-built device.
    PlaneLock lock;
    mDev = create_sp_dev();
    if (!mDev) {
        LOG_ERROR << "failed to exec create_sp_dev.";
        return -1;
    }
    mDrmFd = mDev->fd;
    if (initialize_screens(fromSettings, std::move(mode)) != 0) {
        LOG_ERROR << "failed to exec initialize_screens.";
        return -1;
    }
    LOG_DEBUG << "#######initialize_screens ok...";
    // Set only on success; do_res_change clears it first, so readers see 0 throughout a change and
    // after a failed one.
    mInited = 1;
    return 0;
}

int Display::initialize_screens(bool fromSettings, std::string mode)
{
    // From settings, the resolution comes from the ini key; otherwise the caller's text is used as
    // given.
    std::string text = fromSettings ? setting_text("video_hdmi_res") : mode;
    LOG_DEBUG << " res " << text;
    // Cleared so that after the loop it holds the CRTC of the last connector set up in this pass,
    // or stays null when none was.
    mCrtc = nullptr;
    for (int i = 0; i < mDev->num_connectors; ++i) {
        drmModeConnector* connector = mDev->connectors[i];
        if (connector == mDev->wb_connector) {
            // The writeback connector is only remembered, never given a mode.
            mWbConnector = connector;
            continue;
        }
        // Only a hard failure (-1) aborts; a skipped connector (1) lets the loop try the others.
        if (set_up_connector(connector, fromSettings, text) < 0) return -1;
    }
    // No connector, encoder or CRTC to drive: the box runs without a screen,
    // as it does without a monitor, and every thread waiting for the display
    // goes on.
    if (!mCrtc) LOG_ERROR << " no output could be set up";
    return 0;
}

sp_crtc* Display::find_crtc(drmModeConnector* c)
{
    // Encoder choice: the connector's own, else the last listed encoder that drives a CRTC, else
    // the first encoder.
    uint32_t encoder_id = c->encoder_id;
    if (!encoder_id) {
        for (int i = 0; i < mDev->num_encoders; ++i)
            if (mDev->encoders[i]->crtc_id) encoder_id = mDev->encoders[i]->encoder_id;
        if (!encoder_id && mDev->num_encoders > 0) encoder_id = mDev->encoders[0]->encoder_id;
    }
    if (!encoder_id) {
        LOG_ERROR << "no encoder attached to the connector";
        return nullptr;
    }
    drmModeEncoder* e = nullptr;
    for (int i = 0; i < mDev->num_encoders && !e; ++i)
        if (mDev->encoders[i]->encoder_id == encoder_id) e = mDev->encoders[i];
    if (!e) {
        LOG_ERROR << "could not find encoder for the connector";
        return nullptr;
    }
    LOG_DEBUG << "e->encoder_id " << e->encoder_id << " c->encoder_id " << c->encoder_id;
    // An encoder without a CRTC falls back to the device's first CRTC.
    uint32_t crtc_id = e->crtc_id;
    if (!crtc_id) {
        if (mDev->num_crtcs == 0) {
            LOG_ERROR << "no crtc attached to the encoder";
            return nullptr;
        }
        crtc_id = mDev->crtcs[0].crtc->crtc_id;
    }
    for (int i = 0; i < mDev->num_crtcs; ++i) {
        if (mDev->crtcs[i].crtc->crtc_id != crtc_id) continue;
        LOG_DEBUG << "cr->crtc->crtc_id " << crtc_id << ",e->crtc_id " << e->crtc_id;
        // Points into the device's CRTC array, so it is valid only until the device is destroyed.
        return &mDev->crtcs[i];
    }
    LOG_ERROR << "could not find crtc for the encoder";
    return nullptr;
}

void Display::assign_planes(sp_crtc* cr)
{
    // Cleared first so that a plane type the CRTC lacks stays null instead of pointing into the
    // previous device.
    mVideoPlane = mPicPlane = mCursorPlane = nullptr;
    LOG_DEBUG << "mCrtc->num_planes  " << cr->num_planes;
    for (int i = 0; i < cr->num_planes; ++i) {
        sp_plane* plane = get_sp_plane(mDev, cr);
        if (!plane) break;
        if (!mPicPlane && is_plane_type(mDev->fd, plane, DRM_PLANE_TYPE_PRIMARY)) {
            mPicPlane = plane;
            // The primary plane takes the CRTC's scan-out buffer as its own, which
            // set_up_connector clears again before that buffer is freed.
            plane->bo = cr->scanout;
            LOG_INFO.format("set mPicPlane to this palne[%d] %p", i, static_cast<void*>(plane));
        } else if (!mVideoPlane && is_plane_type(mDev->fd, plane, DRM_PLANE_TYPE_OVERLAY) &&
                   is_supported_format(plane, DRM_FORMAT_NV12)) {
            mVideoPlane = plane;
            LOG_INFO.format("set mVideoPlane to this palne[%d] %p", i, static_cast<void*>(plane));
        } else if (!mCursorPlane && is_plane_type(mDev->fd, plane, DRM_PLANE_TYPE_CURSOR)) {
            mCursorPlane = plane;
            LOG_INFO.format("set mCursorPlane to this palne[%d] %p", i, static_cast<void*>(plane));
        }
    }
}

// 0 when set up, 1 when the connector is skipped (nothing drives it, or
// its scan-out buffer cannot be made), -1 when set-up failed.
int Display::set_up_connector(drmModeConnector* c, bool fromSettings, const std::string& text)
{
    // choose_mode reports the mode-table row it matched; only a matched row replaces the
    // remembered current mode.
    int row = -1;
    const drmModeModeInfo* mode = choose_mode(text, c, row);
    if (row >= 0) mCurMode = *mode;
    // Sizes the output and makes the display buffers before any CRTC is found, so a skipped
    // connector still leaves them at this mode's size.
    initOuput(mode);

    sp_crtc* cr = find_crtc(c);
    if (!cr) return 1;
    // Planes still pointing at the old scan-out buffer are detached before it is freed, so none
    // keeps a dangling buffer.
    for (sp_plane* p : {mPicPlane, mVideoPlane, mCursorPlane})
        if (p && p->bo == cr->scanout) p->bo = nullptr;
    free_sp_bo(cr->scanout);
    // An XRGB8888 buffer of the mode's full size, 24-bit depth in 32 bits per pixel.
    cr->scanout = create_sp_bo(mDev, mode->hdisplay, mode->vdisplay, 24, 32, DRM_FORMAT_XRGB8888, 0);
    if (!cr->scanout) {
        // Another connector may still be driven; without any the box runs
        // without a screen, as without a monitor.
        LOG_ERROR << "failed to create new scanout bo";
        return 1;
    }
    mCrtc = cr;

    // The logo belongs to the first set-up after a boot. After a restart (the
    // pid file was there before start-up wrote it) and at every later set-up
    // the box is already presenting.
    bool first_after_boot = !mSetUpBefore && !pid_file_existed_at_start();
    mSetUpBefore = true;
    if (first_after_boot) {
        LOG_DEBUG << " first set-up after boot: logo";
        update_picture(PIC_LOGO);
        // The picture z-position doubles as the logo countdown: 7 seconds after boot, 1 otherwise.
        mPicZpos = 7;
    } else {
        mPicZpos = 1;
        // The OSD is rebuilt by do_res_change once the plane lock is released, never here.
        if (!fromSettings) mOsdReinitPending = true;
    }

    assign_planes(cr);

    int ret = mDev->kms->set_crtc(cr->crtc->crtc_id, cr->scanout->fb_id, 0, 0, &c->connector_id, 1, mode);
    if (ret) {
        // No monitor is no reason to stop: the box runs without one.
        LOG_ERROR << "failed to set crtc mode ret= " << ret;
    } else {
        cr->crtc->mode = *mode;
        cr->crtc->mode_valid = 1;
        // Width over height for other threads, e.g. 1920/1080 = 1.7778; a zero height keeps the
        // previous ratio.
        if (mode->vdisplay) mCrtcRatio = static_cast<float>(mode->hdisplay) / static_cast<float>(mode->vdisplay);
        set_hdmi_cs();
        cursor_init();
        drm_show_cursor(EDISPLAY_PIC_OFF);
    }

    if (!fromSettings) {
        // Clearing it makes the next composed frame set the video plane again on the new CRTC.
        mPlaneSet = 0;
        mAirplayReshowPending = true;
    } else if (set_plane_zpos(mPicPlane, 7) != 0) {
        LOG_ERROR << "set mPicPlane zpos property failed " << strerror(errno);
        return -1;
    }
    return 0;
}

int Display::do_res_change(bool fromSettings, std::string mode)
{
    // Serialises mode changes; a second caller waits for the first to finish.
    std::lock_guard<std::mutex> serial(mResLock);
    std::shared_ptr<CMirrorCtrl> ctx = spMirrorCtrlPtr;
    DisplayHooks& hooks = display_hooks();
    if (ctx && (ctx->local_playing || ctx->url_playing) && hooks.notify_player) hooks.notify_player(14, 0);

    // Flagged before the wait so the display thread drops frames instead of composing into buffers
    // about to be freed.
    mResChanging = 1;
    mInited = 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // The display thread drops frames while the change runs. It may also be
    // the caller (at start): its list cannot drain then.
    for (int round = 0; ctx && !on_display_thread() && round < 25 && !ctx->quit_flag; ++round) {
        size_t queued;
        {
            MutexLockGuard guard(ctx->display_lock);
            queued = ctx->display_list.size();
        }
        if (queued == 0) break;
        LOG_DEBUG << " drm_frame_list size " << queued;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }

    int ret;
    // Cleared before init so that only the set-up done by this change can leave work pending.
    mOsdReinitPending = mAirplayReshowPending = false;
    // No composition may be under way while the buffers are replaced; the
    // plane lock keeps the writeback and plane queries off the old device.
    if (ctx) {
        // Layout lock first, then the OSD lock, released in reverse order, so no composition runs
        // while the buffers are replaced.
        ctx->layout_lock.lock();
        ctx->osd_lock.lock();
    }
    deinit();
    ret = init(fromSettings, std::move(mode));
    if (ctx) {
        ctx->osd_lock.unlock();
        ctx->layout_lock.unlock();
    }
    mResChanging = 0;

    // The on-screen display takes the UI lock before the plane lock, so it is
    // made again only now.
    if (mOsdReinitPending && ctx) {
        if (hooks.osd_reinit) hooks.osd_reinit();
        if (hdmi_in_showable())
            update_picture(PIC_BLACK);
        else if (!ctx->local_playing && ctx->media_num == 0 && hooks.osd_draw_home)
            hooks.osd_draw_home();
    }
    if (mAirplayReshowPending && hooks.airplay_players && hooks.airplay_players() >= 0)
        update_airplay_frame_cache(false);

    // Players that were showing video are notified again unless HDMI-in is shown, a firmware
    // update runs or a factory reset is under way.
    if (ctx && ((ctx->local_playing && ctx->media_num == 0) || ctx->url_playing) && hooks.notify_player) {
        if (!hdmi_in_showable() && !firmware_update_running() && ctx->factory_resetting == 0) {
            hooks.notify_player(16, 0);
            hooks.notify_player(15, 0);
        }
    }
    return ret;
}

int Display::hdmi_modepreferred()
{
    {
        // The lock is dropped before do_res_change, whose deinit and init take it themselves.
        PlaneLock lock;
        if (!mDev) {
            LOG_ERROR << " err,mDev is NULL!!!";
            return -1;
        }
    }
    std::string text = setting_text("video_hdmi_res");
    // A change already under way wins: this call returns 0 without starting another.
    if (mResChanging) return 0;
    return do_res_change(false, text);
}

int Display::hdmi_hotplug_in()
{
    std::ifstream in(box_path("/sys/class/drm/card0-HDMI-A-1/status"));
    std::string word;
    // Only the first word counts: a missing file, "disconnected" and any unknown word all mean 0.
    if (!(in >> word) || word == "disconnected") return 0;
    if (word == "connected") return 1;
    LOG_DEBUG << " unknow status:" << word;
    return 0;
}

int Display::hdmi_reread_edid()
{
    PlaneLock lock;
    if (!mDev) {
        LOG_ERROR << " err,mDev is NULL!!!";
        return -1;
    }
    // On failure the old connector records stay, and so does the remembered writeback connector.
    if (reread_sp_connectors(mDev) != 0) return -1;
    mWbConnector = mDev->wb_connector;
    for (int i = 0; i < mDev->num_connectors; ++i) {
        const drmModeConnector* c = mDev->connectors[i];
        LOG_INFO.format("connector %u: %d modes", c->connector_id, c->count_modes);
        for (int m = 0; m < c->count_modes; ++m) dump_modes(&c->modes[m], m);
    }
    return 0;
}

void Display::mode2resolution(const drmModeModeInfo* mode, int& w, int& h)
{
    ModeSize size = mode_size(*mode);
    w = size.width;
    h = size.height;
    // The mode-table row changes only when the mode is found in the table; the width and height
    // are set either way.
    if (size.row >= 0) mMode = size.row;
}

int Display::initOuput(const drmModeModeInfo* mode)
{
    int w = 0, h = 0;
    mode2resolution(mode, w, h);
    mWidth = w;
    mHeight = h;
    // Strides are 16-aligned: 1920x1080 gives 1920x1088 buffers holding a 1920x1080 picture.
    mStrideW = align16(w);
    mStrideH = align16(h);
    mOutputSize = pack_size(w, h);
    mOutputStride = pack_size(mStrideW, mStrideH);
    create_display_buf();
    return 0;
}

int Display::initOuputFrame()
{
    // Layout lock before plane lock, the same order do_res_change uses.
    ContextLock layout(&CMirrorCtrl::layout_lock); // the composition writes into the buffers
    PlaneLock lock;
    if (!mDev) return -1;
    create_display_buf();
    return 0;
}

void Display::create_display_buf()
{
    // Old buffers go first, and the frame-ready flag is cleared with them.
    destroy_display_buf();
    KmsDevice* kms = mDev->kms;
    for (int i = 0; i < 3; ++i) {
        auto buf = std::make_shared<CDrmbuf>();
        buf->drm_fd = mDev->fd;
        uint64_t size = 0;
        int ret;
        // Creation is retried while the kernel reports an interrupt or a busy device; any other
        // error stops the loop.
        do {
            ret = kms->create_dumb(mStrideW, 2 * mStrideH, 32, 0, buf->handle, buf->pitch, size);
        } while (ret == -EINTR || ret == -EAGAIN);
        if (ret) {
            LOG_ERROR << " create dumb failed " << strerror(-ret);
            // A failed step stops the loop, leaving only the buffers completed before it, possibly
            // none.
            break;
        }
        buf->size = static_cast<uint32_t>(size);
        if (kms->prime_handle_to_fd(buf->handle, 0, buf->dma_fd) != 0) {
            LOG_ERROR << " HANDLE_TO_FD failed " << strerror(errno);
            break;
        }
        LOG_DEBUG << " HANDLE_TO_FD fd " << buf->dma_fd;
        uint32_t sw = static_cast<uint32_t>(mStrideW), sh = static_cast<uint32_t>(mStrideH);
        // Two NV12 planes in one buffer: luma at offset 0, chroma at sw*sh, both with pitch sw;
        // for 1920x1088 chroma starts at byte 2088960.
        uint32_t handles[4] = {buf->handle, buf->handle}, pitches[4] = {sw, sw}, offsets[4] = {0, sw * sh};
        if (kms->add_fb2(sw, 2 * sh, DRM_FORMAT_NV12, handles, pitches, offsets, buf->fb_id, 0) != 0) {
            LOG_ERROR << " drmModeAddFB2 failed " << strerror(errno);
            break;
        }
        buf->map = kms->map_dumb(buf->handle, size);
        if (!buf->map) {
            LOG_ERROR << " failed to map bo ret " << -errno;
            break;
        }
        // Y=16 with U and V at 128 is black in limited-range YUV, so a new buffer shows black.
        fillyuvcolor(static_cast<signed char*>(buf->map), mStrideW, mStrideH, 16, 128);
        mDisplayBufs.push_back(buf);
    }
    // Composition restarts from the first buffer of the new set.
    mBufIdx = 0;
}

void Display::set_hdmi_cs()
{
    // Takes the plane lock itself because it is also reached from the web settings.
    PlaneLock lock; // the web settings call it
    if (!mDev || !mDev->hdmi_connector) return;
    std::string value = setting_text("video_hdmi_cs");
    uint64_t format;
    // Case-insensitive prefixes: "rgb" selects 0 and "YCb" selects 1; any other value leaves the
    // connector's property as it was.
    if (prefix_of(value.c_str(), "RGB"))
        format = 0;
    else if (prefix_of(value.c_str(), "YCbCr"))
        format = 1;
    else
        return;
    if (!drm_connecter_set_property(mDev->fd, mDev->hdmi_connector, "hdmi_output_format", format))
        LOG_ERROR << "id " << mDev->hdmi_connector->connector_id << "set hdmi_output_format property failed!";
}

void Display::destroy_display_buf()
{
    mDisplayBufs.clear();
    // With no frame ready, drm_show_frame refuses to show until a new frame has been composed.
    mFrameReady = 0;
}

void Display::deinit_buf()
{
    cursor_deinit();
    destroy_display_buf();
    // Both flip buffers are freed and nulled so the next device starts without any.
    for (update_bo*& buffer : mUpdateBo) {
        clear_update_bo(buffer);
        buffer = nullptr;
    }
    mFlipIdx = 0;
    mWaitingForFlip = false; // a flip of this device is not awaited on the next
}

void Display::deinit()
{
    PlaneLock lock;
    deinit_buf();
    // Buffers and properties are released before the device is destroyed, since they belong to its
    // descriptor.
    if (mDev && mWbProps) mDev->kms->free_object_properties(mWbProps);
    mWbProps = nullptr;
    delete mReq;
    delete mWbReq;
    mReq = mWbReq = nullptr;
    destroy_sp_dev(mDev);
    mDev = nullptr;
    // From here on, the getters report the no-device values: descriptor -1, default ratio and no
    // map address.
    mDrmFd = -1;
    mCrtcRatio = kDefaultRatio;
    mCrtc = nullptr;
    mWbConnector = nullptr;
    mVideoPlane = mPicPlane = mCursorPlane = nullptr;
    mCursorInited = 0;
    mCursorOn = 0;
    mPicOn = 0;
    mPlaneSet = 0;
}

int Display::get_drm_fd() const { return mDrmFd; }

float Display::get_crtc_ratio() const { return mCrtcRatio; }

void Display::get_output_res(int& w, int& h) const { unpack_size(mOutputSize, w, h); }

void Display::get_output_stride(int& w, int& h) const { unpack_size(mOutputStride, w, h); }

int Display::get_curdisplaymode_vrefresh() const
{
    // Without a device, 60 Hz is reported instead of a table row.
    if (mDrmFd < 0) return 60;
    return static_cast<int>(mode_table()[mMode].vrefresh);
}

// Null when no CRTC was set up or it has no scan-out buffer.
void* Display::get_map_addr() const { return mCrtc && mCrtc->scanout ? mCrtc->scanout->map_addr : nullptr; }

int Display::set_plane_zpos(sp_plane* plane, uint64_t zpos)
{
    if (!mDev || !plane) return -1;
    // 0 when the property was set, -1 without a device, without a plane, or when setting it
    // failed.
    return drm_plane_set_property(mDev->fd, plane->plane, "zpos", zpos) ? 0 : -1;
}

int get_drm_fd()
{
    // Local copies of the shared pointers keep the context and display alive for the call, even if
    // another thread replaces them.
    std::shared_ptr<CMirrorCtrl> ctx = spMirrorCtrlPtr;
    std::shared_ptr<Display> display = ctx ? ctx->display.load() : nullptr;
    return display ? display->get_drm_fd() : -1;
}
