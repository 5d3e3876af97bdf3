#include <cerrno>
#include <cstring>

#include "boxroot/box_root.h"
#include "log/Logging.h"
#include "main.h"
#include "rkdrm/display.h"
#include "rkdrm/display_hooks.h"
#include "rkdrm/picture_decode.h"
#include "rkdrm/plane_lock.h"

// Full-screen pictures on the picture plane (logo, home, update pictures,
// pictures from a USB disk) and the cursor image.

namespace {

const char* picture_name(ENUM_PICTURE_TYPE type)
{
    switch (type) {
    case PIC_LOGO: return "PIC_LOGO";
    case PIC_HOME: return "PIC_HOME";
    case PIC_UPGRADING: return "PIC_UPGRADING";
    case PIC_UPGRADED: return "PIC_UPGRADED";
    case PIC_CURSOR: return "PIC_CURSOR";
    default: return "PIC_BLACK";
    }
}

// The picture file of a type, as the box names it.
std::string picture_file(ENUM_PICTURE_TYPE type, int display_mode)
{
    switch (type) {
    case PIC_LOGO: return "/picture/logo.jpg";
    case PIC_HOME: return "/picture/home.jpg";
    case PIC_UPGRADING: return "/picture/loading.jpg";
    case PIC_UPGRADED: {
        const DisplayHooks& hooks = display_hooks();
        std::string path = hooks.update_picture_path ? hooks.update_picture_path() : "";
        return path.empty() ? "/picture/update.jpg" : path;
    }
    case PIC_CURSOR:
        return display_mode == DISPLAY_MODE_PORTRAIT_90 || display_mode == DISPLAY_MODE_PORTRAIT_270
                   ? "/root/cursor/circle-128.png"
                   : "/root/cursor/cursor-128.png";
    default: return "";
    }
}

} // namespace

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

int Display::update_picture(ENUM_PICTURE_TYPE type)
{
    unsigned char* target;
    {
        PlaneLock lock;
        if (!mCrtc || !mCrtc->scanout || !mCrtc->scanout->map_addr) return -1;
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
        target = static_cast<unsigned char*>(type == PIC_CURSOR ? mCursorBo->ptr : mCrtc->scanout->map_addr);
    }
    // Files are decoded without the plane lock, so a large picture holds up
    // no cursor move; the buffer is looked up again for the copy.
    std::string path = box_path(picture_file(type, mDisplayMode));
    int ret = type == PIC_CURSOR ? png2argb(path.c_str(), target, type) : jpeg2argb(path.c_str(), target, type);
    if (ret == 0)
        LOG_DEBUG << picture_name(type) << " ok...";
    else
        LOG_ERROR << picture_name(type) << " failed...";
    return ret;
}

// The buffer a picture of this type is stretched over, as it is now. Under
// the plane lock.
bool Display::picture_target(ENUM_PICTURE_TYPE type, PictureTarget& out) const
{
    if (type == PIC_CURSOR) {
        if (!mCursorBo || !mCursorBo->ptr) return false;
        out = {static_cast<unsigned char*>(mCursorBo->ptr), mCursorW, mCursorH, static_cast<int>(mCursorBo->pitch / 4)};
        return true;
    }
    if (!mCrtc || !mCrtc->scanout || !mCrtc->scanout->map_addr) return false;
    const sp_bo* bo = mCrtc->scanout;
    out = {static_cast<unsigned char*>(bo->map_addr), static_cast<int>(bo->width), static_cast<int>(bo->height),
           static_cast<int>(bo->pitch / 4)};
    return true;
}

int Display::blit_picture(const uint8_t* pixels, uint32_t w, uint32_t h, ENUM_PICTURE_TYPE type)
{
    PlaneLock lock;
    PictureTarget target;
    if (!picture_target(type, target)) {
        LOG_ERROR << "rga copy blit failed: no buffer";
        return -1;
    }
    return copy_picture(pixels, w, h, target.addr, -1, target.width, target.height, target.stride);
}

