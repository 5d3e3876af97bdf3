#include "drm/virtual_compose.h"

#include <drm_fourcc.h>
#include <libyuv/convert_argb.h>
#include <libyuv/convert_from_argb.h>
#include <libyuv/planar_functions.h>
#include <libyuv/scale.h>
#include <libyuv/scale_argb.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>

// Planes on screen are read while other threads draw into them, as a display
// controller scans out memory that the 2D engine writes; those reads are
// not synchronised on purpose.
#define VKMS_SCANOUT __attribute__((no_sanitize("thread")))

VkmsMemory::~VkmsMemory()
{
    if (data) munmap(data, size);
    if (fd >= 0) close(fd);
}

std::shared_ptr<VkmsMemory> VkmsMemory::create(size_t bytes)
{
    int fd = memfd_create("vkms-buffer", MFD_CLOEXEC);
    if (fd < 0) return nullptr;
    auto memory = std::make_shared<VkmsMemory>();
    memory->fd = fd;
    struct stat st;
    if (ftruncate(fd, static_cast<off_t>(bytes)) != 0 || fstat(fd, &st) != 0) return nullptr;
    memory->file_dev = st.st_dev;
    memory->file_ino = st.st_ino;
    void* data = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (data == MAP_FAILED) return nullptr;
    memory->data = static_cast<uint8_t*>(data);
    memory->size = bytes;
    return memory;
}

std::shared_ptr<VkmsMemory> VkmsMemory::adopt(int fd)
{
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_size <= 0) return nullptr;
    auto memory = std::make_shared<VkmsMemory>();
    memory->file_dev = st.st_dev;
    memory->file_ino = st.st_ino;
    memory->fd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (memory->fd < 0) return nullptr;
    void* data = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ | PROT_WRITE, MAP_SHARED, memory->fd, 0);
    if (data == MAP_FAILED) return nullptr;
    memory->data = static_cast<uint8_t*>(data);
    memory->size = static_cast<size_t>(st.st_size);
    return memory;
}

bool vkms_format_supported(uint32_t format)
{
    return format == DRM_FORMAT_XRGB8888 || format == DRM_FORMAT_ARGB8888 || format == DRM_FORMAT_NV12;
}

bool vkms_framebuffer_fits(const VkmsFramebuffer& fb)
{
    if (fb.width == 0 || fb.height == 0 || !vkms_format_supported(fb.format)) return false;
    bool nv12 = fb.format == DRM_FORMAT_NV12;
    if (nv12 && (fb.width % 2 || fb.height % 2)) return false;
    int planes = nv12 ? 2 : 1;
    for (int i = 0; i < planes; ++i) {
        const auto& memory = fb.memory[i];
        uint64_t row = nv12 ? fb.width : uint64_t{fb.width} * 4;
        uint64_t rows = (nv12 && i == 1) ? fb.height / 2 : fb.height;
        if (!memory || fb.pitches[i] < row) return false;
        if (fb.offsets[i] + uint64_t{fb.pitches[i]} * (rows - 1) + row > memory->size) return false;
    }
    return true;
}

VKMS_SCANOUT void VkmsComposer::compose(const std::vector<VkmsPlaneView>& planes, uint32_t width, uint32_t height)
{
    width_ = width;
    height_ = height;
    screen_.assign(static_cast<size_t>(width) * height * 4, 0);
    for (const VkmsPlaneView& plane : planes) draw(plane);
    // The X byte of XRGB is undefined; keep it 0xff so pictures compare whole.
    auto* px = reinterpret_cast<uint32_t*>(screen_.data());
    for (size_t i = 0, n = static_cast<size_t>(width) * height; i < n; ++i) px[i] |= 0xff000000u;
}

