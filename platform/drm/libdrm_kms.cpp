/*
 * Implements the KmsDevice interface on a real DRM node by forwarding each call to libdrm with the
 * descriptor opened in open(). The constructor registers the device with the process-wide
 * registry, and the destructor unregisters it before closing the descriptor. Most methods pass
 * libdrm's return value straight through; the raw ioctl paths (dumb buffers, prime export, event
 * handling) turn a -1 into -errno. Each get_* result is released with its matching free_* call,
 * which hands it back to libdrm's own free function.
 */
#include "drm/libdrm_kms.h"

#include <sys/mman.h>

#include <cerrno>

namespace {
// libdrm's ioctl wrapper answers -1 with errno set; the interface answers -errno.
int result(int ret) { return ret < 0 ? -errno : ret; }
} // namespace

std::unique_ptr<KmsDevice> LibdrmKms::open(const char* driver)
{
    // drmOpen looks a node up by driver name; a negative descriptor means none was opened, and no
    // device object is made.
    int fd = drmOpen(driver, nullptr);
    if (fd < 0) return nullptr;
    // The constructor is private, so std::make_unique cannot reach it; the raw new is wrapped at
    // once.
    return std::unique_ptr<KmsDevice>(new LibdrmKms(fd));
}

// From here on kms_device() and kms_buffer_written() can reach this device.
LibdrmKms::LibdrmKms(int fd) : fd_(fd) { kms_register(this); }

LibdrmKms::~LibdrmKms()
{
    // Unregistering takes the registry lock, so a kms_buffer_written walk in progress finishes
    // before the descriptor is closed.
    kms_unregister(this);
    drmClose(fd_);
}

int LibdrmKms::set_client_cap(uint64_t capability, uint64_t value) { return drmSetClientCap(fd_, capability, value); }

drmModeRes* LibdrmKms::get_resources() { return drmModeGetResources(fd_); }
void LibdrmKms::free_resources(drmModeRes* res) { drmModeFreeResources(res); }
drmModeEncoder* LibdrmKms::get_encoder(uint32_t id) { return drmModeGetEncoder(fd_, id); }
void LibdrmKms::free_encoder(drmModeEncoder* encoder) { drmModeFreeEncoder(encoder); }
drmModeCrtc* LibdrmKms::get_crtc(uint32_t id) { return drmModeGetCrtc(fd_, id); }
void LibdrmKms::free_crtc(drmModeCrtc* crtc) { drmModeFreeCrtc(crtc); }
drmModeConnector* LibdrmKms::get_connector(uint32_t id) { return drmModeGetConnector(fd_, id); }
void LibdrmKms::free_connector(drmModeConnector* connector) { drmModeFreeConnector(connector); }
drmModePlaneRes* LibdrmKms::get_plane_resources() { return drmModeGetPlaneResources(fd_); }
void LibdrmKms::free_plane_resources(drmModePlaneRes* res) { drmModeFreePlaneResources(res); }
drmModePlane* LibdrmKms::get_plane(uint32_t id) { return drmModeGetPlane(fd_, id); }
void LibdrmKms::free_plane(drmModePlane* plane) { drmModeFreePlane(plane); }

drmModeObjectProperties* LibdrmKms::get_object_properties(uint32_t object, uint32_t object_type)
{
    return drmModeObjectGetProperties(fd_, object, object_type);
}
void LibdrmKms::free_object_properties(drmModeObjectProperties* props) { drmModeFreeObjectProperties(props); }
drmModePropertyRes* LibdrmKms::get_property(uint32_t id) { return drmModeGetProperty(fd_, id); }
void LibdrmKms::free_property(drmModePropertyRes* prop) { drmModeFreeProperty(prop); }

int LibdrmKms::set_object_property(uint32_t object, uint32_t object_type, uint32_t property, uint64_t value)
{
    return drmModeObjectSetProperty(fd_, object, object_type, property, value);
}

int LibdrmKms::create_dumb(uint32_t width, uint32_t height, uint32_t bpp, uint32_t flags, uint32_t& handle,
                           uint32_t& pitch, uint64_t& size)
{
    // Zero-initialised so the fields not set here reach the kernel as zero; handle, pitch and size
    // come back filled in by the ioctl.
    struct drm_mode_create_dumb req = {};
    req.width = width;
    req.height = height;
    req.bpp = bpp;
    req.flags = flags;
    int ret = drmIoctl(fd_, DRM_IOCTL_MODE_CREATE_DUMB, &req);
    // The outputs are written only on success; on failure the caller's handle, pitch and size keep
    // their old values.
    if (ret < 0) return -errno;
    handle = req.handle;
    pitch = req.pitch;
    size = req.size;
    return 0;
}

