/*
 * Composes the virtual display's output picture in software. It checks framebuffers against their
 * memory, maps planes to output rectangles, and for each changed area draws the visible planes
 * from the bottom up over black into a 32-bit buffer. A scaled plane is resized into a per-plane
 * cache that source() fills on first use in a composition and compose() marks stale at its start.
 * write_to goes the other way, scaling a finished picture into a writeback framebuffer and
 * converting it to NV12 when needed. libyuv does the conversion and scaling; translucent ARGB is
 * blended here channel by channel.
 */
#include "drm/virtual_compose.h"

#include <drm_fourcc.h>
#include <libyuv/convert_argb.h>
#include <libyuv/convert_from_argb.h>
#include <libyuv/planar_functions.h>
#include <libyuv/scale.h>
#include <libyuv/scale_argb.h>

#include <algorithm>

// Planes on screen are read while other threads draw into them, as a display
// controller scans out memory that the 2D engine writes; those reads are
// not synchronised on purpose.
#define VKMS_SCANOUT __attribute__((no_sanitize("thread")))

bool vkms_format_supported(uint32_t format)
{
    // These three formats are the only ones the composer has paths for: 32-bit copy or blend, and
    // NV12 conversion.
    return format == DRM_FORMAT_XRGB8888 || format == DRM_FORMAT_ARGB8888 || format == DRM_FORMAT_NV12;
}

bool vkms_framebuffer_fits(const VkmsFramebuffer& fb)
{
    // A zero size or an unknown format is refused before any size arithmetic.
    if (fb.width == 0 || fb.height == 0 || !vkms_format_supported(fb.format)) return false;
    bool nv12 = fb.format == DRM_FORMAT_NV12;
    // NV12 chroma covers 2x2 pixel blocks, so an odd size would leave half a block; 1921x1080 is
    // refused.
    if (nv12 && (fb.width % 2 || fb.height % 2)) return false;
    int planes = nv12 ? 2 : 1;
    for (int i = 0; i < planes; ++i) {
        const auto& memory = fb.memory[i];
        // Bytes a row needs: width for NV12 luma and also for its interleaved chroma row (width/2
        // pairs of two bytes), four bytes a pixel otherwise.
        uint64_t row = nv12 ? fb.width : uint64_t{fb.width} * 4;
        uint64_t rows = (nv12 && i == 1) ? fb.height / 2 : fb.height;
        if (!memory || fb.pitches[i] < row) return false;
        // The last row ends at offset + pitch*(rows-1) + row, worked in 64 bits; XRGB 100x50 with
        // pitch 448 and offset 0 needs 448*49 + 400 = 22352 bytes.
        if (fb.offsets[i] + uint64_t{fb.pitches[i]} * (rows - 1) + row > memory->size) return false;
    }
    return true;
}

VkmsRect VkmsRect::intersect(const VkmsRect& r) const
{
    VkmsRect out;
    out.x = std::max(x, r.x);
    out.y = std::max(y, r.y);
    // The width or height comes out zero or negative when the rectangles do not overlap; such
    // results are set to 0x0.
    out.w = std::min(right(), r.right()) - out.x;
    out.h = std::min(bottom(), r.bottom()) - out.y;
    if (out.empty()) out.w = out.h = 0;
    return out;
}

VkmsRect VkmsRect::unite(const VkmsRect& r) const
{
    // An empty rectangle adds nothing, so uniting with it gives the other one unchanged.
    if (empty()) return r;
    if (r.empty()) return *this;
    VkmsRect out;
    out.x = std::min(x, r.x);
    out.y = std::min(y, r.y);
    out.w = std::max(right(), r.right()) - out.x;
    out.h = std::max(bottom(), r.bottom()) - out.y;
    return out;
}

VkmsRect vkms_plane_rect(const VkmsPlaneView& p)
{
    // A plane with no size on either side covers nothing.
    if (p.w == 0 || p.h == 0 || p.src_w == 0 || p.src_h == 0) return {};
    // Far enough off the output, sizes and positions are cut so that no sum overflows.
    constexpr int32_t kFar = 1 << 24;
    VkmsRect r;
    r.x = std::clamp(p.x, -kFar, kFar);
    r.y = std::clamp(p.y, -kFar, kFar);
    // w and h are unsigned; limiting them before the cast keeps them positive as int32_t.
    r.w = static_cast<int32_t>(std::min<uint32_t>(p.w, kFar));
    r.h = static_cast<int32_t>(std::min<uint32_t>(p.h, kFar));
    return r;
}

// XRGB8888 and NV12 carry no alpha, so only ARGB8888 with a blend mode other than None lets lower
// planes show.
bool vkms_plane_opaque(const VkmsPlaneView& p) { return p.fb->format != DRM_FORMAT_ARGB8888 || p.blend == 0; }

