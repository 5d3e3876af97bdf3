/*
 * Tests VirtualKms, a KMS device whose HDMI connector follows the status and modes files under
 * BOX_ROOT/sys/class/drm/card0-HDMI-A-1 and whose composed picture is read back through
 * read_virtual_screen. The fixture points BOX_ROOT at a temporary folder, writes a connected
 * monitor with three modes, power-cycles the device so plane settings kept from earlier openings
 * are reset, and opens it with the atomic and writeback capabilities. Tests make mapped dumb
 * buffers with framebuffers, set modes, planes, cursors and properties, and check pixels on the
 * screen and in writeback targets.
 */
#include "drm/virtual_kms.h"

#include <drm_fourcc.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/temp_dir.h"
#include "common/wait_until.h"
#include "drm/virtual_connector.h"
#include "drm/virtual_screen.h"

namespace fs = std::filesystem;

namespace {

// One dumb buffer as the test sees it: handle, bytes per row, framebuffer id, mapped size and
// mapping; close_device unmaps it.
struct Buffer {
    uint32_t handle = 0, pitch = 0, fb = 0;
    uint64_t size = 0;
    uint8_t* map = nullptr;
};

class VirtualKmsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Set before any opening so the device reads the monitor files written next from the
        // temporary root.
        setenv("BOX_ROOT", root_.c_str(), 1);
        fs::create_directories(root_ + "/sys/class/drm/card0-HDMI-A-1");
        write("status", "connected\n");
        write("modes", "1920x1080 60\n1920x1080 50 preferred\n1280x720 60\n");
        // Plane settings outlive an opening, so without this a zpos left by an earlier test would
        // carry into this one.
        VirtualKms::power_cycle();
        open_device();
    }
    void TearDown() override
    {
        close_device();
        unsetenv("BOX_ROOT");
    }
    void open_device()
    {
        owner_ = VirtualKms::open();
        ASSERT_TRUE(owner_);
        // owner_ owns the opening; from_fd gives the VirtualKms behind its descriptor for the
        // test-only calls, valid while owner_ is held.
        dev_ = VirtualKms::from_fd(owner_->fd());
        ASSERT_NE(dev_, nullptr);
        // With 0 no refresh runs by itself, so drawing in place shows only after compose_now;
        // red_output sets another rate.
        dev_->set_refresh_interval_ms(0);
        // Atomic first: writeback asked for without it is refused, as the capability test checks.
        ASSERT_EQ(dev_->set_client_cap(DRM_CLIENT_CAP_ATOMIC, 1), 0);
        ASSERT_EQ(dev_->set_client_cap(DRM_CLIENT_CAP_WRITEBACK_CONNECTORS, 1), 0);
    }
    void close_device()
    {
        for (Buffer& b : buffers_) munmap(b.map, b.size);
        buffers_.clear();
        owner_.reset();
        dev_ = nullptr;
    }
    void write(const std::string& name, const std::string& text)
    {
        std::ofstream(root_ + "/sys/class/drm/card0-HDMI-A-1/" + name) << text;
    }

    // A dumb buffer with a framebuffer; 32-bit formats or NV12.
    Buffer& buffer(uint32_t w, uint32_t h, uint32_t format)
    {
        Buffer b;
        bool nv12 = format == DRM_FORMAT_NV12;
        // NV12 is made as one 8-bit buffer of h * 3 / 2 rows, h of luma and h / 2 of interleaved
        // chroma: 64 x 64 NV12 is 64 wide and 96 rows.
        EXPECT_EQ(dev_->create_dumb(w, nv12 ? h * 3 / 2 : h, nv12 ? 8 : 32, 0, b.handle, b.pitch, b.size), 0);
        b.map = static_cast<uint8_t*>(dev_->map_dumb(b.handle, b.size));
        uint32_t handles[4] = {b.handle, nv12 ? b.handle : 0}, pitches[4] = {b.pitch, nv12 ? b.pitch : 0};
        // The chroma plane shares the handle and starts after h rows of pitch bytes; unused plane
        // slots stay zero.
        uint32_t offsets[4] = {0, nv12 ? b.pitch * h : 0};
        EXPECT_EQ(dev_->add_fb2(w, h, format, handles, pitches, offsets, b.fb, 0), 0);
        buffers_.push_back(b);
        return buffers_.back();
    }
    static void fill32(Buffer& b, uint32_t w, uint32_t h, uint32_t argb)
    {
        for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = 0; x < w; ++x) std::memcpy(b.map + y * b.pitch + x * 4, &argb, 4);
    }
    static void fill_nv12(Buffer& b, uint32_t w, uint32_t h, uint8_t y, uint8_t u, uint8_t v)
    {
        for (uint32_t r = 0; r < h; ++r) std::memset(b.map + r * b.pitch, y, w);
        for (uint32_t r = 0; r < h / 2; ++r)
            for (uint32_t x = 0; x < w; x += 2) {
                // Chroma starts pitch * h bytes in, one row per two luma rows, U at even and V at
                // odd byte offsets.
                b.map[b.pitch * h + r * b.pitch + x] = u;
                b.map[b.pitch * h + r * b.pitch + x + 1] = v;
            }
    }
    VirtualScreen screen()
    {
        VirtualScreen s;
        EXPECT_EQ(read_virtual_screen(virtual_screen_path(), s), 0);
        return s;
    }
    uint32_t plane_prop(uint32_t plane, const char* name)
    {
        drmModeObjectProperties* props = dev_->get_object_properties(plane, DRM_MODE_OBJECT_PLANE);
        uint32_t id = 0;
        // Looks the property id up by name among the plane's properties; 0 when none matches.
        for (uint32_t i = 0; props && i < props->count_props; ++i) {
            drmModePropertyRes* p = dev_->get_property(props->props[i]);
            if (p && std::strcmp(p->name, name) == 0) id = p->prop_id;
            dev_->free_property(p);
        }
        dev_->free_object_properties(props);
        return id;
    }
    // A red primary plane of 64 x 32 as the output's 60 Hz mode, the refresh
    // thread running at `refresh_ms` (negative: the mode's), shown.
    Buffer& red_output(int refresh_ms)
    {
        // Set before the mode so the output starts at this rate, and the wait below lets the first
        // picture finish before the test goes on.
        dev_->set_refresh_interval_ms(refresh_ms);
        Buffer& primary = buffer(64, 32, DRM_FORMAT_XRGB8888);
        fill32(primary, 64, 32, 0xffff0000);
        mode_set(primary, 64, 32);
        EXPECT_TRUE(wait_until([&] { return dev_->refresh_idle(); }));
        return primary;
    }
    void mode_set(Buffer& primary, uint32_t w, uint32_t h)
    {
        drmModeModeInfo mode = virtual_mode("640x360", 60, false);
        mode.hdisplay = static_cast<uint16_t>(w);
        // The 60 Hz mode's timings are kept and its size replaced by the buffer's, so the output
        // is exactly the primary plane's size.
        mode.vdisplay = static_cast<uint16_t>(h);
        uint32_t conn = VirtualKms::kHdmiConnectorId;
        ASSERT_EQ(dev_->set_crtc(VirtualKms::kCrtcId, primary.fb, 0, 0, &conn, 1, &mode), 0);
    }

    TempDir scratch_;
    std::string root_ = scratch_.path();
    std::unique_ptr<KmsDevice> owner_;
    VirtualKms* dev_ = nullptr;
    // Needed because buffer() hands out references that tests keep while making more buffers.
    std::deque<Buffer> buffers_; // stable references
};

