#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

// Memory of the virtual display device: a memfd mapped once. Dumb buffers,
// framebuffers and imported dma-bufs share it through shared_ptr, so a
// framebuffer keeps its pixels after its dumb buffer is destroyed, as the
// kernel keeps a buffer object alive while a framebuffer refers to it.
struct VkmsMemory {
    int fd = -1;
    uint8_t* data = nullptr;
    size_t size = 0;
    dev_t file_dev = 0; // the file behind fd: names the buffer in any process's descriptor
    ino_t file_ino = 0;
    VkmsMemory() = default;
    VkmsMemory(const VkmsMemory&) = delete;
    VkmsMemory& operator=(const VkmsMemory&) = delete;
    ~VkmsMemory();
    // A new zeroed memfd of `bytes`; null with errno set on failure.
    static std::shared_ptr<VkmsMemory> create(size_t bytes);
    // Maps an existing descriptor (a dup is kept); null on failure.
    static std::shared_ptr<VkmsMemory> adopt(int fd);
};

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

// Makes the output picture (XRGB8888, alpha byte 0xff) and copies it into
// writeback framebuffers.
class VkmsComposer {
public:
    // Draws the planes in order, lowest first, over black.
    void compose(const std::vector<VkmsPlaneView>& planes, uint32_t width, uint32_t height);
    const uint8_t* pixels() const { return screen_.data(); }
    uint32_t width() const { return width_; }
    uint32_t height() const { return height_; }
    uint32_t stride() const { return width_ * 4; }
    // Writes the last picture into fb, scaled to its size and in its format.
    void write_to(const VkmsFramebuffer& fb);

private:
    void draw(const VkmsPlaneView& plane);
    std::vector<uint8_t> screen_;
    std::vector<uint8_t> nv12_;
    std::vector<uint8_t> argb_;
    uint32_t width_ = 0;
    uint32_t height_ = 0;
};
