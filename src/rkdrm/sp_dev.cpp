/*
 * Builds and tears down an sp_dev over a KMS device. Creation turns on atomic, universal-plane and
 * writeback capabilities, then reads encoders, CRTCs, planes and connectors in that order, since
 * planes are counted per CRTC pipe. An sp_bo is a dumb buffer with a dma-buf descriptor, a
 * framebuffer and a CPU mapping. Planes are claimed and returned through in_use and show a buffer
 * without owning it. Writeback keeps a pair of NV12 buffers that writeback_config replaces
 * together. Records come from calloc, so destroy_sp_dev can take a partly built device.
 */
#include "rkdrm/sp_dev.h"

#include <drm_fourcc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "rkdrm/drm_buffers.h"
#include "rkdrm/mode_table.h"
#include "log/Logging.h"

namespace {

uint32_t plane_format(const drmModePlane* plane)
{
    // The first format listed here that the plane offers wins, in the order XRGB, ARGB, RGBA; 0
    // means none.
    for (uint32_t want : {DRM_FORMAT_XRGB8888, DRM_FORMAT_ARGB8888, DRM_FORMAT_RGBA8888})
        for (uint32_t i = 0; i < plane->count_formats; ++i)
            if (plane->formats[i] == want) return want;
    return 0;
}

int read_planes(sp_dev* dev)
{
    KmsDevice* kms = dev->kms;
    drmModePlaneRes* pr = kms->get_plane_resources();
    if (!pr) {
        LOG_ERROR << "failed to get plane resources";
        return -1;
    }
    dev->num_planes = static_cast<int>(pr->count_planes);
    // At least one element, so a device with no planes still gets an array; calloc leaves in_use
    // and bo zero.
    dev->planes = static_cast<sp_plane*>(calloc(pr->count_planes ? pr->count_planes : 1, sizeof(sp_plane)));
    int ret = dev->planes ? 0 : -1;
    for (uint32_t i = 0; ret == 0 && i < pr->count_planes; ++i) {
        sp_plane* plane = &dev->planes[i];
        plane->dev = dev;
        plane->plane = kms->get_plane(pr->planes[i]);
        if (!plane->plane) {
            LOG_ERROR.format("failed to get plane %d", i);
            ret = -1;
            break;
        }
        plane->format = plane_format(plane->plane);
        if (!plane->format) {
            LOG_ERROR << "No suitable formats found!";
            LOG_ERROR.format("failed to get supported format: %d", -2);
            ret = -1;
            break;
        }
        // possible_crtcs is a bitmask by pipe, so 0x3 counts the plane for pipes 0 and 1; the
        // CRTCs must already be read.
        for (int c = 0; c < dev->num_crtcs; ++c)
            if (plane->plane->possible_crtcs & (1u << dev->crtcs[c].pipe)) dev->crtcs[c].num_planes++;
    }
    kms->free_plane_resources(pr);
    return ret;
}

void free_connectors(KmsDevice* kms, drmModeConnector** connectors, int count)
{
    for (int i = 0; connectors && i < count; ++i) kms->free_connector(connectors[i]);
    free(connectors);
}

// The connectors of the resources, read whole into new records that then
// take the place of the device's; on a failure the device keeps its own.
int read_connectors(sp_dev* dev, const drmModeRes* r)
{
    KmsDevice* kms = dev->kms;
    LOG_INFO.format("num_connectors:%d", r->count_connectors);
    // One null slot more than the count, so zero connectors still allocates.
    auto** fresh = static_cast<drmModeConnector**>(calloc(r->count_connectors + 1, sizeof(drmModeConnector*)));
    if (!fresh) {
        LOG_ERROR << "failed to allocate connectors";
        return -1;
    }
    for (int i = 0; i < r->count_connectors; ++i) {
        fresh[i] = kms->get_connector(r->connectors[i]);
        if (!fresh[i]) {
            LOG_ERROR.format("failed to get connector %d", i);
            // Only the i connectors read so far are freed; the device's old records stay.
            free_connectors(kms, fresh, i);
            return -1;
        }
    }
    // Old records are freed only after every new one is read; the connector pointers into them are
    // cleared next.
    free_connectors(kms, dev->connectors, dev->num_connectors);
    dev->connectors = fresh;
    dev->num_connectors = r->count_connectors;
    dev->hdmi_connector = dev->wb_connector = nullptr;
    memset(dev->connector_ids, 0, sizeof dev->connector_ids);
    for (int i = 0; i < r->count_connectors; ++i) {
        drmModeConnector* c = fresh[i];
        if (c->connector_type == DRM_MODE_CONNECTOR_WRITEBACK) {
            LOG_INFO.format("========>%d:writebackConnector found,id %d!!!", i, c->connector_id);
            dev->wb_connector = c;
            for (int p = 0; p < c->count_props; ++p) {
                drmModePropertyRes* prop = kms->get_property(c->props[p]);
                if (!prop) continue;
                // A property is kept only while its field is null, so the first of each name is
                // kept and survives rereads; all others are freed at once.
                if (!dev->wb_fence_prop && std::strcmp(prop->name, "WRITEBACK_OUT_FENCE_PTR") == 0)
                    dev->wb_fence_prop = prop;
                else if (!dev->wb_fb_prop && std::strcmp(prop->name, "WRITEBACK_FB_ID") == 0)
                    dev->wb_fb_prop = prop;
                else
                    kms->free_property(prop);
            }
        } else {
            // Every non-writeback connector in turn becomes hdmi_connector, so the last one wins.
            // Its modes are the fixed table, not the connector's list.
            dev->hdmi_connector = c;
            dev->modes = mode_table();
            dev->num_modes = kModeTableRows;
        }
        if (i < kMaxConnectorIds) dev->connector_ids[i] = c->connector_id;
    }
    return 0;
}

int read_resources(sp_dev* dev)
{
    KmsDevice* kms = dev->kms;
    drmModeRes* r = kms->get_resources();
    if (!r) {
        LOG_ERROR << "failed to get r";
        return -1;
    }
    int ret = -1;
    dev->num_encoders = r->count_encoders;
    // One extra zeroed slot each; unread entries stay null for destroy_sp_dev.
    dev->encoders = static_cast<drmModeEncoder**>(calloc(r->count_encoders + 1, sizeof(drmModeEncoder*)));
    dev->num_crtcs = r->count_crtcs;
    dev->crtcs = static_cast<sp_crtc*>(calloc(r->count_crtcs + 1, sizeof(sp_crtc)));
    if (!dev->encoders) LOG_ERROR << "failed to allocate encoders";
    else if (!dev->crtcs) LOG_ERROR << "failed to allocate crtcs";
    else ret = 0;

    for (int i = 0; ret == 0 && i < r->count_encoders; ++i) {
        dev->encoders[i] = kms->get_encoder(r->encoders[i]);
        if (!dev->encoders[i]) {
            LOG_ERROR.format("failed to get encoder %d", i);
            ret = -1;
        }
    }
    for (int i = 0; ret == 0 && i < r->count_crtcs; ++i) {
        dev->crtcs[i].pipe = i;
        dev->crtcs[i].crtc = kms->get_crtc(r->crtcs[i]);
        if (!dev->crtcs[i].crtc) {
            LOG_ERROR.format("failed to get crtc %d", i);
            ret = -1;
        }
    }
    // Planes after CRTCs, since read_planes counts by pipe; connectors last. The resources are
    // freed whatever the result.
    if (ret == 0) ret = read_planes(dev);
    if (ret == 0) ret = read_connectors(dev, r);
    kms->free_resources(r);
    return ret;
}

} // namespace