bool near(uint32_t rgb, uint32_t want, int tolerance = 8)
{
    // Compares blue, green and red bytes apart and ignores alpha: 0x0000f8 is near 0x0000ff at
    // tolerance 8, 0x0000f0 is not.
    for (int shift = 0; shift < 24; shift += 8) {
        int a = (rgb >> shift) & 0xff, b = (want >> shift) & 0xff;
        if (std::abs(a - b) > tolerance) return false;
    }
    return true;
}

} // namespace

TEST_F(VirtualKmsTest, ConnectorFollowsTheMonitorFiles)
{
    drmModeConnector* c = dev_->get_connector(VirtualKms::kHdmiConnectorId);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->connector_type, uint32_t{DRM_MODE_CONNECTOR_HDMIA});
    EXPECT_EQ(c->connection, DRM_MODE_CONNECTED);
    ASSERT_EQ(c->count_modes, 3);
    // The modes file's order is kept, and only its second line carries the preferred mark.
    EXPECT_STREQ(c->modes[1].name, "1920x1080");
    EXPECT_EQ(c->modes[1].vrefresh, 50u);
    EXPECT_TRUE(c->modes[1].type & DRM_MODE_TYPE_PREFERRED);
    EXPECT_FALSE(c->modes[0].type & DRM_MODE_TYPE_PREFERRED);
    dev_->free_connector(c);

    // The files are read on each query: disconnected now, so no modes are listed.
    write("status", "disconnected\n");
    c = dev_->get_connector(VirtualKms::kHdmiConnectorId);
    EXPECT_EQ(c->connection, DRM_MODE_DISCONNECTED);
    EXPECT_EQ(c->count_modes, 0);
    dev_->free_connector(c);

    drmModeRes* res = dev_->get_resources();
    // Two connectors only because the fixture's opening asked for writeback; the writeback one is
    // second.
    ASSERT_EQ(res->count_connectors, 2);
    c = dev_->get_connector(res->connectors[1]);
    EXPECT_EQ(c->connector_type, uint32_t{DRM_MODE_CONNECTOR_WRITEBACK});
    dev_->free_connector(c);
    dev_->free_resources(res);
}

