/*
 * Declares the libdrm-backed KmsDevice: each override forwards to the libdrm call of the same
 * purpose on fd_. Instances come only from open(), since the constructor is private and registers
 * the device with the registry.
 */
#pragma once

#include <memory>

#include "drm/kms_device.h"

// The board's display: a DRM device node driven through libdrm.
class LibdrmKms : public KmsDevice {
public:
    // drmOpen(driver); null (errno set) when it fails.
    static std::unique_ptr<KmsDevice> open(const char* driver);
    // Unregisters from the device registry, then closes the DRM descriptor.
    ~LibdrmKms() override;

    // The registry matches devices by this descriptor in kms_device().
    int fd() const override { return fd_; }
    int set_client_cap(uint64_t capability, uint64_t value) override;

    drmModeRes* get_resources() override;
    void free_resources(drmModeRes* res) override;
    drmModeEncoder* get_encoder(uint32_t id) override;
    void free_encoder(drmModeEncoder* encoder) override;
    drmModeCrtc* get_crtc(uint32_t id) override;
    void free_crtc(drmModeCrtc* crtc) override;
    drmModeConnector* get_connector(uint32_t id) override;
    void free_connector(drmModeConnector* connector) override;
    drmModePlaneRes* get_plane_resources() override;
    void free_plane_resources(drmModePlaneRes* res) override;
    drmModePlane* get_plane(uint32_t id) override;
    void free_plane(drmModePlane* plane) override;

    drmModeObjectProperties* get_object_properties(uint32_t object, uint32_t object_type) override;
    void free_object_properties(drmModeObjectProperties* props) override;
    drmModePropertyRes* get_property(uint32_t id) override;
    void free_property(drmModePropertyRes* prop) override;
    int set_object_property(uint32_t object, uint32_t object_type, uint32_t property, uint64_t value) override;

    // Answers 0 or -errno; handle, pitch and size are set only on success.
    int create_dumb(uint32_t width, uint32_t height, uint32_t bpp, uint32_t flags, uint32_t& handle, uint32_t& pitch,
                    uint64_t& size) override;
    // Maps size bytes of a dumb buffer read-write and shared; nullptr on either failure.
    void* map_dumb(uint32_t handle, uint64_t size) override;
    int destroy_dumb(uint32_t handle) override;
    int prime_handle_to_fd(uint32_t handle, uint32_t flags, int& prime_fd) override;
    int prime_fd_to_handle(int prime_fd, uint32_t& handle) override;

    int add_fb2(uint32_t width, uint32_t height, uint32_t format, const uint32_t handles[4], const uint32_t pitches[4],
                const uint32_t offsets[4], uint32_t& fb_id, uint32_t flags) override;
    int rm_fb(uint32_t fb_id) override;

    int set_crtc(uint32_t crtc_id, uint32_t fb_id, uint32_t x, uint32_t y, const uint32_t* connectors, int count,
                 const drmModeModeInfo* mode) override;
    int set_plane(uint32_t plane_id, uint32_t crtc_id, uint32_t fb_id, uint32_t flags, int32_t crtc_x, int32_t crtc_y,
                  uint32_t crtc_w, uint32_t crtc_h, uint32_t src_x, uint32_t src_y, uint32_t src_w,
                  uint32_t src_h) override;
    int set_cursor(uint32_t crtc_id, uint32_t handle, uint32_t width, uint32_t height) override;
    int move_cursor(uint32_t crtc_id, int x, int y) override;
    // Adds every item to one atomic request and commits it with flags; negatives are reported
    // unchanged, anything else as 0.
    int atomic_commit(const KmsAtomicRequest& request, uint32_t flags) override;
    int handle_event(drmEventContext* context) override;

private:
    // Private, so every instance holds a descriptor from drmOpen and is registered.
    explicit LibdrmKms(int fd);
    // Owned by the object: closed in the destructor.
    int fd_;
};