sp_dev* create_sp_dev()
{
    // A unique_ptr, so a return before the record exists also releases the device.
    std::unique_ptr<KmsDevice> kms = kms_open();
    if (!kms) {
        LOG_ERROR.format("failed to open card0 %s", strerror(errno));
        return nullptr;
    }
    LOG_INFO.format("create_sp_dev fd %d", kms->fd());
    auto* dev = static_cast<sp_dev*>(calloc(1, sizeof(sp_dev)));
    if (!dev) {
        LOG_ERROR << "failed to allocate dev";
        return nullptr;
    }
    dev->kms = kms.release();
    dev->fd = dev->kms->fd();
    // Set apart from calloc's 0, which would read as a valid descriptor.
    dev->out_fence = -1;
    // The first refused capability ends creation, and the partly filled record is destroyed.
    if (dev->kms->set_client_cap(DRM_CLIENT_CAP_ATOMIC, 1) != 0) {
        LOG_ERROR << "failed to set client cap atomic";
    } else if (dev->kms->set_client_cap(DRM_CLIENT_CAP_UNIVERSAL_PLANES, 1) != 0) {
        LOG_ERROR << "failed to set client cap universal planes";
    } else if (dev->kms->set_client_cap(DRM_CLIENT_CAP_WRITEBACK_CONNECTORS, 1) != 0) {
        LOG_ERROR << "failed to set client cap writeback";
    } else if (read_resources(dev) == 0) {
        return dev;
    }
    destroy_sp_dev(dev);
    return nullptr;
}