TEST_F(VirtualKmsTest, WritebackConnectorAndExtraPlanesNeedTheirCapabilities)
{
    // An opening without the capabilities sees only the HDMI connector and, of the planes, only
    // the overlay.
    auto plain = VirtualKms::open();
    drmModeRes* res = plain->get_resources();
    EXPECT_EQ(res->count_connectors, 1);
    plain->free_resources(res);
    drmModePlaneRes* planes = plain->get_plane_resources();
    ASSERT_EQ(planes->count_planes, 1u);
    EXPECT_EQ(planes->planes[0], VirtualKms::kOverlayPlaneId);
    plain->free_plane_resources(planes);
    EXPECT_LT(plain->set_client_cap(DRM_CLIENT_CAP_WRITEBACK_CONNECTORS, 1), 0); // atomic first
}

TEST_F(VirtualKmsTest, DumbBufferIsSharedWithItsDmaBufDescriptor)
{
    Buffer& b = buffer(64, 16, DRM_FORMAT_XRGB8888);
    EXPECT_EQ(b.pitch, 256u);
    int prime = -1;
    ASSERT_EQ(dev_->prime_handle_to_fd(b.handle, 0, prime), 0);
    // A mapping of the dma-buf descriptor is the same memory as map_dumb's: a byte written through
    // one is read through the other.
    auto* other = static_cast<uint8_t*>(mmap(nullptr, b.size, PROT_READ | PROT_WRITE, MAP_SHARED, prime, 0));
    ASSERT_NE(other, MAP_FAILED);
    other[100] = 0x5a;
    EXPECT_EQ(b.map[100], 0x5a);
    uint32_t again = 0;
    // Importing the descriptor back into the same opening gives the existing handle.
    EXPECT_EQ(dev_->prime_fd_to_handle(prime, again), 0);
    EXPECT_EQ(again, b.handle);
    munmap(other, b.size);
    close(prime);

    // A framebuffer outside its buffer is refused.
    uint32_t handles[4] = {b.handle}, pitches[4] = {b.pitch}, offsets[4] = {0}, fb = 0;
    // 17 rows of 256 bytes reach past a buffer made for 16 rows.
    EXPECT_EQ(dev_->add_fb2(64, 17, DRM_FORMAT_XRGB8888, handles, pitches, offsets, fb, 0), -EINVAL);
}

