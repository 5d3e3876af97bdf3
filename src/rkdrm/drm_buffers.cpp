/*
 * Creates and releases DRM dumb buffers and reads or writes object properties by name, each call
 * finding the KmsDevice from the descriptor with kms_device(). bo_create sizes a dumb buffer from
 * a pixel format's bits per pixel and height factor, maps it and fills the per-plane handle, pitch
 * and offset arrays a framebuffer needs; bo_destroy undoes that. All property helpers go through
 * each_property, which walks an object's properties and hands each exact name match to a callback
 * that decides whether to continue. CDrmbuf's destructor releases one display buffer of the video
 * plane.
 */
#include "rkdrm/drm_buffers.h"

#include <drm_fourcc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "drm/kms_device.h"
#include "log/Logging.h"

// Each step runs only when its field differs from its default (null, 0 or -1), so a partly built
// buffer can be destroyed; a failed step is logged and the rest still run.
CDrmbuf::~CDrmbuf()
{
    if (map) munmap(map, size);
    // Without a device for drm_fd the framebuffer and dumb handle are left alone; the mapping and
    // descriptor still go.
    KmsDevice* kms = kms_device(drm_fd);
    if (kms && fb_id != 0 && kms->rm_fb(fb_id) < 0) LOG_ERROR << " RmFB failed " << strerror(errno);
    // The dumb buffer goes too when no framebuffer was made for it.
    if (kms && handle != 0 && kms->destroy_dumb(handle) < 0) LOG_ERROR << " DESTROY dump failed " << strerror(errno);
    if (dma_fd >= 0) {
        LOG_DEBUG << " close fd " << dma_fd;
        close(dma_fd);
    }
    LOG_DEBUG << " ok ";
}

namespace {

// How the planes sit in one dumb buffer: one packed plane, luma then interleaved chroma, or luma
// then two chroma planes.
enum class Layout { Packed, TwoPlane, ThreePlane };

struct FormatInfo {
    unsigned bpp;
    unsigned height_num, height_den; // dumb height = h * num / den
    Layout layout;
};

// Gives the bits per pixel and height factor the dumb buffer is made with; false for any other
// fourcc. Planar formats ask for an 8-bit buffer tall enough to hold the chroma below the luma:
// NV12 at 1920x1080 gives a 1920x1620 buffer (1080 * 3 / 2), NV16 a 1920x2160 one.
bool format_info(unsigned format, FormatInfo& info)
{
    switch (format) {
    case DRM_FORMAT_XRGB4444: case DRM_FORMAT_XBGR4444: case DRM_FORMAT_RGBX4444: case DRM_FORMAT_BGRX4444:
    case DRM_FORMAT_ARGB4444: case DRM_FORMAT_ABGR4444: case DRM_FORMAT_RGBA4444: case DRM_FORMAT_BGRA4444:
    case DRM_FORMAT_XRGB1555: case DRM_FORMAT_XBGR1555: case DRM_FORMAT_RGBX5551: case DRM_FORMAT_BGRX5551:
    case DRM_FORMAT_ARGB1555: case DRM_FORMAT_ABGR1555: case DRM_FORMAT_RGBA5551: case DRM_FORMAT_BGRA5551:
    case DRM_FORMAT_RGB565: case DRM_FORMAT_BGR565:
    case DRM_FORMAT_YUYV: case DRM_FORMAT_YVYU: case DRM_FORMAT_UYVY: case DRM_FORMAT_VYUY:
        info = {16, 1, 1, Layout::Packed};
        return true;
    case DRM_FORMAT_RGB888: case DRM_FORMAT_BGR888:
        info = {24, 1, 1, Layout::Packed};
        return true;
    case DRM_FORMAT_XRGB8888: case DRM_FORMAT_XBGR8888: case DRM_FORMAT_RGBX8888: case DRM_FORMAT_BGRX8888:
    case DRM_FORMAT_ARGB8888: case DRM_FORMAT_ABGR8888: case DRM_FORMAT_RGBA8888: case DRM_FORMAT_BGRA8888:
    case DRM_FORMAT_XRGB2101010: case DRM_FORMAT_XBGR2101010: case DRM_FORMAT_RGBX1010102:
    case DRM_FORMAT_BGRX1010102: case DRM_FORMAT_ARGB2101010: case DRM_FORMAT_ABGR2101010:
    case DRM_FORMAT_RGBA1010102: case DRM_FORMAT_BGRA1010102:
        info = {32, 1, 1, Layout::Packed};
        return true;
    case DRM_FORMAT_NV12: case DRM_FORMAT_NV21:
        info = {8, 3, 2, Layout::TwoPlane};
        return true;
    case DRM_FORMAT_NV16: case DRM_FORMAT_NV61:
        info = {8, 2, 1, Layout::TwoPlane};
        return true;
    case DRM_FORMAT_YUV420: case DRM_FORMAT_YVU420:
        info = {8, 3, 2, Layout::ThreePlane};
        return true;
    default: return false;
    }
}

// Finds a property by exact name on an object and calls fn(id, value) for
// each match until it returns false. 0 when the list cannot be read.
template <typename Fn>
bool each_property(KmsDevice* kms, uint32_t object, uint32_t type, const char* name, Fn fn)
{
    drmModeObjectProperties* props = kms->get_object_properties(object, type);
    // Only an unreadable list gives false; no match still gives true, so callers learn of a match
    // only through fn.
    if (!props) return false;
    for (uint32_t i = 0; i < props->count_props; ++i) {
        drmModePropertyRes* prop = kms->get_property(props->props[i]);
        if (!prop) continue;
        bool match = std::strcmp(prop->name, name) == 0;
        // The id is copied before the property is freed; fn runs after the free and sees only the
        // id and the value.
        uint32_t id = prop->prop_id;
        kms->free_property(prop);
        // fn returning false stops the walk; the list is freed either way.
        if (match && !fn(id, props->prop_values[i])) break;
    }
    kms->free_object_properties(props);
    return true;
}

} // namespace

