/*
 * Turns one side of a blit into an RgaSurface whose bounds are checked, with pointers to the
 * rectangle's first pixel and, for NV12, its first chroma pair. A descriptor buffer is mapped, and
 * `hold` keeps that mapping alive. rga_surface_bytes gives the size the whole surface needs, which
 * is checked against the mapping. After drawing, rga_buffer_written passes the rectangle and its
 * byte pitch on to the display.
 */
#include "rga/rga_surface.h"

#include <cerrno>

#include "drm/kms_device.h"

bool rga_is_rgb32(int format) { return format == RK_FORMAT_RGBA_8888 || format == RK_FORMAT_ARGB_8888; }

bool rga_is_nv12(int format) { return format == RK_FORMAT_YCbCr_420_SP; }

size_t rga_surface_bytes(int format, int wstride, int hstride)
{
    // Widening before the multiply keeps large strides from overflowing int.
    size_t area = static_cast<size_t>(wstride) * static_cast<size_t>(hstride);
    if (rga_is_rgb32(format)) return area * 4;
    // Full luma plus half-size chroma, e.g. 1920 x 1088 gives 2088960 * 3 / 2 = 3133440 bytes.
    if (rga_is_nv12(format)) return area * 3 / 2;
    return 0;
}

int rga_surface_open(void* vir_addr, int fd, const rga_rect_t& rect, RgaSurface& out)
{
    if (!rga_is_rgb32(rect.format) && !rga_is_nv12(rect.format)) return -EINVAL;
    int x = rect.xoffset, y = rect.yoffset, w = rect.width, h = rect.height;
    if (rga_is_nv12(rect.format)) {
        if (rect.wstride % 2 || rect.hstride % 2) return -EINVAL;
        // Each chroma pair covers 2 x 2 luma pixels, so the rectangle is taken down to even
        // values, e.g. x 5, w 7 becomes x 4, w 6.
        x &= ~1;
        y &= ~1;
        w &= ~1;
        h &= ~1;
    }
    if (x < 0 || y < 0 || w <= 0 || h <= 0 || rect.wstride <= 0 || rect.hstride <= 0) return -EINVAL;
    // This is checked after the rounding, so an NV12 rectangle is tested as it will be used.
    if (x + w > rect.wstride || y + h > rect.hstride) return -EINVAL;

    uint8_t* base = static_cast<uint8_t*>(vir_addr);
    if (fd > 0) {
        out.hold = dmabuf_map(fd);
        if (!out.hold) return -EBADF;
        // The whole surface must fit in the mapping, not just the rectangle, because the chroma
        // offset is counted from the full luma plane.
        if (out.hold->size < rga_surface_bytes(rect.format, rect.wstride, rect.hstride)) return -EINVAL;
        base = out.hold->data;
    }
    if (!base) return -EINVAL;

    out.format = rect.format;
    out.width = w;
    out.height = h;
    if (rga_is_rgb32(rect.format)) {
        out.stride = rect.wstride * 4;
        out.pixels = base + static_cast<size_t>(y) * out.stride + static_cast<size_t>(x) * 4;
    } else {
        out.stride = rect.wstride;
        out.pixels = base + static_cast<size_t>(y) * out.stride + x;
        // The chroma plane starts after wstride x hstride luma bytes and has one row per two luma
        // rows. An even x is also the byte offset of its U,V pair.
        out.uv = base + static_cast<size_t>(rect.wstride) * rect.hstride + static_cast<size_t>(y / 2) * out.stride + x;
    }
    return 0;
}

void rga_buffer_written(void* vir_addr, int fd, const rga_rect_t& rect)
{
    KmsWrittenArea area;
    area.x = static_cast<uint32_t>(rect.xoffset);
    area.y = static_cast<uint32_t>(rect.yoffset);
    area.width = static_cast<uint32_t>(rect.width);
    area.height = static_cast<uint32_t>(rect.height);
    // The pitch is in bytes, as in the surface's stride.
    area.pitch = static_cast<uint32_t>(rga_is_rgb32(rect.format) ? rect.wstride * 4 : rect.wstride);
    kms_buffer_written(fd > 0 ? fd : -1, vir_addr, &area);
}