VKMS_SCANOUT void VkmsComposer::draw(const VkmsPlaneView& p)
{
    const VkmsFramebuffer& fb = *p.fb;
    if (p.w == 0 || p.h == 0 || p.src_w == 0 || p.src_h == 0) return;
    int64_t x0 = std::max<int64_t>(0, p.x), y0 = std::max<int64_t>(0, p.y);
    int64_t x1 = std::min<int64_t>(width_, int64_t{p.x} + p.w), y1 = std::min<int64_t>(height_, int64_t{p.y} + p.h);
    if (x0 >= x1 || y0 >= y1) return;
    bool scaled = p.src_w != p.w || p.src_h != p.h;
    bool inside = x0 == p.x && y0 == p.y && x1 == int64_t{p.x} + p.w && y1 == int64_t{p.y} + p.h;
    uint8_t* out = screen_.data();
    size_t out_stride = stride();

    // The plane as 32-bit pixels of p.w x p.h.
    const uint8_t* img;
    size_t img_stride;
    if (fb.format == DRM_FORMAT_NV12) {
        uint32_t sx = p.src_x & ~1u, sy = p.src_y & ~1u;
        const uint8_t* y = fb.memory[0]->data + fb.offsets[0] + size_t{sy} * fb.pitches[0] + sx;
        const uint8_t* uv = fb.memory[1]->data + fb.offsets[1] + size_t{sy / 2} * fb.pitches[1] + sx;
        int ys = static_cast<int>(fb.pitches[0]), uvs = static_cast<int>(fb.pitches[1]);
        if (scaled) {
            size_t area = size_t{p.w} * p.h;
            nv12_.resize(area + area / 2 + p.w * 2);
            libyuv::NV12Scale(y, ys, uv, uvs, p.src_w & ~1u, p.src_h & ~1u, nv12_.data(), p.w, nv12_.data() + area,
                              (p.w + 1) & ~1u, p.w, p.h, libyuv::kFilterBilinear);
            y = nv12_.data();
            uv = nv12_.data() + area;
            ys = p.w;
            uvs = (p.w + 1) & ~1u;
        }
        if (inside) { // straight onto the screen: planes in NV12 are opaque
            libyuv::NV12ToARGB(y, ys, uv, uvs, out + size_t(y0) * out_stride + size_t(x0) * 4, out_stride, p.w, p.h);
            return;
        }
        argb_.resize(size_t{p.w} * p.h * 4);
        libyuv::NV12ToARGB(y, ys, uv, uvs, argb_.data(), p.w * 4, p.w, p.h);
        img = argb_.data();
        img_stride = size_t{p.w} * 4;
    } else {
        img = fb.memory[0]->data + fb.offsets[0] + size_t{p.src_y} * fb.pitches[0] + size_t{p.src_x} * 4;
        img_stride = fb.pitches[0];
        if (scaled) {
            argb_.resize(size_t{p.w} * p.h * 4);
            libyuv::ARGBScale(img, fb.pitches[0], p.src_w, p.src_h, argb_.data(), p.w * 4, p.w, p.h,
                              libyuv::kFilterBilinear);
            img = argb_.data();
            img_stride = size_t{p.w} * 4;
        }
    }

    const uint8_t* first = img + size_t(y0 - p.y) * img_stride + size_t(x0 - p.x) * 4;
    uint8_t* dst = out + size_t(y0) * out_stride + size_t(x0) * 4;
    int cols = static_cast<int>(x1 - x0), rows = static_cast<int>(y1 - y0);
    bool alpha = fb.format == DRM_FORMAT_ARGB8888 && p.blend != 0;
    if (!alpha) {
        libyuv::CopyPlane(first, static_cast<int>(img_stride), dst, static_cast<int>(out_stride), cols * 4, rows);
        return;
    }
    bool premultiplied = p.blend == 1;
    for (int r = 0; r < rows; ++r) {
        const uint8_t* s = first + size_t(r) * img_stride;
        uint8_t* d = dst + size_t(r) * out_stride;
        for (int c = 0; c < cols; ++c, s += 4, d += 4) {
            unsigned a = s[3], inv = 255 - a;
            for (int k = 0; k < 3; ++k) {
                unsigned src = premultiplied ? s[k] * 255u : s[k] * a;
                d[k] = static_cast<uint8_t>(std::min(255u, (src + d[k] * inv + 127) / 255));
            }
        }
    }
}

VKMS_SCANOUT void VkmsComposer::write_to(const VkmsFramebuffer& fb)
{
    const uint8_t* src = screen_.data();
    int src_stride = static_cast<int>(stride());
    if (fb.width != width_ || fb.height != height_) {
        argb_.resize(size_t{fb.width} * fb.height * 4);
        libyuv::ARGBScale(src, src_stride, width_, height_, argb_.data(), fb.width * 4, fb.width, fb.height,
                          libyuv::kFilterBilinear);
        src = argb_.data();
        src_stride = static_cast<int>(fb.width * 4);
    }
    uint8_t* out = fb.memory[0]->data + fb.offsets[0];
    if (fb.format == DRM_FORMAT_NV12) {
        libyuv::ARGBToNV12(src, src_stride, out, fb.pitches[0], fb.memory[1]->data + fb.offsets[1], fb.pitches[1],
                           fb.width, fb.height);
    } else {
        libyuv::CopyPlane(src, src_stride, out, fb.pitches[0], fb.width * 4, fb.height);
    }
}
