#pragma once

#include <cstdint>

// The box's 2D engine, as the program calls it: one blit call that crops,
// scales, rotates and converts between NV12 and 32-bit pixels, and a colour
// fill. On this PC the work is done by the CPU (libyuv). Buffers are given by
// a dma-buf descriptor (mapped here) or by a CPU address.

// Pixel formats. The 32-bit codes name the 32-bit word, as DRM does, so in
// memory RK_FORMAT_ARGB_8888 is bytes B, G, R, A and RK_FORMAT_RGBA_8888 is
// bytes R, G, B, A. A blit between two 32-bit buffers of the same code copies
// the bytes in their order.
enum {
    RK_FORMAT_RGBA_8888 = 0x0,
    RK_FORMAT_YCbCr_420_SP = 0xa00, // NV12: luma plane, then interleaved U, V
    RK_FORMAT_ARGB_8888 = 0x2800,
};

// Rotation codes (clockwise).
enum {
    HAL_TRANSFORM_ROT_0 = 0,
    HAL_TRANSFORM_ROT_180 = 3,
    HAL_TRANSFORM_ROT_90 = 4,
    HAL_TRANSFORM_ROT_270 = 7,
};

// A rectangle inside a surface of wstride x hstride pixels (for NV12 the
// chroma plane follows wstride x hstride luma bytes).
typedef struct rga_rect {
    int xoffset;
    int yoffset;
    int width;
    int height;
    int wstride;
    int hstride;
    int format;
    int size;
} rga_rect_t;

// One side of a blit. The buffer is fd when fd > 0, else virAddr.
typedef struct rga_info {
    int fd;
    void* virAddr;
    void* phyAddr;
    rga_rect_t rect;
    int rotation; // source side: HAL_TRANSFORM_*
    uint32_t color; // fill colour 0xAARRGGBB (destination side of a fill)
    int reserved[8];
} rga_info_t;

// Fills a rectangle record.
void rga_set_rect(rga_rect_t* rect, int x, int y, int w, int h, int wstride, int hstride, int format);

// Copies src's rectangle into dst's, turned by src->rotation and scaled to
// dst's size. src1 must be null. Returns 0, or a negative errno.
int c_RkRgaBlit(rga_info_t* src, rga_info_t* dst, rga_info_t* src1);

// Fills dst's rectangle with dst->color. Returns 0, or a negative errno.
int c_RkRgaColorFill(rga_info_t* dst);
