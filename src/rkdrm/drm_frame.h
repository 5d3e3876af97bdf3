#pragma once

#include <cstdint>
#include <memory>

struct CConnInfo;

// One picture handed to the display: made with new by its producer (decoder,
// HDMI-input capture, USB-disk player, tests), appended to the main context's
// display list, shown and deleted by the display thread.
struct CDrmFrame {
    uint32_t crop_x = 0; // visible part of the picture
    uint32_t crop_y = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t hor_stride = 0; // NV12 buffer layout
    uint32_t ver_stride = 0;
    int32_t disp_x = 0; // where it was placed when shown alone or zoomed
    int32_t disp_y = 0;
    int32_t disp_w = 0;
    int32_t disp_h = 0;
    int32_t rotation = 0; // 0, 4 = 90, 3 = 180, 7 = 270 degrees
    float crtc_ratio = 0; // aspect values of the producer; unused by the display
    float frame_ratio = 0;
    int32_t dma_fd = -1; // the picture's buffer when it has no decoder frame or capture buffer
    int32_t channel = 0; // window of the source
    int32_t fill = 0; // 1: stretched when shown alone
    int32_t kind = 0; // source kind, -1 for the USB-disk player
    uint64_t timestamp = 0; // production time, microseconds
    void* mpp_frame = nullptr; // decoder frame owning the buffer
    void* capture_buf = nullptr; // HDMI-input media buffer
    std::weak_ptr<CConnInfo> source;
};