// Primary red under an NV12 overlay shown at half size in the middle, with an
// ARGB cursor on top: opaque, half transparent and transparent pixels.
TEST_F(VirtualKmsTest, ComposesPlanesByZposWithTheCursorsAlpha)
{
    const uint32_t W = 320, H = 240;
    Buffer& primary = buffer(W, H, DRM_FORMAT_XRGB8888);
    fill32(primary, W, H, 0xffff0000);
    mode_set(primary, W, H);
    EXPECT_EQ(screen().width, W);
    EXPECT_EQ(screen().rgb(10, 10), 0xff0000u);

    Buffer& video = buffer(64, 64, DRM_FORMAT_NV12);
    fill_nv12(video, 64, 64, 41, 240, 110); // blue
    // Source 64 x 64 in 16.16 fixed point shown as 160 x 120 at (80, 60): the video covers x
    // 80..239 and y 60..179, which (239, 179) and (240, 180) check from both sides.
    ASSERT_EQ(dev_->set_plane(VirtualKms::kOverlayPlaneId, VirtualKms::kCrtcId, video.fb, 0, 80, 60, 160, 120, 0, 0,
                              64 << 16, 64 << 16),
              0);
    Buffer& cursor = buffer(16, 16, DRM_FORMAT_ARGB8888);
    fill32(cursor, 16, 16, 0xff00ff00); // green
    for (uint32_t y = 0; y < 16; ++y) {
        std::memset(cursor.map + y * cursor.pitch + 8 * 4, 0, 4 * 4); // columns 8..11 transparent
        uint32_t half = 0x80ffffff;
        for (uint32_t x = 12; x < 16; ++x) std::memcpy(cursor.map + y * cursor.pitch + x * 4, &half, 4);
    }
    ASSERT_EQ(dev_->set_cursor(VirtualKms::kCrtcId, cursor.handle, 16, 16), 0);
    uint32_t blend = plane_prop(VirtualKms::kCursorPlaneId, "pixel blend mode");
    ASSERT_EQ(dev_->set_object_property(VirtualKms::kCursorPlaneId, DRM_MODE_OBJECT_PLANE, blend, 2), 0);
    // At (76, 56) the cursor covers x 76..91, y 56..71: (78, 58) is its column 2 over red, (82,
    // 62) column 6 over the video, (85, 58) and (85, 62) column 9, transparent, and (89, 58)
    // column 13, half white.
    ASSERT_EQ(dev_->move_cursor(VirtualKms::kCrtcId, 76, 56), 0);
    dev_->compose_now(); // a move shows at the next refresh

    VirtualScreen s = screen();
    EXPECT_EQ(s.rgb(0, 0), 0xff0000u);
    // near allows for rounding in the conversion from NV12 to RGB.
    EXPECT_TRUE(near(s.rgb(160, 120), 0x0000ff)) << std::hex << s.rgb(160, 120);
    EXPECT_TRUE(near(s.rgb(239, 179), 0x0000ff)) << std::hex << s.rgb(239, 179);
    EXPECT_EQ(s.rgb(240, 180), 0xff0000u);
    EXPECT_EQ(s.rgb(78, 58), 0x00ff00u); // cursor over red
    EXPECT_EQ(s.rgb(82, 62), 0x00ff00u); // cursor over the video
    EXPECT_EQ(s.rgb(85, 58), 0xff0000u); // transparent column
    EXPECT_TRUE(near(s.rgb(85, 62), 0x0000ff));
    // Half white over red: red stays full, green and blue come to about half.
    EXPECT_TRUE(near(s.rgb(89, 58), 0xff8080, 2)) << std::hex << s.rgb(89, 58); // half white over red

    // The picture plane raised above the video; the cursor lowered under all.
    uint32_t zpos = plane_prop(VirtualKms::kPrimaryPlaneId, "zpos");
    ASSERT_EQ(dev_->set_object_property(VirtualKms::kPrimaryPlaneId, DRM_MODE_OBJECT_PLANE, zpos, 7), 0);
    // A property change shows without compose_now: primary at 7 lies above video and cursor, so
    // both points are red.
    EXPECT_EQ(screen().rgb(160, 120), 0xff0000u);
    EXPECT_EQ(screen().rgb(78, 58), 0xff0000u);
    ASSERT_EQ(dev_->set_object_property(VirtualKms::kPrimaryPlaneId, DRM_MODE_OBJECT_PLANE, zpos, 1), 0);
    // Primary at 1, cursor at 0: the cursor is hidden under the red picture while the video still
    // shows above it.
    ASSERT_EQ(dev_->set_object_property(VirtualKms::kCursorPlaneId, DRM_MODE_OBJECT_PLANE, zpos, 0), 0);
    EXPECT_EQ(screen().rgb(78, 58), 0xff0000u);
    EXPECT_TRUE(near(screen().rgb(160, 120), 0x0000ff));
    // 8 is refused for the cursor, where 7 was accepted for the primary.
    EXPECT_EQ(dev_->set_object_property(VirtualKms::kCursorPlaneId, DRM_MODE_OBJECT_PLANE, zpos, 8), -EINVAL);

    // Buffers drawn in place show at the next refresh (here: none runs).
    fill32(primary, W, H, 0xff000080);
    // -1 means no descriptor: the buffer is named by an address in its mapping.
    kms_buffer_written(-1, primary.map);
    EXPECT_EQ(screen().rgb(0, 0), 0xff0000u);
    dev_->compose_now();
    EXPECT_EQ(screen().rgb(0, 0), 0x000080u);

    // Removing the scan-out buffer turns the output off.
    ASSERT_EQ(dev_->rm_fb(primary.fb), 0);
    EXPECT_EQ(screen().width, 0u);
}