int reread_sp_connectors(sp_dev* dev)
{
    if (!dev) return -1;
    drmModeRes* r = dev->kms->get_resources();
    if (!r) {
        LOG_ERROR << "failed to get r";
        return -1;
    }
    // On failure the old connectors stay in place and the device stays usable.
    int ret = read_connectors(dev, r);
    dev->kms->free_resources(r);
    return ret;
}

void destroy_sp_dev(sp_dev* dev)
{
    if (!dev) return;
    KmsDevice* kms = dev->kms;
    // Writeback goes first; every later step still needs kms, deleted last.
    writeback_bo_destroy(dev);
    for (int i = 0; dev->planes && i < dev->num_planes; ++i) {
        sp_plane* plane = &dev->planes[i];
        LOG_INFO.format("%s-%d:num_planes %d %d plane %p bo %p", __func__, __LINE__, dev->num_planes, i,
               static_cast<void*>(plane->plane), static_cast<void*>(plane->bo));
        // A plane still in use is taken off its CRTC before its record is freed.
        if (plane->in_use) put_sp_plane(plane);
        kms->free_plane(plane->plane);
    }
    free(dev->planes);
    for (int i = 0; dev->crtcs && i < dev->num_crtcs; ++i) {
        free_sp_bo(dev->crtcs[i].scanout); // the one owner of a scan-out buffer
        kms->free_crtc(dev->crtcs[i].crtc);
    }
    free(dev->crtcs);
    for (int i = 0; dev->encoders && i < dev->num_encoders; ++i) kms->free_encoder(dev->encoders[i]);
    free(dev->encoders);
    free_connectors(kms, dev->connectors, dev->num_connectors);
    LOG_INFO.format("%s-%d:close fd %d", __func__, __LINE__, dev->fd);
    delete kms;
    free(dev);
}

int add_fb_sp_bo(sp_bo* bo, unsigned format)
{
    // NV12 and NV16 put chroma after luma in the same buffer: at 1920x1080 with pitch 1920,
    // offsets[1] is 2073600.
    uint32_t handles[4] = {bo->handle}, pitches[4] = {bo->pitch}, offsets[4] = {0};
    if (format == DRM_FORMAT_NV12 || format == DRM_FORMAT_NV16) {
        handles[1] = bo->handle;
        pitches[1] = bo->pitch;
        offsets[1] = bo->pitch * bo->height;
    }
    // The new framebuffer id lands in bo->fb_id, which set_sp_plane shows and free_sp_bo removes.
    int ret = bo->dev->kms->add_fb2(bo->width, bo->height, format, handles, pitches, offsets, bo->fb_id, bo->flags);
    if (ret) {
        LOG_ERROR.format("failed to add fb ret=%d", ret);
        return ret;
    }
    return 0;
}