void* LibdrmKms::map_dumb(uint32_t handle, uint64_t size)
{
    struct drm_mode_map_dumb req = {};
    req.handle = handle;
    // MAP_DUMB only yields an offset for mmap on the DRM node; the mapping itself is the mmap on
    // fd_ at that offset.
    if (drmIoctl(fd_, DRM_IOCTL_MODE_MAP_DUMB, &req) < 0) return nullptr;
    void* map = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, static_cast<off_t>(req.offset));
    return map == MAP_FAILED ? nullptr : map;
}

int LibdrmKms::destroy_dumb(uint32_t handle)
{
    struct drm_mode_destroy_dumb req = {};
    req.handle = handle;
    return result(drmIoctl(fd_, DRM_IOCTL_MODE_DESTROY_DUMB, &req));
}

int LibdrmKms::prime_handle_to_fd(uint32_t handle, uint32_t flags, int& prime_fd)
{
    struct drm_prime_handle req = {};
    req.handle = handle;
    req.flags = flags;
    req.fd = -1;
    int ret = drmIoctl(fd_, DRM_IOCTL_PRIME_HANDLE_TO_FD, &req);
    if (ret < 0) return -errno;
    prime_fd = req.fd;
    return 0;
}

// drmPrimeFDToHandle returns libdrm's own status; the handle is meaningful only when it returns 0.
int LibdrmKms::prime_fd_to_handle(int prime_fd, uint32_t& handle) { return drmPrimeFDToHandle(fd_, prime_fd, &handle); }

int LibdrmKms::add_fb2(uint32_t width, uint32_t height, uint32_t format, const uint32_t handles[4],
                       const uint32_t pitches[4], const uint32_t offsets[4], uint32_t& fb_id, uint32_t flags)
{
    return drmModeAddFB2(fd_, width, height, format, handles, pitches, offsets, &fb_id, flags);
}

int LibdrmKms::rm_fb(uint32_t fb_id) { return drmModeRmFB(fd_, fb_id); }

int LibdrmKms::set_crtc(uint32_t crtc_id, uint32_t fb_id, uint32_t x, uint32_t y, const uint32_t* connectors,
                        int count, const drmModeModeInfo* mode)
{
    // libdrm declares these parameters non-const; the casts only match that prototype.
    return drmModeSetCrtc(fd_, crtc_id, fb_id, x, y, const_cast<uint32_t*>(connectors), count,
                          const_cast<drmModeModeInfo*>(mode));
}

int LibdrmKms::set_plane(uint32_t plane_id, uint32_t crtc_id, uint32_t fb_id, uint32_t flags, int32_t crtc_x,
                         int32_t crtc_y, uint32_t crtc_w, uint32_t crtc_h, uint32_t src_x, uint32_t src_y,
                         uint32_t src_w, uint32_t src_h)
{
    // src_* are 16.16 fixed point and crtc_* whole pixels, as drmModeSetPlane takes them; nothing
    // is converted here.
    return drmModeSetPlane(fd_, plane_id, crtc_id, fb_id, flags, crtc_x, crtc_y, crtc_w, crtc_h, src_x, src_y, src_w,
                           src_h);
}

int LibdrmKms::set_cursor(uint32_t crtc_id, uint32_t handle, uint32_t width, uint32_t height)
{
    return drmModeSetCursor(fd_, crtc_id, handle, width, height);
}

int LibdrmKms::move_cursor(uint32_t crtc_id, int x, int y) { return drmModeMoveCursor(fd_, crtc_id, x, y); }

int LibdrmKms::atomic_commit(const KmsAtomicRequest& request, uint32_t flags)
{
    // All items go into one request so the commit applies them together; the request is freed on
    // every path, including when adding a property fails.
    drmModeAtomicReq* req = drmModeAtomicAlloc();
    if (!req) return -ENOMEM;
    int ret = 0;
    for (const auto& item : request.items) {
        // drmModeAtomicAddProperty answers the item count so far or a negative error, so only
        // negatives stop the loop.
        ret = drmModeAtomicAddProperty(req, item.object, item.property, item.value);
        if (ret < 0) break;
    }
    if (ret >= 0) ret = drmModeAtomicCommit(fd_, req, flags, request.user_data);
    drmModeAtomicFree(req);
    // Negative results pass through unchanged; anything else is reported as 0.
    return ret < 0 ? ret : 0;
}

int LibdrmKms::handle_event(drmEventContext* context)
{
    // drmHandleEvent reads pending events from fd_ and calls the handlers set in context; on a
    // read failure it answers -1 with errno set.
    int ret = drmHandleEvent(fd_, context);
    return ret < 0 ? -errno : 0;
}
