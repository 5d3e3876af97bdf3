#pragma once

#include <xf86drmMode.h>

#include <cstdint>

// DRM buffers shared by the display layers: the display buffer record, mapped
// dumb buffers for any pixel format, and plane and connector properties by
// name. Every call goes to the device named by the descriptor (kms_device()).

// One display buffer of the video plane: a dumb buffer with its framebuffer,
// dma-buf descriptor and CPU mapping. Whoever drops the last shared_ptr
// releases all of it.
struct CDrmbuf {
    int drm_fd = -1; // not owned
    int dma_fd = -1;
    uint32_t fb_id = 0;
    uint32_t handle = 0;
    uint32_t size = 0;
    uint32_t pitch = 0;
    void* map = nullptr;

    CDrmbuf() = default;
    CDrmbuf(const CDrmbuf&) = delete;
    CDrmbuf& operator=(const CDrmbuf&) = delete;
    ~CDrmbuf();
};

// A mapped dumb buffer (cursor image, writeback target).
struct bo {
    int fd; // device, not owned
    void* ptr;
    uint64_t size;
    uint64_t offset;
    uint64_t pitch;
    uint32_t handle;
};

// Makes and maps a dumb buffer for a DRM fourcc and fills the plane arrays
// drmModeAddFB2 takes; null for an unknown format or a failure (printed).
bo* bo_create(int fd, unsigned int format, unsigned int width, unsigned int height, unsigned int handles[4],
              unsigned int pitches[4], unsigned int offsets[4]);
void bo_destroy(bo* buffer);

// 1 when the plane has the property and it was set, else 0.
int drm_plane_set_property(int fd, drmModePlane* plane, const char* name, uint64_t value);
// 1 and the current value when the plane has the property, else 0.
int drm_plane_get_property(int fd, drmModePlane* plane, const char* name, uint64_t* value);
// Sets every property of that name; 1 when the last one was set, else 0.
int drm_connecter_set_property(int fd, drmModeConnector* connector, const char* name, uint64_t value);
// The id of an object's property of that name; 0 when it has none.
uint32_t drm_property_id(int fd, uint32_t object, uint32_t object_type, const char* name);
// The plane's "type" (0 overlay, 1 primary, 2 cursor), -1 without one, -errno
// when its properties cannot be read.
int drmGetPlaneType(int fd, drmModePlane* plane);