// A device keeps its planes' settings from one opening to the next, as a
// real one does: the picture plane raised over a hidden cursor, the device
// closed and opened again (a monitor plugged in again), the picture still
// covers the cursor. Only a power cycle brings the defaults back (cursor on
// top).
TEST_F(VirtualKmsTest, PlaneSettingsOutliveTheOpeningThatMadeThem)
{
    const uint32_t zpos = plane_prop(VirtualKms::kPrimaryPlaneId, "zpos");
    ASSERT_EQ(dev_->set_object_property(VirtualKms::kPrimaryPlaneId, DRM_MODE_OBJECT_PLANE, zpos, 7), 0);
    ASSERT_EQ(dev_->set_object_property(VirtualKms::kCursorPlaneId, DRM_MODE_OBJECT_PLANE, zpos, 0), 0);

    // Red picture, green cursor at the corner.
    auto show_picture_and_cursor = [&] {
        const uint32_t W = 320, H = 240;
        // New buffers each time, as close_device has unmapped and dropped the earlier ones.
        Buffer& primary = buffer(W, H, DRM_FORMAT_XRGB8888);
        fill32(primary, W, H, 0xffff0000);
        mode_set(primary, W, H);
        Buffer& cursor = buffer(16, 16, DRM_FORMAT_ARGB8888);
        fill32(cursor, 16, 16, 0xff00ff00);
        ASSERT_EQ(dev_->set_cursor(VirtualKms::kCrtcId, cursor.handle, 16, 16), 0);
        // The opaque green cursor at (0, 0) covers (4, 4), so what shows there depends only on the
        // zpos values in force.
        ASSERT_EQ(dev_->move_cursor(VirtualKms::kCrtcId, 0, 0), 0);
        dev_->compose_now();
    };
    close_device();
    open_device();
    show_picture_and_cursor();
    // Still red after closing and opening again: the zpos set through the first opening is still
    // in force.
    EXPECT_EQ(screen().rgb(4, 4), 0xff0000u);

    close_device();
    VirtualKms::power_cycle();
    open_device();
    show_picture_and_cursor();
    EXPECT_EQ(screen().rgb(4, 4), 0x00ff00u);
}

TEST_F(VirtualKmsTest, WritebackCopiesTheComposedPictureAndSignalsItsFence)
{
    const uint32_t W = 256, H = 128;
    Buffer& primary = buffer(W, H, DRM_FORMAT_XRGB8888);
    for (uint32_t y = 0; y < H; ++y)
        for (uint32_t x = 0; x < W; ++x) {
            // Red holds x and green y (both fit a byte at 256 x 128), blue their sum, so a row or
            // column copied to the wrong place shows.
            uint32_t px = 0xff000000 | (x << 16) | (y << 8) | ((x + y) & 0xff);
            std::memcpy(primary.map + y * primary.pitch + x * 4, &px, 4);
        }
    mode_set(primary, W, H);
    Buffer& video = buffer(32, 32, DRM_FORMAT_NV12);
    fill_nv12(video, 32, 32, 145, 54, 34); // green
    // A 32 x 32 green video shown as 64 x 64 at (10, 10), so the copy has an overlay in it.
    ASSERT_EQ(dev_->set_plane(VirtualKms::kOverlayPlaneId, VirtualKms::kCrtcId, video.fb, 0, 10, 10, 64, 64, 0, 0,
                              32 << 16, 32 << 16),
              0);

    auto wb_prop = [&](const char* name) {
        drmModeConnector* c = dev_->get_connector(VirtualKms::kWritebackConnectorId);
        uint32_t id = 0;
        for (int i = 0; i < c->count_props; ++i) {
            drmModePropertyRes* p = dev_->get_property(c->props[i]);
            if (std::strcmp(p->name, name) == 0) id = p->prop_id;
            dev_->free_property(p);
        }
        dev_->free_connector(c);
        return id;
    };
    Buffer& target = buffer(W, H, DRM_FORMAT_XRGB8888);
    int32_t fence = -1;
    KmsAtomicRequest req;
    req.add(VirtualKms::kWritebackConnectorId, wb_prop("CRTC_ID"), VirtualKms::kCrtcId);
    req.add(VirtualKms::kWritebackConnectorId, wb_prop("WRITEBACK_FB_ID"), target.fb);
    // The device writes the fence descriptor into the int32 at this address.
    req.add(VirtualKms::kWritebackConnectorId, wb_prop("WRITEBACK_OUT_FENCE_PTR"), reinterpret_cast<uintptr_t>(&fence));
    ASSERT_EQ(dev_->atomic_commit(req, DRM_MODE_ATOMIC_ALLOW_MODESET), 0);
    ASSERT_GE(fence, 0);
    pollfd pfd{fence, POLLIN, 0};
    // POLLIN within a second means the fence has signalled and the copy is done.
    EXPECT_EQ(poll(&pfd, 1, 1000), 1);
    close(fence);

    VirtualScreen s = screen();
    for (uint32_t y = 0; y < H; ++y)
        ASSERT_EQ(std::memcmp(target.map + y * target.pitch, s.pixels.data() + y * s.stride, W * 4), 0) << "row " << y;

    // Into NV12 at half size, as an encoder's input.
    Buffer& small = buffer(W / 2, H / 2, DRM_FORMAT_NV12);
    // Item 1 is WRITEBACK_FB_ID, so the same request now copies into the half-size NV12 buffer;
    // flags 0 are accepted here.
    req.items[1].value = small.fb;
    fence = -1;
    ASSERT_EQ(dev_->atomic_commit(req, 0), 0);
    close(fence);
    EXPECT_NEAR(small.map[small.pitch * 20 + 20], 145, 3); // inside the green overlay (10..74 -> 5..37)

    // The primary plane drawn in place just before: the copy has it.
    fill32(primary, W, H, 0xff123456);
    // Unlike the screen, which waits for a refresh, a copy made right after marking the buffer
    // written already has the new colour.
    kms_buffer_written(-1, primary.map);
    Buffer& later = buffer(W, H, DRM_FORMAT_XRGB8888);
    req.items[1].value = later.fb;
    fence = -1;
    ASSERT_EQ(dev_->atomic_commit(req, 0), 0);
    close(fence);
    uint32_t px = 0;
    std::memcpy(&px, later.map + 100 * later.pitch + 200 * 4, 4);
    // (200, 100) lies outside the overlay's 10..74, so it is the primary's 0x123456; alpha is
    // masked off.
    EXPECT_EQ(px & 0xffffff, 0x123456u);

    // No active CRTC: refused, and the fence slot is left alone.
    ASSERT_EQ(dev_->rm_fb(primary.fb), 0);
    fence = -7;
    EXPECT_EQ(dev_->atomic_commit(req, 0), -EINVAL);
    // -7 is no descriptor, so an unchanged value shows the refused commit wrote nothing there.
    EXPECT_EQ(fence, -7);
}

