#include "rga/rga.h"

#include <libyuv/convert_argb.h>
#include <libyuv/convert_from_argb.h>
#include <libyuv/planar_functions.h>
#include <libyuv/rotate.h>
#include <libyuv/rotate_argb.h>
#include <libyuv/scale.h>
#include <libyuv/scale_argb.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "rga/rga_surface.h"

namespace {

// Work space of one thread: a turned source, a scaled intermediate, rows
// and chroma planes of a scaling.
thread_local std::vector<uint8_t> t_turned;
thread_local std::vector<uint8_t> t_scaled;
thread_local std::vector<uint8_t> t_rows;
thread_local std::vector<uint8_t> t_chroma;

bool rotation_mode(int rotation, libyuv::RotationMode& mode)
{
    switch (rotation) {
    case HAL_TRANSFORM_ROT_0: mode = libyuv::kRotate0; return true;
    case HAL_TRANSFORM_ROT_90: mode = libyuv::kRotate90; return true;
    case HAL_TRANSFORM_ROT_180: mode = libyuv::kRotate180; return true;
    case HAL_TRANSFORM_ROT_270: mode = libyuv::kRotate270; return true;
    default: return false;
    }
}

// A tightly packed surface of w x h in buf.
RgaSurface packed_surface(std::vector<uint8_t>& buf, int format, int w, int h)
{
    RgaSurface s;
    s.format = format;
    s.width = w;
    s.height = h;
    if (rga_is_nv12(format)) {
        buf.resize(static_cast<size_t>(w) * h * 3 / 2);
        s.stride = w;
        s.pixels = buf.data();
        s.uv = buf.data() + static_cast<size_t>(w) * h;
    } else {
        buf.resize(static_cast<size_t>(w) * h * 4);
        s.stride = w * 4;
        s.pixels = buf.data();
    }
    return s;
}

RgaSurface turn(const RgaSurface& src, libyuv::RotationMode mode)
{
    bool swap = mode == libyuv::kRotate90 || mode == libyuv::kRotate270;
    int w = swap ? src.height : src.width;
    int h = swap ? src.width : src.height;
    RgaSurface out = packed_surface(t_turned, src.format, w, h);
    if (rga_is_nv12(src.format)) {
        libyuv::RotatePlane(src.pixels, src.stride, out.pixels, out.stride, src.width, src.height, mode);
        // Each U, V pair turns as one 16-bit sample.
        libyuv::RotatePlane_16(reinterpret_cast<const uint16_t*>(src.uv), src.stride / 2,
                               reinterpret_cast<uint16_t*>(out.uv), out.stride / 2, src.width / 2, src.height / 2, mode);
    } else {
        libyuv::ARGBRotate(src.pixels, src.stride, out.pixels, out.stride, src.width, src.height, mode);
    }
    return out;
}

// The rows kept lie three rows apart, too far for the processor to fetch
// the next one ahead by itself, so it is asked for while this one is split.
constexpr int kRowsAhead = 2;

void prefetch_row(const uint8_t* row, int bytes)
{
    for (int i = 0; i < bytes; i += 64) __builtin_prefetch(row + i);
}

// An NV12 picture at a third of its size, as libyuv samples it (the middle
// pixel and the middle row of every three), through its SIMD row splitters:
// its scaler takes a plain C loop for this ratio. A row of three-pixel
// groups splits like RGB, the middle plane being the one kept.
void third_nv12(const RgaSurface& src, const RgaSurface& dst)
{
    const int w = dst.width, h = dst.height; // even, as NV12 surfaces are
    t_rows.resize(static_cast<size_t>(w) * 2);
    uint8_t* first = t_rows.data();
    uint8_t* last = t_rows.data() + w; // the two outer pixels of each group, written over row after row
    for (int y = 0; y < h; ++y) {
        if (y + kRowsAhead < h) prefetch_row(src.pixels + src.stride * (1 + 3 * (y + kRowsAhead)), 3 * w);
        libyuv::SplitRGBPlane(src.pixels + src.stride * (1 + 3 * y), 0, first, 0, dst.pixels + dst.stride * y, 0,
                              last, 0, w, 1);
    }
    // Chroma: every third row split into U and V, each cut to a third, then joined again.
    const int cw = w / 2, ch = h / 2;
    t_chroma.resize(static_cast<size_t>(cw) * ch * 8);
    uint8_t* u = t_chroma.data();
    uint8_t* v = u + static_cast<size_t>(cw) * 3 * ch;
    uint8_t* u3 = v + static_cast<size_t>(cw) * 3 * ch;
    uint8_t* v3 = u3 + static_cast<size_t>(cw) * ch;
    for (int y = 0; y < ch; ++y) {
        if (y + kRowsAhead < ch) prefetch_row(src.uv + src.stride * (1 + 3 * (y + kRowsAhead)), 3 * w);
        const size_t at = static_cast<size_t>(cw) * 3 * y;
        libyuv::SplitUVPlane(src.uv + src.stride * (1 + 3 * y), 0, u + at, 0, v + at, 0, cw * 3, 1);
    }
    libyuv::SplitRGBPlane(u, cw * 3, first, 0, u3, cw, last, 0, cw, ch);
    libyuv::SplitRGBPlane(v, cw * 3, first, 0, v3, cw, last, 0, cw, ch);
    libyuv::MergeUVPlane(u3, cw, v3, cw, dst.uv, dst.stride, cw, ch);
}

void scale_same_format(const RgaSurface& src, const RgaSurface& dst)
{
    if (rga_is_nv12(src.format) && src.width == dst.width * 3 && src.height == dst.height * 3) {
        third_nv12(src, dst);
        return;
    }
    if (rga_is_nv12(src.format)) {
        libyuv::NV12Scale(src.pixels, src.stride, src.uv, src.stride, src.width, src.height, dst.pixels, dst.stride,
                          dst.uv, dst.stride, dst.width, dst.height, libyuv::kFilterBilinear);
    } else {
        libyuv::ARGBScale(src.pixels, src.stride, src.width, src.height, dst.pixels, dst.stride, dst.width,
                          dst.height, libyuv::kFilterBilinear);
    }
}

// Same size, other format.
void convert(const RgaSurface& src, const RgaSurface& dst)
{
    int w = dst.width, h = dst.height;
    if (rga_is_nv12(src.format)) {
        if (dst.format == RK_FORMAT_ARGB_8888)
            libyuv::NV12ToARGB(src.pixels, src.stride, src.uv, src.stride, dst.pixels, dst.stride, w, h);
        else
            libyuv::NV12ToABGR(src.pixels, src.stride, src.uv, src.stride, dst.pixels, dst.stride, w, h);
    } else if (rga_is_nv12(dst.format)) {
        if (src.format == RK_FORMAT_ARGB_8888)
            libyuv::ARGBToNV12(src.pixels, src.stride, dst.pixels, dst.stride, dst.uv, dst.stride, w, h);
        else
            libyuv::ABGRToNV12(src.pixels, src.stride, dst.pixels, dst.stride, dst.uv, dst.stride, w, h);
    } else {
        // The two 32-bit orders differ by red and blue.
        libyuv::ARGBToABGR(src.pixels, src.stride, dst.pixels, dst.stride, w, h);
    }
}

// BT.601 studio range, as the decoder's pictures are.
void rgb_to_yuv(uint32_t argb, uint8_t& y, uint8_t& u, uint8_t& v)
{
    int r = (argb >> 16) & 0xff, g = (argb >> 8) & 0xff, b = argb & 0xff;
    y = static_cast<uint8_t>(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16);
    u = static_cast<uint8_t>(((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128);
    v = static_cast<uint8_t>(((112 * r - 94 * g - 18 * b + 128) >> 8) + 128);
}

} // namespace

void rga_set_rect(rga_rect_t* rect, int x, int y, int w, int h, int wstride, int hstride, int format)
{
    if (!rect) return;
    rect->xoffset = x;
    rect->yoffset = y;
    rect->width = w;
    rect->height = h;
    rect->wstride = wstride;
    rect->hstride = hstride;
    rect->format = format;
    rect->size = static_cast<int>(rga_surface_bytes(format, wstride, hstride));
}

int c_RkRgaBlit(rga_info_t* src, rga_info_t* dst, rga_info_t* src1)
{
    if (!src || !dst || src1) return -EINVAL;
    libyuv::RotationMode mode;
    if (!rotation_mode(src->rotation, mode)) return -EINVAL;
    RgaSurface s, d;
    int ret = rga_surface_open(src->virAddr, src->fd, src->rect, s);
    if (ret == 0) ret = rga_surface_open(dst->virAddr, dst->fd, dst->rect, d);
    if (ret != 0) return ret;

    if (mode != libyuv::kRotate0) s = turn(s, mode);
    if (s.format == d.format) {
        scale_same_format(s, d);
    } else if (s.width == d.width && s.height == d.height) {
        convert(s, d);
    } else {
        // Scale in the source's format, then convert at the final size.
        RgaSurface mid = packed_surface(t_scaled, s.format, d.width, d.height);
        scale_same_format(s, mid);
        convert(mid, d);
    }
    rga_buffer_written(dst->virAddr, dst->fd, dst->rect);
    return 0;
}

int c_RkRgaColorFill(rga_info_t* dst)
{
    if (!dst) return -EINVAL;
    RgaSurface d;
    int ret = rga_surface_open(dst->virAddr, dst->fd, dst->rect, d);
    if (ret != 0) return ret;
    uint32_t argb = dst->color;
    if (d.format == RK_FORMAT_ARGB_8888) {
        libyuv::ARGBRect(d.pixels, d.stride, 0, 0, d.width, d.height, argb);
    } else if (d.format == RK_FORMAT_RGBA_8888) {
        uint32_t abgr = (argb & 0xff00ff00u) | ((argb >> 16) & 0xffu) | ((argb & 0xffu) << 16);
        libyuv::ARGBRect(d.pixels, d.stride, 0, 0, d.width, d.height, abgr);
    } else {
        uint8_t y, u, v;
        rgb_to_yuv(argb, y, u, v);
        libyuv::SetPlane(d.pixels, d.stride, d.width, d.height, y);
        uint16_t pair = static_cast<uint16_t>(u | (v << 8));
        for (int row = 0; row < d.height / 2; ++row) {
            uint8_t* line = d.uv + static_cast<size_t>(row) * d.stride;
            for (int k = 0; k < d.width / 2; ++k) std::memcpy(line + 2 * k, &pair, 2);
        }
    }
    rga_buffer_written(dst->virAddr, dst->fd, dst->rect);
    return 0;
}
