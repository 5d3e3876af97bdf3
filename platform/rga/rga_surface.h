#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "rga/dmabuf_map.h"
#include "rga/rga.h"

// One checked rectangle of a buffer, with pointers to its first pixel.
struct RgaSurface {
    int format = 0;
    int width = 0; // of the rectangle
    int height = 0;
    int stride = 0; // bytes per row (luma row for NV12)
    uint8_t* pixels = nullptr; // first pixel (luma for NV12)
    uint8_t* uv = nullptr; // NV12 only: first chroma pair
    std::shared_ptr<const DmaBuf> hold;
};

bool rga_is_rgb32(int format);
bool rga_is_nv12(int format);

// Bytes a surface of wstride x hstride needs in this format; 0 when unknown.
size_t rga_surface_bytes(int format, int wstride, int hstride);

// Checks the rectangle against its surface (NV12 offsets and sizes are taken
// down to even numbers) and maps the buffer. Returns 0 or a negative errno.
int rga_surface_open(void* vir_addr, int fd, const rga_rect_t& rect, RgaSurface& out);

// Tells the display that a rectangle of a buffer was drawn into, in case it
// is on screen.
void rga_buffer_written(void* vir_addr, int fd, const rga_rect_t& rect);