// A framebuffer made through another opening of the device (an encoder's
// input frame over its own memory) is a writeback target of the display's.
TEST_F(VirtualKmsTest, WritebackIntoAFramebufferOfAnotherOpening)
{
    const uint32_t W = 64, H = 32;
    Buffer& primary = buffer(W, H, DRM_FORMAT_XRGB8888);
    fill32(primary, W, H, 0xff00ff00); // green
    mode_set(primary, W, H);

    std::unique_ptr<KmsDevice> other = VirtualKms::open();
    ASSERT_TRUE(other);
    int memory = memfd_create("encoder-input", MFD_CLOEXEC);
    // 64 x 32 NV12: 2048 bytes of luma then 1024 of chroma, 3072 in all, with pitch 64 and chroma
    // at offset W * H.
    ASSERT_EQ(ftruncate(memory, W * H * 3 / 2), 0);
    uint32_t handle = 0, fb = 0;
    // The memfd becomes a handle of the other opening, so its framebuffer sits over memory the
    // test made.
    ASSERT_EQ(other->prime_fd_to_handle(memory, handle), 0);
    const uint32_t handles[4] = {handle, handle}, pitches[4] = {W, W}, offsets[4] = {0, W * H};
    ASSERT_EQ(other->add_fb2(W, H, DRM_FORMAT_NV12, handles, pitches, offsets, fb, 0), 0);
    for (const Buffer& mine : buffers_) EXPECT_NE(mine.fb, fb) << "framebuffer ids are the device's";

    uint32_t crtc = 0, wb_fb = 0, wb_fence = 0;
    drmModeConnector* c = dev_->get_connector(VirtualKms::kWritebackConnectorId);
    for (int i = 0; i < c->count_props; ++i) {
        drmModePropertyRes* p = dev_->get_property(c->props[i]);
        if (std::strcmp(p->name, "CRTC_ID") == 0) crtc = p->prop_id;
        if (std::strcmp(p->name, "WRITEBACK_FB_ID") == 0) wb_fb = p->prop_id;
        if (std::strcmp(p->name, "WRITEBACK_OUT_FENCE_PTR") == 0) wb_fence = p->prop_id;
        dev_->free_property(p);
    }
    dev_->free_connector(c);
    int32_t fence = -1;
    KmsAtomicRequest req;
    req.add(VirtualKms::kWritebackConnectorId, crtc, VirtualKms::kCrtcId);
    req.add(VirtualKms::kWritebackConnectorId, wb_fb, fb);
    req.add(VirtualKms::kWritebackConnectorId, wb_fence, reinterpret_cast<uintptr_t>(&fence));
    // Committed through dev_, naming a framebuffer id made by the other opening.
    ASSERT_EQ(dev_->atomic_commit(req, 0), 0);
    ASSERT_GE(fence, 0);
    close(fence);
    auto* nv12 = static_cast<uint8_t*>(mmap(nullptr, W * H * 3 / 2, PROT_READ, MAP_SHARED, memory, 0));
    ASSERT_NE(nv12, MAP_FAILED);
    EXPECT_NEAR(nv12[W * 10 + 10], 145, 3) << "green's luma";
    munmap(nv12, W * H * 3 / 2);

    // Gone with its opening's rm_fb, or with the opening.
    ASSERT_EQ(other->rm_fb(fb), 0);
    // After rm_fb in its own opening the id is refused through dev_ as well.
    EXPECT_EQ(dev_->atomic_commit(req, 0), -EINVAL);
    ASSERT_EQ(other->add_fb2(W, H, DRM_FORMAT_NV12, handles, pitches, offsets, fb, 0), 0);
    req.items[1].value = fb;
    other.reset();
    // Dropping the other opening takes its framebuffers with it, so the re-added one is refused
    // the same way.
    EXPECT_EQ(dev_->atomic_commit(req, 0), -EINVAL);
    close(memory);
}

