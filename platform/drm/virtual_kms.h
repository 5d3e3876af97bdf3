#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "drm/kms_device.h"
#include "drm/virtual_compose.h"
#include "drm/virtual_screen.h"

// The display device of this PC, standing in for the board's display
// controller: one HDMI-A connector, one writeback connector, one encoder,
// one CRTC, and a primary (XRGB), an overlay (NV12, XRGB) and a cursor (ARGB)
// plane. Dumb buffers live in memfds, so their dma-buf descriptors can be
// mapped by the 2D engine and the codec. The enabled planes are composed by
// zpos into the output picture, a file under the root (virtual_screen.h), by
// the refresh thread whenever a mode, plane or property changes, the cursor
// moves or a buffer on screen is drawn in place (kms_buffer_written), at most
// once per refresh of the monitor's mode. Only what changed is drawn again,
// and nothing under an opaque plane. Nothing changing, nothing is composed.
//
// The HDMI connector's state comes from files under the root that tests and
// scripts write:
//   /sys/class/drm/card0-HDMI-A-1/status  first word "connected" or "disconnected"
//   /sys/class/drm/card0-HDMI-A-1/modes   the monitor's modes, one a line:
//                                         "<width>x<height> <refresh> [preferred]"
class VirtualKms : public KmsDevice {
public:
    // Object ids.
    static constexpr uint32_t kCrtcId = 31;
    static constexpr uint32_t kEncoderId = 41;
    static constexpr uint32_t kHdmiConnectorId = 51;
    static constexpr uint32_t kWritebackConnectorId = 52;
    static constexpr uint32_t kPrimaryPlaneId = 61;
    static constexpr uint32_t kOverlayPlaneId = 62;
    static constexpr uint32_t kCursorPlaneId = 63;

    // Calls whose failure can be injected by tests. FlipEvent: the event of
    // a committed flip never comes, as from a display that hangs;
    // GetConnector: a connector's record cannot be read.
    enum class Call { CreateDumb, AddFb2, SetCrtc, SetPlane, AtomicCommit, FlipEvent, GetConnector, Count };

    static std::unique_ptr<KmsDevice> open();
    // The virtual device behind a descriptor, or null (tests, same process).
    static VirtualKms* from_fd(int fd);
    ~VirtualKms() override;

    // Composes now and publishes the picture.
    void compose_now();
    // Shortest time between two compositions of the refresh thread, in place
    // of the mode's refresh period (negative: that period again, as at the
    // start); 0 stops it (changes of modes, planes and properties then
    // compose at once, on the caller's thread).
    void set_refresh_interval_ms(int ms);
    // The refresh thread waits for work with no deadline: nothing is pending.
    bool refresh_idle() const;
    // For every virtual device of the process, including ones opened later:
    // after `after` more successful calls, the next `times` calls fail with -err.
    static void inject_failure(Call call, int after, int err, int times = 1 << 30);
    static void clear_failures();
    // The device as after a power cycle: the plane settings (stacking order,
    // blending) that it keeps from one opening to the next are forgotten.
    static void power_cycle();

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

    int create_dumb(uint32_t width, uint32_t height, uint32_t bpp, uint32_t flags, uint32_t& handle, uint32_t& pitch,
                    uint64_t& size) override;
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
    int atomic_commit(const KmsAtomicRequest& request, uint32_t flags) override;
    // An eventfd, readable while flip events wait. A flip is on screen when
    // its commit returns, so its event waits from then on.
    int event_fd() const override { return event_fd_; }
    int handle_event(drmEventContext* context) override;
    void buffer_written(int dma_fd, const void* address, const KmsWrittenArea* area) override;

private:
    using Values = std::map<uint32_t, std::map<uint32_t, uint64_t>>; // object -> property -> value

    struct Dumb {
        std::shared_ptr<VkmsMemory> memory;
        uint32_t pitch = 0;
    };

    VirtualKms(int fd);
    static int fail(int err);
    static int injected(Call call);
    uint32_t object_type(uint32_t object) const;
    // Sets one property in a staged state; 0 or an errno.
    int stage(Values& next, uint32_t object, uint32_t property, uint64_t value) const;
    int validate(const Values& values) const;
    // Commits a whole new state; composes when a plane changed or `mode_set`.
    int apply(Values values, uint32_t flags, bool mode_set = false);
    bool plane_shows(uint32_t fb_id);
    int writeback(uint32_t fb_id, uint64_t fence_ptr);
    std::vector<VkmsPlaneView> plane_views();
    // What changed on the output: everything, or a rectangle of it.
    void changed_all();
    void changed(const VkmsRect& area);
    // A change made by a call: composed now when the refresh thread is
    // stopped, else by it.
    void show_change();
    std::chrono::microseconds refresh_period() const;
    void compose_locked();
    void refresh_loop();

    int fd_;
    int event_fd_;
    mutable std::mutex mutex_;
    bool atomic_ = false, universal_planes_ = false, writeback_cap_ = false;
    Values values_;
    drmModeModeInfo mode_{};
    bool mode_valid_ = false;
    bool linked_ = false; // connector, encoder and CRTC joined by a mode set
    std::map<uint32_t, Dumb> dumbs_;
    std::map<uint32_t, VkmsFramebuffer> fbs_;
    uint32_t next_handle_ = 1;
    uint32_t cursor_fb_ = 0; // framebuffer made for the legacy cursor
    struct FlipEvent {
        void* user_data;
        uint32_t sequence;
        uint64_t usec; // monotonic
    };
    std::vector<FlipEvent> flip_events_; // waiting to be handled
    uint32_t flip_sequence_ = 0;
    int32_t cursor_x_ = 0, cursor_y_ = 0;
    // Mappings handed out by map_dumb, by start address: the buffers that
    // kms_buffer_written() may name by an address.
    struct Mapping {
        size_t size;
        uint32_t handle;
        const VkmsMemory* memory;
    };
    std::map<uintptr_t, Mapping> mappings_;

    VkmsComposer composer_;
    VirtualScreenFile screen_;
    std::vector<uint8_t> picture_; // the picture when the screen file cannot take it

    std::condition_variable refresh_cv_;
    int refresh_ms_ = -1; // negative: the mode's refresh period
    std::chrono::steady_clock::time_point last_compose_{};
    bool dirty_ = false; // the picture on screen changed since it was composed
    bool all_changed_ = false; // ... everywhere, or only in changed_areas_
    std::vector<VkmsRect> changed_areas_;
    bool refresh_idle_ = false;
    bool stopping_ = false;
    std::thread refresh_thread_;
};
