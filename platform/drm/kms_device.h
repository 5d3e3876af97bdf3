#pragma once

#include <xf86drm.h>
#include <xf86drmMode.h>

#include <cstdint>
#include <memory>
#include <vector>

// The one interface between the box's display code and a display device.
// It has the shape of the libdrm calls the display uses, with libdrm's
// records. Two devices implement it: the DRM device node through libdrm
// (the board), and the virtual device of this PC. Records handed out are
// released through the same device's free_* call.
//
// Failures return a negative errno and leave errno set, like libdrm.

// The part of a buffer drawn in place: a rectangle of pixels of a picture
// that starts at the buffer's first byte with rows `pitch` bytes apart (for
// NV12, of its luma plane; its chroma follows the same rows).
struct KmsWrittenArea {
    uint32_t x, y, width, height;
    uint32_t pitch;
};

// An atomic request: property values to set, applied together. With
// DRM_MODE_PAGE_FLIP_EVENT among the commit's flags, an event carrying
// user_data is sent once the new state is on screen (see handle_event).
struct KmsAtomicRequest {
    struct Item {
        uint32_t object;
        uint32_t property;
        uint64_t value;
    };
    std::vector<Item> items;
    void* user_data = nullptr;
    void add(uint32_t object, uint32_t property, uint64_t value) { items.push_back({object, property, value}); }
};

class KmsDevice {
public:
    virtual ~KmsDevice() = default;

    // The descriptor that names this device in fd-based calls (kms_device()).
    virtual int fd() const = 0;
    virtual int set_client_cap(uint64_t capability, uint64_t value) = 0;

    virtual drmModeRes* get_resources() = 0;
    virtual void free_resources(drmModeRes* res) = 0;
    virtual drmModeEncoder* get_encoder(uint32_t id) = 0;
    virtual void free_encoder(drmModeEncoder* encoder) = 0;
    virtual drmModeCrtc* get_crtc(uint32_t id) = 0;
    virtual void free_crtc(drmModeCrtc* crtc) = 0;
    virtual drmModeConnector* get_connector(uint32_t id) = 0;
    virtual void free_connector(drmModeConnector* connector) = 0;
    virtual drmModePlaneRes* get_plane_resources() = 0;
    virtual void free_plane_resources(drmModePlaneRes* res) = 0;
    virtual drmModePlane* get_plane(uint32_t id) = 0;
    virtual void free_plane(drmModePlane* plane) = 0;

    virtual drmModeObjectProperties* get_object_properties(uint32_t object, uint32_t object_type) = 0;
    virtual void free_object_properties(drmModeObjectProperties* props) = 0;
    virtual drmModePropertyRes* get_property(uint32_t id) = 0;
    virtual void free_property(drmModePropertyRes* prop) = 0;
    virtual int set_object_property(uint32_t object, uint32_t object_type, uint32_t property, uint64_t value) = 0;

    // Dumb buffers: memory the device allocates and the CPU maps.
    virtual int create_dumb(uint32_t width, uint32_t height, uint32_t bpp, uint32_t flags, uint32_t& handle,
                            uint32_t& pitch, uint64_t& size) = 0;
    // Maps the whole buffer read-write, shared; null on failure (errno set).
    virtual void* map_dumb(uint32_t handle, uint64_t size) = 0;
    virtual int destroy_dumb(uint32_t handle) = 0;
    virtual int prime_handle_to_fd(uint32_t handle, uint32_t flags, int& prime_fd) = 0;
    virtual int prime_fd_to_handle(int prime_fd, uint32_t& handle) = 0;

    virtual int add_fb2(uint32_t width, uint32_t height, uint32_t format, const uint32_t handles[4],
                        const uint32_t pitches[4], const uint32_t offsets[4], uint32_t& fb_id, uint32_t flags) = 0;
    virtual int rm_fb(uint32_t fb_id) = 0;

    virtual int set_crtc(uint32_t crtc_id, uint32_t fb_id, uint32_t x, uint32_t y, const uint32_t* connectors,
                         int count, const drmModeModeInfo* mode) = 0;
    virtual int set_plane(uint32_t plane_id, uint32_t crtc_id, uint32_t fb_id, uint32_t flags, int32_t crtc_x,
                          int32_t crtc_y, uint32_t crtc_w, uint32_t crtc_h, uint32_t src_x, uint32_t src_y,
                          uint32_t src_w, uint32_t src_h) = 0;
    virtual int set_cursor(uint32_t crtc_id, uint32_t handle, uint32_t width, uint32_t height) = 0;
    virtual int move_cursor(uint32_t crtc_id, int x, int y) = 0;
    virtual int atomic_commit(const KmsAtomicRequest& request, uint32_t flags) = 0;

    // Readable while events of the device wait to be handled.
    virtual int event_fd() const { return fd(); }
    // Hands every waiting event to the context's handlers (page flips to
    // page_flip_handler); 0, or a negative errno.
    virtual int handle_event(drmEventContext* context) = 0;

    // A buffer was drawn into in place; see kms_buffer_written().
    virtual void buffer_written(int dma_fd, const void* address, const KmsWrittenArea* area) {}
};

// Opens the display device: the DRM device node when /dev/dri/card0 exists
// (under the box's root), else the virtual device. Null when it fails; the
// reason is printed. The device is known to kms_device() until destroyed.
std::unique_ptr<KmsDevice> kms_open();

// The open device named by a descriptor, or null.
KmsDevice* kms_device(int fd);

// Tells the open devices that a buffer was drawn into in place (by the 2D
// engine or the CPU), naming it by its dma-buf descriptor or, when dma_fd is
// negative, by an address inside a mapping of it, and where (null: anywhere).
// A device showing the buffer then shows what was drawn. The board's display
// scans its buffers out all the time and needs no telling; the virtual device
// composes only when told, and only what changed.
void kms_buffer_written(int dma_fd, const void* address, const KmsWrittenArea* area = nullptr);

// Used by the devices themselves.
void kms_register(KmsDevice* device);
void kms_unregister(KmsDevice* device);