sp_bo* create_sp_bo(sp_dev* dev, unsigned width, unsigned height, unsigned depth, unsigned bpp, unsigned format,
                    unsigned flags)
{
    // Zeroed so free_sp_bo, called on each failure below, skips what was never made; dma_fd starts
    // at -1 because 0 is a valid descriptor.
    auto* bo = static_cast<sp_bo*>(calloc(1, sizeof(sp_bo)));
    if (!bo) return nullptr;
    bo->dev = dev;
    bo->dma_fd = -1;
    uint64_t size = 0;
    int ret = dev->kms->create_dumb(width, height, bpp, flags, bo->handle, bo->pitch, size);
    if (ret) {
        LOG_ERROR.format("failed to create sp_bo %d", ret);
        free_sp_bo(bo);
        return nullptr;
    }
    bo->width = width;
    bo->height = height;
    bo->depth = depth;
    bo->bpp = bpp;
    bo->format = format;
    bo->flags = flags;
    // Narrowed to 32 bits; this is the length later given to map and munmap.
    bo->size = static_cast<uint32_t>(size);
    ret = dev->kms->prime_handle_to_fd(bo->handle, 0, bo->dma_fd);
    if (ret) {
        LOG_ERROR.format("failed handle to fd %d", ret);
        free_sp_bo(bo);
        return nullptr;
    }
    ret = add_fb_sp_bo(bo, format);
    if (ret) {
        LOG_ERROR.format("failed to create fb ret=%d", ret);
        free_sp_bo(bo);
        return nullptr;
    }
    bo->map_addr = dev->kms->map_dumb(bo->handle, bo->size);
    if (!bo->map_addr) {
        LOG_ERROR.format("failed to map bo ret=%d", -errno);
        free_sp_bo(bo);
        return nullptr;
    }
    return bo;
}

void free_sp_bo(sp_bo* bo)
{
    if (!bo) return;
    KmsDevice* kms = bo->dev->kms;
    // Undone in reverse order of creation: mapping, framebuffer, descriptor, dumb buffer.
    if (bo->map_addr) munmap(bo->map_addr, bo->size);
    if (bo->fb_id) {
        int ret = kms->rm_fb(bo->fb_id);
        if (ret) LOG_ERROR.format("Failed to rmfb ret=%d!", ret);
    }
    if (bo->dma_fd >= 0) close(bo->dma_fd);
    if (bo->handle) {
        int ret = kms->destroy_dumb(bo->handle);
        if (ret) LOG_ERROR.format("Failed to destroy buffer ret=%d", ret);
    }
    free(bo);
}

sp_plane* get_sp_plane(sp_dev* dev, sp_crtc* crtc)
{
    for (int i = 0; i < dev->num_planes; ++i) {
        sp_plane* p = &dev->planes[i];
        // The first unclaimed plane whose possible_crtcs has this CRTC's pipe bit is claimed.
        if (p->in_use || !(p->plane->possible_crtcs & (1u << crtc->pipe))) continue;
        p->in_use = 1;
        return p;
    }
    return nullptr;
}