VKMS_SCANOUT void VkmsComposer::compose(const std::vector<VkmsPlaneView>& planes, uint32_t width, uint32_t height,
                                        uint8_t* out, size_t stride, const std::vector<VkmsRect>& areas)
{
    // Kept for draw(), which is called only from within this composition.
    out_ = out;
    out_stride_ = stride;
    scaled_.resize(planes.size());
    // No scaled copy is ready at the start of a composition, since the framebuffers may have been
    // drawn into; the buffers keep their capacity.
    scaled_ready_.assign(planes.size(), false);
    const VkmsRect screen{0, 0, static_cast<int32_t>(width), static_cast<int32_t>(height)};
    for (const VkmsRect& wanted : areas) {
        // From an even pixel to an even pixel, whole chroma pairs of NV12.
        VkmsRect even;
        even.x = wanted.x & ~1;
        even.y = wanted.y & ~1;
        // The right edge is rounded up to even: an area at x=3, w=4 (right 7) becomes x=2, right
        // 8, w=6.
        even.w = ((wanted.right() + 1) & ~1) - even.x;
        even.h = ((wanted.bottom() + 1) & ~1) - even.y;
        // Clipped to the screen, since widening and the given areas may reach past it.
        const VkmsRect area = even.intersect(screen);
        if (area.empty()) continue;
        // The highest plane that hides everything under it here.
        size_t first = 0;
        bool hidden = false;
        // Searched from the top: the first opaque plane that covers the whole area makes every
        // plane below it, and the black fill, unneeded there.
        for (size_t i = planes.size(); i-- > 0;) {
            if (vkms_plane_opaque(planes[i]) && vkms_plane_rect(planes[i]).contains(area)) {
                first = i;
                hidden = true;
                break;
            }
        }
        // With no covering plane the area is first cleared to opaque black, alpha byte 0xff.
        if (!hidden)
            libyuv::ARGBRect(out, static_cast<int>(stride), area.x, area.y, area.w, area.h, 0xff000000u);
        // Starting at first draws the covering plane and everything above it, lowest first, so
        // blending sees the pixels beneath.
        for (size_t i = first; i < planes.size(); ++i) {
            const VkmsRect part = area.intersect(vkms_plane_rect(planes[i]));
            if (!part.empty()) draw(i, planes[i], part);
        }
    }
}

VKMS_SCANOUT VkmsComposer::Source VkmsComposer::source(size_t index, const VkmsPlaneView& p)
{
    const VkmsFramebuffer& fb = *p.fb;
    const bool nv12 = fb.format == DRM_FORMAT_NV12;
    Source s;
    uint32_t sx = p.src_x, sy = p.src_y;
    if (nv12) { // chroma pairs start on even pixels
        sx &= ~1u;
        sy &= ~1u;
    }
    const size_t bpp = nv12 ? 1 : 4;
    // Points at the source rectangle's top-left pixel: row sy times the pitch, plus sx times the
    // bytes a pixel.
    s.y = fb.memory[0]->data + fb.offsets[0] + size_t{sy} * fb.pitches[0] + size_t{sx} * bpp;
    s.y_stride = fb.pitches[0];
    if (nv12) {
        // Chroma has half as many rows, so row sy/2; each U,V pair serves two pixels, so for an
        // even sx the byte offset equals sx.
        s.uv = fb.memory[1]->data + fb.offsets[1] + size_t{sy / 2} * fb.pitches[1] + sx;
        s.uv_stride = fb.pitches[1];
    }
    // Unscaled planes are read straight from the framebuffer.
    if (p.src_w == p.w && p.src_h == p.h) return s;

    // Scaled to its size on the output, once for all areas of this composition.
    std::vector<uint8_t>& buf = scaled_[index];
    const size_t area = size_t{p.w} * p.h;
    // A chroma row of the scaled copy holds ceil(w/2) U,V pairs, which is w rounded up to even
    // bytes: w=5 gives 6.
    const size_t uv_stride = (size_t{p.w} + 1) & ~size_t{1};
    // Scaled at most once per plane per composition, however many areas it touches.
    if (!scaled_ready_[index]) {
        if (nv12) {
            buf.resize(area + uv_stride * ((p.h + 1) / 2));
            // The source size is rounded down to even to match the even chroma start; the copy is
            // laid out luma first, then chroma, in one buffer.
            libyuv::NV12Scale(s.y, static_cast<int>(s.y_stride), s.uv, static_cast<int>(s.uv_stride), p.src_w & ~1u,
                              p.src_h & ~1u, buf.data(), p.w, buf.data() + area, static_cast<int>(uv_stride), p.w,
                              p.h, libyuv::kFilterBilinear);
        } else {
            buf.resize(area * 4);
            libyuv::ARGBScale(s.y, static_cast<int>(s.y_stride), p.src_w, p.src_h, buf.data(), p.w * 4, p.w, p.h,
                              libyuv::kFilterBilinear);
        }
        scaled_ready_[index] = true;
    }
    Source scaled;
    scaled.y = buf.data();
    scaled.y_stride = nv12 ? p.w : size_t{p.w} * 4;
    if (nv12) {
        scaled.uv = buf.data() + area;
        scaled.uv_stride = uv_stride;
    }
    return scaled;
}

