#pragma once

#include <cstdint>

#include "mpp/mpp_buffer.h"

// On-screen-display overlays the encoder can draw into the pictures it
// encodes: a palette of 256 colours, and up to eight rectangular regions of
// whole macroblocks (16 x 16 pixels) whose pixels are palette indexes, one
// byte each, kept one region after the other in one buffer.

typedef struct {
    uint8_t y; // studio-range luma
    uint8_t u; // Cb
    uint8_t v; // Cr
    uint8_t alpha; // 0 transparent .. 255 opaque
} MppEncOSDPltVal;

constexpr int MPP_ENC_OSD_PLT_SIZE = 256;
constexpr int MPP_ENC_OSD_MAX_REGION = 8;

typedef struct {
    MppEncOSDPltVal data[MPP_ENC_OSD_PLT_SIZE];
} MppEncOSDPlt;

typedef struct {
    uint32_t enable;
    uint32_t inverse; // colours inverted against the picture under it
    uint32_t start_mb_x; // position and size in macroblocks
    uint32_t start_mb_y;
    uint32_t num_mb_x;
    uint32_t num_mb_y;
    uint32_t buf_offset; // of its indexes in the buffer
} MppEncOSDRegion;

typedef struct {
    MppBuffer buf; // the indexes of every region
    uint32_t num_region;
    MppEncOSDRegion region[MPP_ENC_OSD_MAX_REGION];
} MppEncOSDData;
