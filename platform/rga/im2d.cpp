/*
 * Wraps buffers into rga_buffer_t and blends them src-over on the CPU. imblend_t checks usage and
 * formats and maps both buffers through rga_surface_open. When a rotation bit is set, it turns the
 * source into a thread-local copy. It then blends row by row over the overlap and reports the
 * written area with rga_buffer_written.
 */
#include "rga/im2d.h"

#include <libyuv/rotate_argb.h>

#include <algorithm>
#include <vector>

#include "rga/rga_surface.h"

namespace {

thread_local std::vector<uint8_t> t_turned;

rga_buffer_t wrap(void* vir_addr, int fd, int width, int height, int format, int wstride, int hstride)
{
    rga_buffer_t b{};
    b.vir_addr = vir_addr;
    b.fd = fd;
    b.width = width;
    b.height = height;
    b.wstride = wstride;
    b.hstride = hstride;
    b.format = format;
    return b;
}

int open_whole(const rga_buffer_t& b, RgaSurface& out)
{
    rga_rect_t rect;
    rga_set_rect(&rect, 0, 0, b.width, b.height, b.wstride, b.hstride, b.format);
    return rga_surface_open(b.vir_addr, b.fd, rect, out);
}

} // namespace

rga_buffer_t wrapbuffer_virtualaddr(void* vir_addr, int width, int height, int format, int wstride, int hstride)
{
    return wrap(vir_addr, -1, width, height, format, wstride, hstride);
}

rga_buffer_t wrapbuffer_fd(int fd, int width, int height, int format, int wstride, int hstride)
{
    return wrap(nullptr, fd, width, height, format, wstride, hstride);
}

IM_STATUS imblend_t(rga_buffer_t srcA, rga_buffer_t srcB, rga_buffer_t dst, int usage, int sync)
{
    // srcB counts as empty when its address is null and its descriptor is not above 0.
    if (srcB.vir_addr || srcB.fd > 0) return IM_STATUS_INVALID_PARAM; // three-operand form unused
    if (!(usage & IM_ALPHA_BLEND_SRC_OVER)) return IM_STATUS_INVALID_PARAM;
    if (!rga_is_rgb32(srcA.format) || !rga_is_rgb32(dst.format)) return IM_STATUS_INVALID_PARAM;
    RgaSurface s, d;
    if (open_whole(srcA, s) != 0 || open_whole(dst, d) != 0) return IM_STATUS_INVALID_PARAM;

    libyuv::RotationMode mode = libyuv::kRotate0;
    // Only one rotation applies: when several bits are set, 90 wins over 180, and 180 over 270.
    if (usage & IM_HAL_TRANSFORM_ROT_90) mode = libyuv::kRotate90;
    else if (usage & IM_HAL_TRANSFORM_ROT_180) mode = libyuv::kRotate180;
    else if (usage & IM_HAL_TRANSFORM_ROT_270) mode = libyuv::kRotate270;
    if (mode != libyuv::kRotate0) {
        bool swap = mode != libyuv::kRotate180;
        int w = swap ? s.height : s.width, h = swap ? s.width : s.height;
        // t_turned is reused by later calls on this thread, so s.pixels stays valid only until
        // this thread's next blend.
        t_turned.resize(static_cast<size_t>(w) * h * 4);
        libyuv::ARGBRotate(s.pixels, s.stride, t_turned.data(), w * 4, s.width, s.height, mode);
        s.pixels = t_turned.data();
        s.width = w;
        s.height = h;
        s.stride = w * 4;
    }

    // Any value outside 1..254 means no scaling.
    unsigned global = srcA.global_alpha > 0 && srcA.global_alpha < 255 ? srcA.global_alpha : 255;
    bool swap_rb = srcA.format != dst.format; // alpha is byte 3 in both orders
    // Only the overlap of the two surfaces, measured from their top-left corners, is blended.
    int w = std::min(s.width, d.width), h = std::min(s.height, d.height);
    for (int row = 0; row < h; ++row) {
        const uint8_t* sp = s.pixels + static_cast<size_t>(row) * s.stride;
        uint8_t* dp = d.pixels + static_cast<size_t>(row) * d.stride;
        for (int x = 0; x < w; ++x, sp += 4, dp += 4) {
            // Example: source alpha 200 with global 128 gives a = 25600 / 255 = 100.
            unsigned a = sp[3] * global / 255;
            if (a == 0) continue;
            unsigned c0 = swap_rb ? sp[2] : sp[0], c2 = swap_rb ? sp[0] : sp[2];
            unsigned inv = 255 - a;
            dp[0] = static_cast<uint8_t>((c0 * a + dp[0] * inv + 127) / 255);
            dp[1] = static_cast<uint8_t>((sp[1] * a + dp[1] * inv + 127) / 255);
            dp[2] = static_cast<uint8_t>((c2 * a + dp[2] * inv + 127) / 255);
            // Output alpha is a + dst_alpha × (255 − a) / 255, rounded. With a = 100 over an alpha
            // of 255, it is 100 + 155 = 255.
            dp[3] = static_cast<uint8_t>(a + (dp[3] * inv + 127) / 255);
        }
    }
    rga_rect_t written;
    rga_set_rect(&written, 0, 0, w, h, dst.wstride, dst.hstride, dst.format);
    rga_buffer_written(dst.vir_addr, dst.fd, written);
    return IM_STATUS_SUCCESS;
}
