/*
 * Drives the hardware pointer. cursor_init sizes a square ARGB buffer from the output size, loads
 * the cursor image into it, gives it to the CRTC and centres the pointer. cursor_move clamps
 * relative steps into the border rectangle before moving the pointer on the CRTC. drm_show_cursor
 * raises or lowers the cursor plane through its zpos. Every method here except cur_position works
 * under PlaneLock; cur_position reads mLastRect under mCellLock instead. cursor_init resets the
 * border to the whole output, so a border set before it is replaced.
 */
#include <drm_fourcc.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "log/Logging.h"
#include "main.h"
#include "rkdrm/display.h"
#include "rkdrm/display_hooks.h"
#include "rkdrm/plane_lock.h"

namespace {

// The pointer image grows with the output.
int cursor_size(int w, int h)
{
    // Example: 2560x1440 gives 48, 2560x1080 gives 32 and 2560x800 gives 16; 1920x1080 is not over
    // 1920, so the next line gives it 32, while 1280x720 gives 16.
    if (w > 1920) return h > 1200 ? 48 : h < 801 ? 16 : 32;
    if (w > 1280) return h < 801 ? 16 : 32;
    return 16;
}

} // namespace

int Display::cursor_init()
{
    PlaneLock lock;
    int size = cursor_size(mWidth, mHeight);
    unsigned handles[4] = {}, pitches[4] = {}, offsets[4] = {};
    // The buffer is size by size pixels; the handles, pitches and offsets filled in here are not
    // used afterwards.
    mCursorBo = bo_create(mDev->fd, DRM_FORMAT_ARGB8888, size, size, handles, pitches, offsets);
    if (!mCursorBo) {
        LOG_ERROR << " failed to create bo for cursor...";
        return -1;
    }
    mCursorW = mCursorH = size;
    // update_picture returns -1 for PIC_CURSOR while mCursorBo is null, so the image can only be
    // loaded after the buffer exists; its result is not checked.
    update_picture(PIC_CURSOR);
    mCursorX = mWidth / 2;
    mCursorY = mHeight / 2;
    // A failed set_cursor is only logged, and init still returns 0.
    if (mDev->kms->set_cursor(mCrtc->crtc->crtc_id, mCursorBo->handle, size, size) != 0)
        LOG_ERROR << " drmModeSetCursor failed " << strerror(errno);
    else
        LOG_DEBUG << " cursor_w " << size << " cursor_h " << size;
    if (mCursorPlane && !drm_plane_set_property(mDev->fd, mCursorPlane->plane, "pixel blend mode", 2))
        LOG_ERROR << "set mCursorPlane pixel blend mode property failed " << strerror(errno);
    // This flag is set even when set_cursor or the blend-mode property failed.
    mCursorInited = 1;
    set_cursor_border_default();
    return 0;
}

void Display::cursor_deinit()
{
    PlaneLock lock;
    // A second call finds mCursorBo null and does nothing.
    if (!mCursorBo) return;
    bo_destroy(mCursorBo);
    mCursorBo = nullptr;
    LOG_DEBUG << "cursor_deinit" << " ok ";
}

int Display::cursor_move(int dx, int dy)
{
    PlaneLock lock;
    const myCoordinate& border = mCursorBorder;
    // Right and bottom edges are inclusive: the pointer may sit on x + width.
    // A mouse may report any 32-bit step: the sum is taken wide.
    auto step = [](int pos, int d, int start, int length) {
        // Example with border x 0 and width 1920: pos 1900 and d +50 give 1950, which is clamped
        // to 1920; pos 10 and d -3000 give -2990, which is clamped to 0.
        const int64_t moved = int64_t{pos} + d;
        if (d > 0) return static_cast<int>(std::min(moved, int64_t{start} + length));
        if (d < 0) return static_cast<int>(std::max(moved, int64_t{start}));
        // A zero step leaves the position as it is, even when it lies outside the border.
        return pos;
    };
    int x = step(mCursorX, dx, border.x, border.width);
    int y = step(mCursorY, dy, border.y, border.height);
    // The position is stored before the device check, so it changes even when -1 is returned.
    mCursorX = x;
    mCursorY = y;
    if (!mDev || !mCrtc) return -1;
    return mDev->kms->move_cursor(mCrtc->crtc->crtc_id, x, y);
}

void Display::cursor_position(int& x, int& y) const
{
    PlaneLock lock;
    x = mCursorX;
    y = mCursorY;
}

void Display::get_cursor_position(int& x, int& y) const { cursor_position(x, y); }

void Display::set_cursor_border(myCoordinate border)
{
    PlaneLock lock;
    mCursorBorder = border;
}

void Display::set_cursor_border_default()
{
    PlaneLock lock;
    mCursorBorder = {0, 0, mWidth, mHeight};
}

bool Display::cursor_is_on()
{
    PlaneLock lock;
    uint64_t zpos = 0;
    if (!mDev || !mCursorPlane || !drm_plane_get_property(mDev->fd, mCursorPlane->plane, "zpos", &zpos)) return false;
    // Seven is the zpos that drm_show_cursor writes when it shows the pointer; a failed read or
    // any other value gives false.
    return zpos == 7;
}

int Display::drm_show_cursor(ENUM_PIC_MODE mode)
{
    std::shared_ptr<CMirrorCtrl> ctx = spMirrorCtrlPtr;
    const DisplayHooks& hooks = display_hooks();
    bool show = mode != EDISPLAY_PIC_OFF;
    // One source and one sender: the sender draws its own pointer.
    bool senders_pointer = show && ctx && ctx->media_num == 1 && hooks.source_map_size && hooks.source_map_size() == 1;
    PlaneLock lock;
    if (senders_pointer) {
        // The cursor is already off, or there is no plane to lower.
        if (!mCursorOn || !mCursorPlane) return 0;
        if (set_plane_zpos(mCursorPlane, 0) != 0) {
            LOG_ERROR << "set mCursorPlane zpos property failed " << strerror(errno);
            return -1;
        }
        mCursorOn = 0;
        LOG_DEBUG << " cursor off ";
        return 0;
    }
    // Showing while already on does nothing, but hiding always writes zpos 0, even when the cursor
    // is already off.
    if (!mCursorPlane || (show && mCursorOn)) return 0;
    if (set_plane_zpos(mCursorPlane, show ? 7 : 0) != 0) {
        LOG_ERROR << "set mCursorPlane zpos property failed " << strerror(errno);
        return -1;
    }
    mCursorOn = show ? 1 : 0;
    LOG_DEBUG << (show ? " cursor on " : " curso off ");
    return 0;
}

void Display::cur_position(myCoordinate& rect) const
{
    std::lock_guard<std::mutex> guard(mCellLock);
    rect = mLastRect;
}
