#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "drm/dmabuf.h"

// Memory of the virtual display device: dumb buffers, framebuffers and
// imported buffers share it through shared_ptr, so a framebuffer keeps its
// pixels after its dumb buffer is destroyed, as the kernel keeps a buffer
// object alive while a framebuffer refers to it.
using VkmsMemory = DmaBuf;

struct VkmsFramebuffer {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t format = 0; // XRGB8888, ARGB8888 or NV12
    std::shared_ptr<VkmsMemory> memory[2];
    uint32_t pitches[2] = {};
    uint32_t offsets[2] = {};
};

// Formats the device takes for framebuffers; planes list their own subset.
bool vkms_format_supported(uint32_t format);
// Checks that the planes of a framebuffer lie inside their memory.
bool vkms_framebuffer_fits(const VkmsFramebuffer& fb);

// One enabled plane as the composer sees it: a source rectangle of a
// framebuffer (whole pixels) shown at a rectangle of the output.
struct VkmsPlaneView {
    const VkmsFramebuffer* fb = nullptr;
    uint32_t src_x = 0, src_y = 0, src_w = 0, src_h = 0;
    int32_t x = 0, y = 0;
    uint32_t w = 0, h = 0;
    uint64_t blend = 1; // "pixel blend mode": 0 none, 1 pre-multiplied, 2 coverage
};

// A rectangle of the output, in pixels.
struct VkmsRect {
    int32_t x = 0, y = 0;
    int32_t w = 0, h = 0;
    bool empty() const { return w <= 0 || h <= 0; }
    int32_t right() const { return x + w; }
    int32_t bottom() const { return y + h; }
    bool contains(const VkmsRect& r) const
    {
        return r.x >= x && r.y >= y && r.right() <= right() && r.bottom() <= bottom();
    }
    VkmsRect intersect(const VkmsRect& r) const;
    VkmsRect unite(const VkmsRect& r) const;
};

// The rectangle of the output a plane covers.
VkmsRect vkms_plane_rect(const VkmsPlaneView& plane);
// Whether nothing under the plane shows through it.
bool vkms_plane_opaque(const VkmsPlaneView& plane);

// Makes the output picture (XRGB8888, alpha byte 0xff) and copies it into
// writeback framebuffers.
class VkmsComposer {
public:
    // Draws the planes in order, lowest first, over black into `out`
    // (width x height pixels, `stride` bytes a row), but only inside `areas`:
    // the rest of `out` holds the picture already. An area a plane covers
    // opaquely is neither cleared nor drawn by the planes under it.
    void compose(const std::vector<VkmsPlaneView>& planes, uint32_t width, uint32_t height, uint8_t* out,
                 size_t stride, const std::vector<VkmsRect>& areas);
    // Writes a picture into fb, scaled to its size and in its format.
    void write_to(const VkmsFramebuffer& fb, const uint8_t* pixels, uint32_t width, uint32_t height, size_t stride);

private:
    // A plane's pixels as 32-bit or NV12 at its size on the output; scaled
    // planes are scaled once per composition.
    struct Source {
        const uint8_t* y = nullptr; // 32-bit pixels, or NV12 luma
        const uint8_t* uv = nullptr;
        size_t y_stride = 0, uv_stride = 0;
    };
    Source source(size_t index, const VkmsPlaneView& plane);
    void draw(size_t index, const VkmsPlaneView& plane, const VkmsRect& area);

    uint8_t* out_ = nullptr;
    size_t out_stride_ = 0;
    std::vector<std::vector<uint8_t>> scaled_; // per plane; kept for the next composition
    std::vector<bool> scaled_ready_;
    std::vector<uint8_t> argb_;
};