void put_sp_plane(sp_plane* plane)
{
    KmsDevice* kms = plane->dev->kms;
    // Read fresh from the kernel, so the plane is switched off only when it is attached to a CRTC
    // now.
    drmModePlane* now = kms->get_plane(plane->plane->plane_id);
    if (now) {
        if (now->crtc_id) kms->set_plane(now->plane_id, now->crtc_id, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
        kms->free_plane(now);
    }
    plane->bo = nullptr; // shown, not owned
    plane->in_use = 0;
}

sp_plane* get_sp_plane_by_id(sp_dev* dev, uint32_t plane_id)
{
    for (int i = 0; dev && i < dev->num_planes; ++i) {
        sp_plane* p = &dev->planes[i];
        if (p->plane->plane_id != plane_id) continue;
        if (p->in_use) return nullptr;
        p->in_use = 1;
        return p;
    }
    return nullptr;
}

int set_sp_plane(sp_dev* dev, sp_plane* plane, sp_crtc* crtc, int x, int y)
{
    if (!dev || !plane || !crtc || !plane->bo) return -1;
    const sp_bo* b = plane->bo;
    // The whole buffer is shown at its own size at x, y; source sizes are 16.16 fixed point, so a
    // 1920-wide buffer passes 125829120.
    int ret = dev->kms->set_plane(plane->plane->plane_id, crtc->crtc->crtc_id, b->fb_id, 0, x, y, b->width, b->height,
                                  0, 0, b->width << 16, b->height << 16);
    if (ret) LOG_ERROR.format("failed to set plane to crtc ret=%d", ret);
    return ret;
}

bool is_supported_format(sp_plane* plane, unsigned fourcc)
{
    for (uint32_t i = 0; i < plane->plane->count_formats; ++i)
        if (plane->plane->formats[i] == fourcc) return true;
    return false;
}

bool is_plane_type(int fd, sp_plane* plane, int type) { return drmGetPlaneType(fd, plane->plane) == type; }

void draw_rect(sp_bo* bo, uint32_t x, uint32_t y, uint32_t width, uint32_t height, uint8_t a, uint8_t r, uint8_t g,
               uint8_t b)
{
    // Only a mapped 32-bit buffer is drawn, and a start outside it draws nothing.
    if (!bo || !bo->map_addr || (bo->format != DRM_FORMAT_ARGB8888 && bo->format != DRM_FORMAT_XRGB8888)) return;
    if (x >= bo->width || y >= bo->height) return;
    // Clipped to the buffer: x 1900 and width 100 on a 1920-wide buffer give right 1920, 20
    // columns.
    uint32_t right = x + width > bo->width ? bo->width : x + width;
    uint32_t bottom = y + height > bo->height ? bo->height : y + height;
    // Byte order b, g, r, a is the little-endian layout of the 32-bit DRM formats.
    uint8_t pixel[4] = {b, g, r, a};
    for (uint32_t row = y; row < bottom; ++row) {
        // Rows step by pitch, which may exceed width * 4.
        auto* line = static_cast<uint8_t*>(bo->map_addr) + static_cast<size_t>(row) * bo->pitch;
        for (uint32_t col = x; col < right; ++col) std::memcpy(line + col * 4, pixel, 4);
    }
    kms_buffer_written(bo->dma_fd, bo->map_addr);
}

void fill_bo(sp_bo* bo, uint8_t a, uint8_t r, uint8_t g, uint8_t b)
{
    if (bo) draw_rect(bo, 0, 0, bo->width, bo->height, a, r, g, b);
}

int writeback_bo_create(sp_dev* dev, uint32_t w, uint32_t h, bo** out, uint32_t* fb_id)
{
    if (!dev || !out || !fb_id) {
        LOG_ERROR << "err dev is NULL...";
        return -1;
    }
    uint32_t handles[4] = {}, pitches[4] = {}, offsets[4] = {};
    // bo_create fills in the handles, pitches and offsets of the NV12 buffer, and add_fb2 takes
    // them as they are.
    bo* buffer = bo_create(dev->fd, DRM_FORMAT_NV12, w, h, handles, pitches, offsets);
    if (!buffer) {
        LOG_ERROR << "bo_create failed...";
        return -1;
    }
    int ret = dev->kms->add_fb2(w, h, DRM_FORMAT_NV12, handles, pitches, offsets, *fb_id, 0);
    if (ret) {
        LOG_ERROR.format("failed to add fb (%ux%u): %s", w, h, strerror(-ret));
        bo_destroy(buffer);
        return -1;
    }
    *out = buffer;
    return 0;
}

void free_writeback_bos(sp_dev* dev)
{
    if (!dev) return;
    // Both slots, size and index are cleared even when only one buffer was made.
    for (int i = 0; i < 2; ++i) {
        if (dev->wb_fb_id[i]) dev->kms->rm_fb(dev->wb_fb_id[i]);
        bo_destroy(dev->wb_bo[i]);
        dev->wb_bo[i] = nullptr;
        dev->wb_fb_id[i] = 0;
    }
    dev->wb_width = dev->wb_height = 0;
    dev->wb_cur = 0;
}

int writeback_config(sp_dev* dev, uint32_t w, uint32_t h)
{
    if (!dev || !dev->wb_connector) return -1;
    // Old buffers go first; if either new one fails the pair is freed, so the device has both or
    // none.
    free_writeback_bos(dev);
    for (int i = 0; i < 2; ++i) {
        if (writeback_bo_create(dev, w, h, &dev->wb_bo[i], &dev->wb_fb_id[i]) != 0) {
            free_writeback_bos(dev);
            return -1;
        }
    }
    dev->wb_width = w;
    dev->wb_height = h;
    dev->wb_cur = 1; // the first writeback goes to buffer 0
    return 0;
}

void writeback_bo_destroy(sp_dev* dev)
{
    if (!dev) return;
    // The pointers are cleared so a later read_connectors picks up fresh properties.
    dev->kms->free_property(dev->wb_fence_prop);
    dev->kms->free_property(dev->wb_fb_prop);
    dev->wb_fence_prop = dev->wb_fb_prop = nullptr;
    free_writeback_bos(dev);
}
