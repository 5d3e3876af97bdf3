#include <cerrno>
#include <cstring>

#include "log/Logging.h"
#include "main.h"
#include "rkdrm/display.h"
#include "rkdrm/display_hooks.h"
#include "rkdrm/plane_lock.h"

int Display::lower_picture_plane()
{
    PlaneLock lock;
    if (!mPicPlane) return 0;
    if (set_plane_zpos(mPicPlane, 1) != 0) {
        LOG_ERROR << "set mPicPlane zpos property failed " << strerror(errno);
        return -1;
    }
    mPicOn = 0;
    LOG_DEBUG << " EDISPLAY_PIC_OFF ";
    return 0;
}

// Raising and lowering the picture plane over the video plane.
int Display::drm_show_picture(ENUM_PIC_MODE mode, ENUM_PIC_HOME_UPDATE home)
{
    std::shared_ptr<CMirrorCtrl> ctx = spMirrorCtrlPtr;
    if (mode == EDISPLAY_PIC_OFF) {
        PlaneLock lock;
        paint_display_bufs_black();
        return lower_picture_plane();
    }
    // The home text is drawn by the on-screen display, which takes its own
    // lock before the plane lock.
    const DisplayHooks& hooks = display_hooks();
    if (home == EDISPLAY_HOME_UPDATE && ctx && ctx->factory_resetting == 0) {
        if (ctx->pairing_state != 0) {
            if (hooks.osd_draw_home) hooks.osd_draw_home();
        } else if (hooks.osd_draw_info) {
            hooks.osd_draw_info("Pairing finished.");
        }
    }
    PlaneLock lock;
    if (!mPicPlane) return 0;
    if (set_plane_zpos(mPicPlane, 7) != 0) {
        LOG_ERROR << "set mPicPlane:" << static_cast<void*>(mPicPlane) << " zpos property failed " << strerror(errno);
        return -1;
    }
    mPicOn = 1;
    LOG_DEBUG << " EDISPLAY_PIC_ON ";
    return 0;
}

// Draws one picture into its buffer. Only the black screen is drawn here; the
// picture files (logo, home, update pictures, cursor image) need the picture
// decoders, which this build does not have yet, and fail.
int Display::update_picture(ENUM_PICTURE_TYPE type)
{
    PlaneLock lock;
    if (!mCrtc || !mCrtc->scanout) return -1;
    if (type < PIC_LOGO || type > PIC_CURSOR) {
        LOG_ERROR << "unknow pic type " << int(type);
        return -1;
    }
    if (type == PIC_CURSOR && !mCursorBo) return -1;
    mPicType = type;
    if (type == PIC_BLACK) {
        fill_bo(mCrtc->scanout, 255, 0, 0, 0);
        LOG_DEBUG << " pain black ok...";
        return 0;
    }
    LOG_WARN << "picture " << int(type) << " not drawn: no picture decoder";
    return -1;
}