TEST_F(VirtualKmsTest, InjectedFailuresHitTheNamedCall)
{
    // With this setting, the add_fb2 inside buffer() still succeeds and the next one returns
    // -ENOSPC.
    dev_->inject_failure(VirtualKms::Call::AddFb2, 1, ENOSPC);
    Buffer& first = buffer(16, 16, DRM_FORMAT_XRGB8888);
    EXPECT_NE(first.fb, 0u);
    uint32_t handles[4] = {first.handle}, pitches[4] = {first.pitch}, offsets[4] = {}, fb = 0;
    EXPECT_EQ(dev_->add_fb2(16, 16, DRM_FORMAT_XRGB8888, handles, pitches, offsets, fb, 0), -ENOSPC);
    dev_->clear_failures();
    EXPECT_EQ(dev_->add_fb2(16, 16, DRM_FORMAT_XRGB8888, handles, pitches, offsets, fb, 0), 0);
}

// Nothing changing, nothing is composed: the refresh thread sleeps with no
// deadline. A buffer on screen drawn in place is shown once it is marked
// written, named by its dma-buf descriptor or by an address in its mapping;
// marking a buffer that is not on screen changes nothing.
TEST_F(VirtualKmsTest, ComposesOnlyWhenSomethingChanged)
{
    const uint32_t W = 64, H = 32;
    // Refresh every 5 ms, with the red 64 x 32 output already shown and idle.
    Buffer& primary = red_output(5);
    VirtualScreen idle = screen();
    EXPECT_EQ(idle.rgb(0, 0), 0xff0000u);

    Buffer& hidden = buffer(W, H, DRM_FORMAT_XRGB8888);
    fill32(hidden, W, H, 0xff0000ff);
    // Any address inside a mapping names its buffer; this one is on no plane, so no picture is
    // made and the sequence stays.
    kms_buffer_written(-1, hidden.map + 8);
    EXPECT_TRUE(dev_->refresh_idle());
    EXPECT_EQ(screen().sequence, idle.sequence);

    fill32(primary, W, H, 0xff00ff00);
    kms_buffer_written(-1, primary.map + W * 4 * 3);
    ASSERT_TRUE(wait_until([&] { return screen().rgb(W - 1, H - 1) == 0x00ff00u; }));

    int prime = -1;
    ASSERT_EQ(dev_->prime_handle_to_fd(primary.handle, 0, prime), 0);
    fill32(primary, W, H, 0xff0000ff);
    // Named by its dma-buf descriptor instead of an address; the descriptor is closed once the
    // call returns.
    kms_buffer_written(prime, nullptr);
    close(prime);
    ASSERT_TRUE(wait_until([&] { return screen().rgb(0, 0) == 0x0000ffu; }));

    ASSERT_TRUE(wait_until([&] { return dev_->refresh_idle(); }));
    uint32_t settled = screen().sequence;
    EXPECT_TRUE(dev_->refresh_idle());
    // With nothing changed since, the refresh thread makes no further picture.
    EXPECT_EQ(screen().sequence, settled);
}