bo* bo_create(int fd, unsigned int format, unsigned int width, unsigned int height, unsigned int handles[4],
              unsigned int pitches[4], unsigned int offsets[4])
{
    FormatInfo info;
    if (!format_info(format, info)) {
        LOG_ERROR.format("unsupported format 0x%08x", format);
        return nullptr;
    }
    // calloc zeroes the record (null ptr, handle 0), so bo_destroy can run on it at any later
    // failure.
    auto* buffer = static_cast<bo*>(calloc(1, sizeof(bo)));
    if (!buffer) {
        LOG_ERROR << "failed to allocate buffer object";
        return nullptr;
    }
    KmsDevice* kms = kms_device(fd);
    // Checked after the allocation, so the record is freed on this path.
    if (fd < 0 || !kms) {
        LOG_ERROR.format("fd %d err!!!", fd);
        free(buffer);
        return nullptr;
    }
    uint32_t pitch = 0;
    uint64_t size = 0;
    // Integer math: an odd height with the 3/2 factor rounds down, e.g. 1081 gives 1621 rows.
    uint32_t dumb_height = height * info.height_num / info.height_den;
    int ret = kms->create_dumb(width, dumb_height, info.bpp, 0, buffer->handle, pitch, size);
    if (ret < 0) {
        LOG_ERROR.format("failed to create dumb buffer: %s", strerror(-ret));
        free(buffer);
        return nullptr;
    }
    // fd is set before the mapping so bo_destroy can find the device and drop the dumb handle when
    // mapping fails.
    buffer->fd = fd;
    buffer->size = size;
    buffer->pitch = pitch;
    buffer->ptr = kms->map_dumb(buffer->handle, size);
    if (!buffer->ptr) {
        LOG_ERROR.format("drm_mmap failed %d", -1);
        LOG_ERROR.format("failed to map buffer: %s", strerror(errno));
        bo_destroy(buffer);
        return nullptr;
    }
    // Entries past the format's planes are not written; the caller's arrays keep whatever they
    // held there.
    switch (info.layout) {
    case Layout::Packed:
        handles[0] = buffer->handle;
        pitches[0] = pitch;
        offsets[0] = 0;
        break;
    case Layout::TwoPlane:
        handles[0] = handles[1] = buffer->handle;
        pitches[0] = pitches[1] = pitch;
        offsets[0] = 0;
        // Chroma starts right after height rows of luma at the kernel's pitch: pitch 1920 and
        // height 1080 put it at offset 2073600. The offsets use the picture height, not
        // dumb_height.
        offsets[1] = pitch * height;
        break;
    case Layout::ThreePlane:
        handles[0] = handles[1] = handles[2] = buffer->handle;
        pitches[0] = pitch;
        // Each chroma plane has half the pitch and half the rows, so V follows U by (pitch / 2 *
        // height) / 2 bytes: pitch 1920 and height 1080 give offsets 2073600 and 2592000.
        pitches[1] = pitches[2] = pitch / 2;
        offsets[0] = 0;
        offsets[1] = pitch * height;
        offsets[2] = offsets[1] + (pitch / 2 * height) / 2;
        break;
    }
    return buffer;
}

