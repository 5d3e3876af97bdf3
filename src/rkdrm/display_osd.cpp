/*
 * Blends a caller's ARGB image at position x, y onto the picture plane's mapped buffer with RGA
 * source-over, after checking that the region fits on that buffer.
 */
#include "log/Logging.h"
#include "rga/im2d.h"
#include "rkdrm/display.h"
#include "rkdrm/plane_lock.h"

int Display::drm_show_osd(int x, int y, int w, int h, const void* argb)
{
    PlaneLock lock;
    const sp_bo* target = mPicPlane ? mPicPlane->bo : nullptr;
    // The region must lie on the plane's buffer: the blend writes there.
    if (!argb || !target || !target->map_addr || x < 0 || y < 0 || w <= 0 || h <= 0 ||
        static_cast<uint32_t>(x) + static_cast<uint32_t>(w) > target->width ||
        static_cast<uint32_t>(y) + static_cast<uint32_t>(h) > target->height) {
        LOG_ERROR << " rga blit fail ";
        return -1;
    }
    // Pixel x, y lies y rows of pitch bytes in, plus 4 bytes per ARGB pixel. Example: pitch 7680,
    // x 10 and y 2 give 15360 + 40 = 15400.
    auto* at = static_cast<uint8_t*>(target->map_addr) + static_cast<size_t>(y) * target->pitch +
               static_cast<size_t>(x) * 4;
    rga_buffer_t src = wrapbuffer_virtualaddr(const_cast<void*>(argb), w, h, RK_FORMAT_ARGB_8888, w, h);
    // With full global alpha, only the image's own per-pixel alpha decides the blend.
    src.global_alpha = 255;
    // The destination stride is given in pixels, so pitch is divided by 4.
    rga_buffer_t dst = wrapbuffer_virtualaddr(at, w, h, RK_FORMAT_ARGB_8888, static_cast<int>(target->pitch / 4), h);
    rga_buffer_t none{};
    if (imblend_t(src, none, dst, IM_ALPHA_BLEND_SRC_OVER, 1) != IM_STATUS_SUCCESS) {
        LOG_ERROR << " rga blit fail ";
        return -1;
    }
    LOG_DEBUG << " rga blit ok ";
    return 0;
}