// Drawing in place that names its rectangle is shown there only: a part of
// the buffer changed without telling stays as it was on screen until told,
// also on a plane placed away from the output's corner.
TEST_F(VirtualKmsTest, DrawsAgainOnlyTheRectanglesTold)
{
    const uint32_t W = 64, H = 32;
    Buffer& primary = red_output(5);
    Buffer& overlay = buffer(16, 16, DRM_FORMAT_XRGB8888);
    fill32(overlay, 16, 16, 0xff0000ff);
    ASSERT_EQ(dev_->set_plane(VirtualKms::kOverlayPlaneId, VirtualKms::kCrtcId, overlay.fb, 0, 40, 8, 16, 16, 0, 0,
                              16 << 16, 16 << 16),
              0);
    // The overlay covers x 40..55 and y 8..23 of the output.
    ASSERT_TRUE(wait_until([&] { return dev_->refresh_idle() && screen().rgb(44, 12) == 0x0000ffu; }));

    fill32(primary, W, H, 0xff00ff00); // all of it green, the left half told
    // Read as x, y, width, height and the buffer's pitch: columns 0..31 of all 32 rows.
    const KmsWrittenArea left{0, 0, 32, 32, primary.pitch};
    kms_buffer_written(-1, primary.map, &left);
    ASSERT_TRUE(wait_until([&] { return screen().rgb(31, 31) == 0x00ff00u; }));
    ASSERT_TRUE(wait_until([&] { return dev_->refresh_idle(); }));
    VirtualScreen s = screen();
    EXPECT_EQ(s.rgb(0, 0), 0x00ff00u);
    // The right half was filled green too but not told, so it still shows red.
    EXPECT_EQ(s.rgb(32, 0), 0xff0000u);
    EXPECT_EQ(s.rgb(63, 31), 0xff0000u);
    EXPECT_EQ(s.rgb(44, 12), 0x0000ffu); // the overlay stays on top

    // The overlay's pixels (4, 4) to (8, 8) are the output's (44, 12) to (48, 16).
    fill32(overlay, 16, 16, 0xffffffff);
    const KmsWrittenArea corner{4, 4, 4, 4, overlay.pitch};
    kms_buffer_written(-1, overlay.map, &corner);
    // Told pixels (4, 4) to (7, 7) land at (44, 12) to (47, 15); the overlay's other pixels, white
    // in memory, stay blue on screen.
    ASSERT_TRUE(wait_until([&] { return screen().rgb(44, 12) == 0xffffffu; }));
    ASSERT_TRUE(wait_until([&] { return dev_->refresh_idle(); }));
    s = screen();
    EXPECT_EQ(s.rgb(47, 15), 0xffffffu);
    EXPECT_EQ(s.rgb(40, 8), 0x0000ffu);
    EXPECT_EQ(s.rgb(55, 23), 0x0000ffu);

    const KmsWrittenArea right{32, 0, 32, 32, primary.pitch};
    // Redrawing the primary's right half draws the overlay again from its memory, so its untold
    // pixels now show white too.
    kms_buffer_written(-1, primary.map, &right);
    ASSERT_TRUE(wait_until([&] { return screen().rgb(63, 31) == 0x00ff00u; }));
    EXPECT_EQ(screen().rgb(40, 8), 0xffffffu); // the overlay drawn again over it, as it is now
}

// Changes in quick succession are shown together: at most one picture per
// refresh of the monitor's mode (60 Hz here), however many come.
TEST_F(VirtualKmsTest, ComposesAtMostOncePerRefreshOfTheMode)
{
    // -1: the refresh runs at the mode's 60 Hz.
    Buffer& primary = red_output(-1);
    const uint32_t before = screen().sequence;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 300; ++i) {
        fill32(primary, 1, 1, 0xff000000 | i);
        kms_buffer_written(-1, primary.map);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Measured so the bound follows how long the loop really took: 0.4 s allows at most 0.4 * 60 +
    // 2 = 26 pictures.
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_TRUE(wait_until([&] { return dev_->refresh_idle(); }));
    // The sequence is counted as two steps per picture.
    const uint32_t pictures = (screen().sequence - before) / 2;
    EXPECT_GE(pictures, 1u);
    // One more for the change after the last full period.
    EXPECT_LE(pictures, static_cast<uint32_t>(elapsed * 60) + 2) << elapsed << " s";
    // The last change, 299 with alpha dropped, is what stays on screen.
    EXPECT_EQ(screen().rgb(0, 0), 299u);
}

TEST_F(VirtualKmsTest, RefreshThreadHasItsOwnName)
{
    auto named = [] {
        int count = 0;
        // Counts the process's threads whose comm reads vdisplay; the fixture's one opening should
        // give exactly one.
        for (const auto& task : fs::directory_iterator("/proc/self/task")) {
            std::string name;
            std::ifstream(task.path() / "comm") >> name;
            count += name == "vdisplay";
        }
        return count;
    };
    // Waited for rather than checked once, so a name set just after the thread starts still
    // counts.
    EXPECT_TRUE(wait_until([&] { return named() == 1; })) << named();
}
