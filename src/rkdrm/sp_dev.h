#pragma once

#include <xf86drmMode.h>

#include <cstdint>

#include "drm/kms_device.h"

// The display device as one record: its connectors, encoders, CRTCs and
// planes read once at open, scan-out buffers with framebuffers, planes handed
// out to their users. Plain records from calloc; failures are printed and
// reported by a null or negative result.

struct sp_dev;

// A dumb buffer with a framebuffer, mapped.
struct sp_bo {
    sp_dev* dev;
    uint32_t width, height, depth, bpp, format, flags;
    int dma_fd; // -1 when none
    uint32_t fb_id;
    uint32_t handle;
    void* map_addr;
    uint32_t pitch;
    uint32_t size;
};

struct sp_crtc {
    drmModeCrtc* crtc;
    int pipe; // position in the device's list
    int num_planes; // planes that can drive it
    sp_bo* scanout; // owned
    // Writeback connector property ids found by the last writeback.
    uint32_t crtc_id_prop, wb_fb_id_prop, wb_fence_prop;
};

struct sp_plane {
    sp_dev* dev;
    drmModePlane* plane;
    sp_bo* bo; // shown buffer; owned by whoever made it (the CRTC for the scan-out buffer)
    uint32_t in_use;
    uint32_t format; // first of XRGB8888, ARGB8888, RGBA8888 the plane lists
};

constexpr int kMaxConnectorIds = 4;

struct bo;

struct sp_dev {
    KmsDevice* kms; // owned
    int fd;
    int num_connectors;
    uint32_t connector_ids[kMaxConnectorIds]; // the first ones, in resource order
    drmModeConnector** connectors;
    int num_modes;
    const drmModeModeInfo* modes; // the box's own mode table
    int num_encoders;
    drmModeEncoder** encoders;
    int num_crtcs;
    sp_crtc* crtcs;
    int num_planes;
    sp_plane* planes;
    drmModeConnector* hdmi_connector; // the last connector that is not writeback
    drmModeConnector* wb_connector;
    drmModePropertyRes* wb_fence_prop;
    drmModePropertyRes* wb_fb_prop;
    // The device's own writeback targets (NV12, made by writeback_config):
    // a writeback goes to the one after wb_cur, which then names it.
    bo* wb_bo[2];
    uint32_t wb_fb_id[2];
    uint32_t wb_width, wb_height;
    int wb_cur;
    int32_t out_fence; // written by a writeback commit, -1 when none
};

sp_dev* create_sp_dev();
void destroy_sp_dev(sp_dev* dev);
// Reads the connectors' records again, in place of the old ones; 0, or -1
// (printed) with the old ones kept. Pointers to the old records go stale.
int reread_sp_connectors(sp_dev* dev);

sp_bo* create_sp_bo(sp_dev* dev, unsigned width, unsigned height, unsigned depth, unsigned bpp, unsigned format,
                    unsigned flags);
int add_fb_sp_bo(sp_bo* bo, unsigned format);
void free_sp_bo(sp_bo* bo);

// The first free plane that can drive the CRTC, now in use; null when none.
sp_plane* get_sp_plane(sp_dev* dev, sp_crtc* crtc);
// The plane with that id, now in use; null when there is none or it is in use.
sp_plane* get_sp_plane_by_id(sp_dev* dev, uint32_t plane_id);
// Shows the plane's buffer whole on the CRTC at (x, y); 0, or the device's
// error (-1 when the plane has no buffer).
int set_sp_plane(sp_dev* dev, sp_plane* plane, sp_crtc* crtc, int x, int y);
// Detaches the plane when it shows something and frees it for others.
void put_sp_plane(sp_plane* plane);

bool is_supported_format(sp_plane* plane, unsigned fourcc);
bool is_plane_type(int fd, sp_plane* plane, int type);

void fill_bo(sp_bo* bo, uint8_t a, uint8_t r, uint8_t g, uint8_t b);
void draw_rect(sp_bo* bo, uint32_t x, uint32_t y, uint32_t width, uint32_t height, uint8_t a, uint8_t r, uint8_t g,
               uint8_t b);

// An NV12 buffer object of w x h with its framebuffer; 0, or -1 (printed).
int writeback_bo_create(sp_dev* dev, uint32_t w, uint32_t h, bo** out, uint32_t* fb_id);
// Makes the device's two writeback targets of w x h in place of any before;
// 0, or -1 (nothing kept) when the device has no writeback connector or a
// buffer cannot be made.
int writeback_config(sp_dev* dev, uint32_t w, uint32_t h);
// Removes the writeback targets' framebuffers and buffers.
void free_writeback_bos(sp_dev* dev);
// The writeback targets and the writeback connector's properties.
void writeback_bo_destroy(sp_dev* dev);

// Dumpers, into the log.
void dump_modes(const drmModeModeInfo* mode, int index);
void dump_fourcc(uint32_t fourcc);
// Every property of an object with its current value, one a line.
void dump_props(sp_dev* dev, uint32_t object_id, uint32_t object_type);
// The name of a pixel format ("NV12", "XRGB8888" ...), "unknown" for others.
const char* drmformat2str(uint32_t fourcc);
// The name of an encoder type ("TMDS", "Virtual" ...), "unknown" for others.
const char* drmencodertype2str(uint32_t type);