// Takes null and a partly built record: unmaps when mapped, drops the dumb handle when there is
// one and the device is found, then frees the record, which must not be used afterwards.
void bo_destroy(bo* buffer)
{
    if (!buffer) return;
    if (buffer->ptr) {
        munmap(buffer->ptr, buffer->size);
        buffer->ptr = nullptr;
    }
    KmsDevice* kms = kms_device(buffer->fd);
    if (kms && buffer->handle) {
        int ret = kms->destroy_dumb(buffer->handle);
        if (ret < 0) LOG_ERROR.format("failed to destroy dumb buffer: %s", strerror(-ret));
    }
    free(buffer);
}

// Sets only the first property of that name, then stops. 0 when the name is absent or the set
// fails; only an unreadable property list is logged.
int drm_plane_set_property(int fd, drmModePlane* plane, const char* name, uint64_t value)
{
    KmsDevice* kms = kms_device(fd);
    int result = 0;
    if (!kms || !plane ||
        !each_property(kms, plane->plane_id, DRM_MODE_OBJECT_PLANE, name, [&](uint32_t id, uint64_t) {
            result = kms->set_object_property(plane->plane_id, DRM_MODE_OBJECT_PLANE, id, value) >= 0 ? 1 : 0;
            return false;
        })) {
        if (kms && plane)
            LOG_ERROR.format("%s-%d:drmModeObjectGetProperties failed", "drm_plane_set_property", __LINE__);
        return 0;
    }
    return result;
}

// Returns 1 on a match even when value is null, so it also serves as a presence test.
int drm_plane_get_property(int fd, drmModePlane* plane, const char* name, uint64_t* value)
{
    KmsDevice* kms = kms_device(fd);
    int result = 0;
    if (!kms || !plane ||
        !each_property(kms, plane->plane_id, DRM_MODE_OBJECT_PLANE, name, [&](uint32_t, uint64_t current) {
            if (value) *value = current;
            result = 1;
            return false;
        })) {
        if (kms && plane)
            LOG_ERROR.format("%s-%d:drmModeObjectGetProperties failed", "drm_plane_get_property", __LINE__);
        return 0;
    }
    return result;
}

// Unlike the plane setter this walks every match (fn returns true), so result holds the outcome of
// the last one; an unreadable list gives 0 without a log.
int drm_connecter_set_property(int fd, drmModeConnector* connector, const char* name, uint64_t value)
{
    KmsDevice* kms = kms_device(fd);
    int result = 0;
    if (!kms || !connector) return 0;
    each_property(kms, connector->connector_id, DRM_MODE_OBJECT_CONNECTOR, name, [&](uint32_t id, uint64_t) {
        result = kms->set_object_property(connector->connector_id, DRM_MODE_OBJECT_CONNECTOR, id, value) >= 0 ? 1 : 0;
        return true;
    });
    return result;
}

// The first match wins; 0 also when the list cannot be read or name is null.
uint32_t drm_property_id(int fd, uint32_t object, uint32_t object_type, const char* name)
{
    KmsDevice* kms = kms_device(fd);
    uint32_t found = 0;
    if (kms && name)
        each_property(kms, object, object_type, name, [&](uint32_t id, uint64_t) {
            found = id;
            return false;
        });
    return found;
}

// -EINVAL for a null plane or a descriptor with no device.
int drmGetPlaneType(int fd, drmModePlane* plane)
{
    KmsDevice* kms = kms_device(fd);
    if (!kms || !plane) return -EINVAL;
    int type = -1;
    if (!each_property(kms, plane->plane_id, DRM_MODE_OBJECT_PLANE, "type", [&](uint32_t, uint64_t current) {
            type = static_cast<int>(current);
            return false;
        })) {
        // errno is saved before the log call, which could change it.
        int err = errno;
        LOG_ERROR.format("failed to found props plane[%d] %s", plane->plane_id, strerror(err));
        return -err;
    }
    return type;
}