// `dst` names the buffer the caller means; the picture goes to the buffer of
// that type as it is after decoding (a mode change may have replaced it).
int Display::jpeg2argb(const char* path, unsigned char* dst, ENUM_PICTURE_TYPE type)
{
    if (type == PIC_HOME && draw_jpeg_cache() == 0) return 0;
    if (!path || !dst) {
        LOG_ERROR << "jpeg2argb params err";
        return -1;
    }
    PictureBuffer picture;
    if (decode_jpeg_file(path, picture) != 0) return -1;
    int ret = blit_picture(picture.pixels.get(), picture.width, picture.height, type);
    if (type == PIC_HOME) {
        std::lock_guard<std::mutex> guard(mJpgCacheLock);
        if (mJpgCache.empty()) mJpgCache = std::move(picture);
    }
    return ret;
}

int Display::png2argb(const char* path, unsigned char* dst, ENUM_PICTURE_TYPE type)
{
    if (!path || !dst) return -1;
    PictureBuffer picture;
    if (decode_png_file(path, picture) != 0) return -1;
    return blit_picture(picture.pixels.get(), picture.width, picture.height, type);
}

int Display::draw_jpeg_cache()
{
    PlaneLock lock;
    // Held while the cache is drawn: the web thread may empty it meanwhile.
    std::lock_guard<std::mutex> guard(mJpgCacheLock);
    PictureTarget target;
    if (mJpgCache.empty() || !picture_target(PIC_HOME, target)) return -1;
    if (copy_picture(mJpgCache.pixels.get(), mJpgCache.width, mJpgCache.height, target.addr, -1, target.width,
                     target.height, target.stride) != 0)
        return -1;
    LOG_DEBUG << "rga blit ok...";
    return 0;
}

void Display::invalidate_jpg_cache()
{
    PictureBuffer old;
    {
        std::lock_guard<std::mutex> guard(mJpgCacheLock);
        old = std::move(mJpgCache);
    }
}

// A picture from a USB disk, stretched over the picture plane, which is raised.
void Display::show_picture_pixels(const uint8_t* pixels, uint32_t w, uint32_t h)
{
    PlaneLock lock;
    if (!mPicPlane || !mPicPlane->bo) return;
    blit_picture(pixels, w, h, PIC_LOGO);
    drm_show_picture(EDISPLAY_PIC_ON, EDISPLAY_HOME_KEEP);
}

void Display::show_jpg_file(const char* path)
{
    if (mResChanging || !path) return;
    PictureBuffer picture;
    if (decode_jpeg_file(path, picture) != 0) return;
    show_picture_pixels(picture.pixels.get(), picture.width, picture.height);
}

void Display::show_png_file(const char* path)
{
    if (mResChanging || !path) return;
    PictureBuffer picture;
    if (decode_png_file(path, picture) != 0) return;
    show_picture_pixels(picture.pixels.get(), picture.width, picture.height);
}

void Display::show_spot_file(const char* path, SpotFormat format, const char* tag)
{
    if (mResChanging || !path) return;
    spot::image image;
    if (decode_spot_file(path, format, image, tag) != 0) return;
    const uint8_t* pixels = image.bgra();
    show_picture_pixels(pixels, static_cast<uint32_t>(image.w), static_cast<uint32_t>(image.h));
}

void Display::show_bmp_file(const char* path) { show_spot_file(path, SpotFormat::Bmp, "show_bmp_file"); }

void Display::show_png_file_spot(const char* path) { show_spot_file(path, SpotFormat::Png, "show_png_file_spot"); }

bool Display::picture_is_on()
{
    PlaneLock lock;
    if (!mDev || !mPicPlane || !mCrtc) return false;
    uint64_t zpos = 0;
    return drm_plane_get_property(mDev->fd, mPicPlane->plane, "zpos", &zpos) == 1 && zpos == 7;
}