VKMS_SCANOUT void VkmsComposer::draw(size_t index, const VkmsPlaneView& p, const VkmsRect& area)
{
    const Source s = source(index, p);
    // The direct and the scaled source both have the plane's output size, so this offset indexes
    // either one.
    const int32_t px = area.x - p.x, py = area.y - p.y; // the area inside the plane
    if (p.fb->format == DRM_FORMAT_NV12) {
        // Areas start on even pixels of the output: on a chroma pair of a
        // plane placed at an even position.
        libyuv::NV12ToARGB(s.y + size_t(py) * s.y_stride + px, static_cast<int>(s.y_stride),
                           s.uv + size_t(py / 2) * s.uv_stride + (px & ~1), static_cast<int>(s.uv_stride),
                           out_ + size_t(area.y) * out_stride_ + size_t(area.x) * 4, static_cast<int>(out_stride_),
                           area.w, area.h);
        return;
    }
    const uint8_t* first = s.y + size_t(py) * s.y_stride + size_t(px) * 4;
    uint8_t* dst = out_ + size_t(area.y) * out_stride_ + size_t(area.x) * 4;
    if (vkms_plane_opaque(p)) { // the X byte is undefined: 0xff, so pictures compare whole
        for (int32_t r = 0; r < area.h; ++r) {
            const auto* from = reinterpret_cast<const uint32_t*>(first + size_t(r) * s.y_stride);
            auto* to = reinterpret_cast<uint32_t*>(dst + size_t(r) * out_stride_);
            for (int32_t c = 0; c < area.w; ++c) to[c] = from[c] | 0xff000000u;
        }
        return;
    }
    // Blend mode 1 means colours are already multiplied by alpha; mode 2 multiplies them here.
    const bool premultiplied = p.blend == 1;
    for (int32_t r = 0; r < area.h; ++r) {
        const uint8_t* sp = first + size_t(r) * s.y_stride;
        uint8_t* d = dst + size_t(r) * out_stride_;
        for (int32_t c = 0; c < area.w; ++c, sp += 4, d += 4) {
            // The destination alpha byte is left as it was; only the three colour bytes are
            // blended.
            unsigned a = sp[3], inv = 255 - a;
            for (int k = 0; k < 3; ++k) {
                unsigned src = premultiplied ? sp[k] * 255u : sp[k] * a;
                // Rounded division by 255 of src + dst*(255-a); coverage with colour 200, alpha
                // 128, under 100: (25600 + 12700 + 127)/255 = 150. The min limits premultiplied
                // colours larger than their alpha.
                d[k] = static_cast<uint8_t>(std::min(255u, (src + d[k] * inv + 127) / 255));
            }
        }
    }
}

VKMS_SCANOUT void VkmsComposer::write_to(const VkmsFramebuffer& fb, const uint8_t* pixels, uint32_t width,
                                         uint32_t height, size_t stride)
{
    const uint8_t* src = pixels;
    int src_stride = static_cast<int>(stride);
    // A size mismatch goes through argb_, scaled to the framebuffer's size; the buffer is reused
    // across calls.
    if (fb.width != width || fb.height != height) {
        argb_.resize(size_t{fb.width} * fb.height * 4);
        libyuv::ARGBScale(src, src_stride, width, height, argb_.data(), fb.width * 4, fb.width, fb.height,
                          libyuv::kFilterBilinear);
        src = argb_.data();
        src_stride = static_cast<int>(fb.width * 4);
    }
    uint8_t* out = fb.memory[0]->data + fb.offsets[0];
    if (fb.format == DRM_FORMAT_NV12) {
        // ARGBToNV12 writes luma to memory 0 and interleaved chroma to memory 1, each at its own
        // offset and pitch.
        libyuv::ARGBToNV12(src, src_stride, out, fb.pitches[0], fb.memory[1]->data + fb.offsets[1], fb.pitches[1],
                           fb.width, fb.height);
    } else {
        // 32-bit targets take a straight copy of width*4 bytes a row.
        libyuv::CopyPlane(src, src_stride, out, fb.pitches[0], fb.width * 4, fb.height);
    }
}
