#pragma once

#include "rga/rga.h"

// The image-operation form of the 2D engine, as the on-screen display uses it:
// buffers wrapped once, then one call per operation.

typedef struct rga_buffer {
    void* vir_addr;
    int fd;
    int width;
    int height;
    int wstride;
    int hstride;
    int format;
    int global_alpha;
} rga_buffer_t;

typedef enum {
    IM_STATUS_FAILED = 0,
    IM_STATUS_SUCCESS = 1,
    IM_STATUS_INVALID_PARAM = -1,
} IM_STATUS;

// Usage bits of imblend_t: one blend mode plus an optional rotation of srcA.
enum {
    IM_HAL_TRANSFORM_ROT_90 = 1 << 0,
    IM_HAL_TRANSFORM_ROT_180 = 1 << 1,
    IM_HAL_TRANSFORM_ROT_270 = 1 << 2,
    IM_ALPHA_BLEND_SRC_OVER = 1 << 6,
};

rga_buffer_t wrapbuffer_virtualaddr(void* vir_addr, int width, int height, int format, int wstride, int hstride);
rga_buffer_t wrapbuffer_fd(int fd, int width, int height, int format, int wstride, int hstride);

// Blends srcA over dst (srcB must be empty: all zero), srcA turned first as
// usage says. Straight (not premultiplied) alpha, scaled by srcA's
// global_alpha (0 counts as 255). sync is ignored: the call always finishes
// before it returns. Both buffers are 32-bit RGBA or ARGB.
IM_STATUS imblend_t(rga_buffer_t srcA, rga_buffer_t srcB, rga_buffer_t dst, int usage, int sync);
