// The device layer's planes by id, its own writeback targets and its
// console dumpers, on the virtual display.
#include "rkdrm/sp_dev.h"

#include <drm_fourcc.h>
#include <xf86drm.h>

#include "common/log_capture.h"
#include "display_fixture.h"
#include "rkdrm/drm_buffers.h"

using SpDev = DisplayFixture;

TEST_F(SpDev, PlaneByIdIsHandedOutOnceAndShowsItsBufferWhereAsked)
{
    sp_dev* dev = create_sp_dev();
    ASSERT_NE(dev, nullptr);
    sp_crtc* crtc = &dev->crtcs[0];
    sp_plane* overlay = get_sp_plane_by_id(dev, VirtualKms::kOverlayPlaneId);
    ASSERT_NE(overlay, nullptr);
    EXPECT_EQ(overlay->plane->plane_id, VirtualKms::kOverlayPlaneId);
    EXPECT_EQ(get_sp_plane_by_id(dev, VirtualKms::kOverlayPlaneId), nullptr) << "in use already";
    EXPECT_EQ(get_sp_plane_by_id(dev, 9999), nullptr) << "no such plane";

    // A mode on the CRTC, then a 64 x 32 red buffer on the overlay at (100, 50).
    crtc->scanout = create_sp_bo(dev, 1920, 1080, 24, 32, DRM_FORMAT_XRGB8888, 0);
    ASSERT_NE(crtc->scanout, nullptr);
    // The screen reads 0x000000 outside the overlay, so the first of the four values is not the
    // red channel; the overlay's 255, 255, 0, 0 below reads as 0xff0000.
    fill_bo(crtc->scanout, 255, 0, 0, 0);
    const drmModeModeInfo* mode = &dev->modes[8]; // 1920x1080 at 60
    ASSERT_EQ(dev->kms->set_crtc(crtc->crtc->crtc_id, crtc->scanout->fb_id, 0, 0, &dev->connector_ids[0], 1, mode),
              0);
    // The overlay has no buffer yet (overlay->bo is unset), so placing it fails with -1 rather
    // than showing anything.
    EXPECT_EQ(set_sp_plane(dev, overlay, crtc, 100, 50), -1) << "nothing to show yet";
    overlay->bo = create_sp_bo(dev, 64, 32, 24, 32, DRM_FORMAT_XRGB8888, 0);
    ASSERT_NE(overlay->bo, nullptr);
    fill_bo(overlay->bo, 255, 255, 0, 0);
    ASSERT_EQ(set_sp_plane(dev, overlay, crtc, 100, 50), 0);
    // Composes the CRTC and its planes now, so the screen file read next holds this frame.
    VirtualKms::from_fd(dev->fd)->compose_now();
    VirtualScreen s;
    ASSERT_EQ(read_virtual_screen(virtual_screen_path(), s), 0);
    // The 64 x 32 buffer at (100, 50) covers x 100..163 and y 50..81: (163, 81) is its last pixel,
    // while (99, 50), (164, 81) and (100, 82) lie one pixel outside and show the black scanout.
    EXPECT_EQ(s.rgb(100, 50), 0xff0000u);
    EXPECT_EQ(s.rgb(163, 81), 0xff0000u);
    EXPECT_EQ(s.rgb(99, 50), 0x000000u);
    EXPECT_EQ(s.rgb(164, 81), 0x000000u);
    EXPECT_EQ(s.rgb(100, 82), 0x000000u);

    // Kept before the plane is put back, so the buffer is freed only once nothing shows it.
    sp_bo* shown = overlay->bo;
    put_sp_plane(overlay); // detached and free for others again
    free_sp_bo(shown);
    // The same sp_plane object comes back: put_sp_plane returns the plane to the device's pool
    // rather than dropping it.
    EXPECT_EQ(get_sp_plane_by_id(dev, VirtualKms::kOverlayPlaneId), overlay);
    destroy_sp_dev(dev);
}

TEST_F(SpDev, WritebackTargetsAreNv12FramebuffersMadeInPairs)
{
    sp_dev* dev = create_sp_dev();
    ASSERT_NE(dev, nullptr);
    bo* one = nullptr;
    uint32_t fb = 0;
    ASSERT_EQ(writeback_bo_create(dev, 320, 240, &one, &fb), 0);
    ASSERT_NE(one, nullptr);
    EXPECT_NE(fb, 0u);
    // NV12 keeps a full-height luma plane and a half-height chroma plane of the same pitch: for
    // 240 rows that is pitch * 240 + pitch * 120, or pitch * 360.
    EXPECT_EQ(one->size, uint64_t{one->pitch} * 240 * 3 / 2) << "luma and half-height chroma";
    // Removing succeeds only for a framebuffer the device knows, and it also keeps this one from
    // outliving the test.
    EXPECT_EQ(dev->kms->rm_fb(fb), 0) << "a framebuffer of the device";
    bo_destroy(one);
    EXPECT_EQ(writeback_bo_create(nullptr, 320, 240, &one, &fb), -1);
    // The first AddFb2 call after this fails with EINVAL, so the framebuffer cannot be registered
    // and the call returns -1.
    VirtualKms::inject_failure(VirtualKms::Call::AddFb2, 0, EINVAL, 1);
    EXPECT_EQ(writeback_bo_create(dev, 320, 240, &one, &fb), -1);

    // A pair of targets, each with its own buffer and framebuffer id, at the size asked.
    ASSERT_EQ(writeback_config(dev, 640, 360), 0);
    EXPECT_NE(dev->wb_bo[0], nullptr);
    EXPECT_NE(dev->wb_bo[1], nullptr);
    EXPECT_NE(dev->wb_fb_id[0], dev->wb_fb_id[1]);
    EXPECT_EQ(dev->wb_width, 640u);
    // Made again at another size: the old pair is gone with its framebuffers.
    const uint32_t old_fb = dev->wb_fb_id[0];
    ASSERT_EQ(writeback_config(dev, 320, 180), 0);
    // The old framebuffer was already removed by the second configuration, so removing it again
    // fails.
    EXPECT_NE(dev->kms->rm_fb(old_fb), 0);
    EXPECT_EQ(dev->wb_height, 180u);
    // The second buffer cannot be made: none is kept.
    VirtualKms::inject_failure(VirtualKms::Call::AddFb2, 1, EINVAL, 1);
    EXPECT_EQ(writeback_config(dev, 640, 360), -1);
    EXPECT_EQ(dev->wb_bo[0], nullptr);
    EXPECT_EQ(dev->wb_fb_id[0], 0u);
    ASSERT_EQ(writeback_config(dev, 640, 360), 0);
    // Without a writeback connector there is nothing to write back to.
    drmModeConnector* wb = dev->wb_connector;
    dev->wb_connector = nullptr;
    EXPECT_EQ(writeback_config(dev, 640, 360), -1);
    dev->wb_connector = wb;
    EXPECT_NE(dev->wb_bo[0], nullptr) << "the targets made before stay";
    // destroy_sp_dev releases them with the device (the sanitizer sees a leak otherwise).
    destroy_sp_dev(dev);
}

TEST_F(SpDev, PropertiesAreDumpedWithTheirValues)
{
    sp_dev* dev = create_sp_dev();
    ASSERT_NE(dev, nullptr);
    sp_plane* cursor = get_sp_plane_by_id(dev, VirtualKms::kCursorPlaneId);
    ASSERT_NE(cursor, nullptr);
    // The setter reports success as 1 here, not 0.
    ASSERT_EQ(drm_plane_set_property(dev->fd, cursor->plane, "zpos", 5), 1);
    LogCapture log(Logger::DEBUG, LogCapture::kEveryLine);
    dump_props(dev, VirtualKms::kCursorPlaneId, DRM_MODE_OBJECT_PLANE);
    // 4242 names no object on the device: the dumper logs a failure line instead of properties.
    dump_props(dev, 4242, DRM_MODE_OBJECT_PLANE);
    const std::string out = log.messages();
    EXPECT_NE(out.find(" zpos: 5\n"), std::string::npos) << out;
    EXPECT_NE(out.find(" type: 2\n"), std::string::npos) << "a cursor plane\n" << out;
    EXPECT_NE(out.find(" pixel blend mode: "), std::string::npos) << out;
    EXPECT_NE(out.find("failed to get properties of object 4242"), std::string::npos) << out;
    destroy_sp_dev(dev);
}

TEST(SpDevNames, FormatAndEncoderTypeNamesAreThoseOfTheKernelsHeader)
{
    // Each format by its name in the kernel's header, without the DRM_FORMAT_
    // prefix; its four-letter code is what libdrm names it by.
    const struct {
        uint32_t format;
        const char* name;
        const char* code;
    } formats[] = {
        {DRM_FORMAT_XRGB8888, "XRGB8888", "XR24"}, {DRM_FORMAT_XBGR8888, "XBGR8888", "XB24"},
        {DRM_FORMAT_RGBX8888, "RGBX8888", "RX24"}, {DRM_FORMAT_BGRX8888, "BGRX8888", "BX24"},
        {DRM_FORMAT_ARGB8888, "ARGB8888", "AR24"}, {DRM_FORMAT_ABGR8888, "ABGR8888", "AB24"},
        {DRM_FORMAT_RGBA8888, "RGBA8888", "RA24"}, {DRM_FORMAT_BGRA8888, "BGRA8888", "BA24"},
        {DRM_FORMAT_RGB888, "RGB888", "RG24"},     {DRM_FORMAT_BGR888, "BGR888", "BG24"},
        {DRM_FORMAT_RGB565, "RGB565", "RG16"},     {DRM_FORMAT_BGR565, "BGR565", "BG16"},
        {DRM_FORMAT_XRGB2101010, "XRGB2101010", "XR30"}, {DRM_FORMAT_ARGB2101010, "ARGB2101010", "AR30"},
        {DRM_FORMAT_NV12, "NV12", "NV12"},         {DRM_FORMAT_NV21, "NV21", "NV21"},
        {DRM_FORMAT_NV16, "NV16", "NV16"},         {DRM_FORMAT_NV61, "NV61", "NV61"},
        {DRM_FORMAT_YUV420, "YUV420", "YU12"},     {DRM_FORMAT_YVU420, "YVU420", "YV12"},
        {DRM_FORMAT_YUYV, "YUYV", "YUYV"},         {DRM_FORMAT_YVYU, "YVYU", "YVYU"},
        {DRM_FORMAT_UYVY, "UYVY", "UYVY"},         {DRM_FORMAT_VYUY, "VYUY", "VYUY"},
    };
    for (const auto& f : formats) {
        // The table's row is the format it names.
        char* code = drmGetFormatName(f.format);
        ASSERT_NE(code, nullptr);
        EXPECT_STREQ(code, f.code);
        free(code);
        EXPECT_STREQ(drmformat2str(f.format), f.name);
    }
    // A zero format and a real format outside the table both give "unknown".
    EXPECT_STREQ(drmformat2str(0), "unknown");
    EXPECT_STREQ(drmformat2str(DRM_FORMAT_P010), "unknown");

    // The encoder types of the kernel's interface, by the names it gives them.
    const struct {
        uint32_t type;
        const char* name;
    } encoders[] = {{DRM_MODE_ENCODER_NONE, "NONE"},   {DRM_MODE_ENCODER_DAC, "DAC"},
                    {DRM_MODE_ENCODER_TMDS, "TMDS"},   {DRM_MODE_ENCODER_LVDS, "LVDS"},
                    {DRM_MODE_ENCODER_TVDAC, "TVDAC"}, {DRM_MODE_ENCODER_VIRTUAL, "VIRTUAL"},
                    {DRM_MODE_ENCODER_DSI, "DSI"},     {DRM_MODE_ENCODER_DPMST, "DPMST"},
                    {DRM_MODE_ENCODER_DPI, "DPI"},     {99, "unknown"}};
    // 99 is not an encoder type, so it must give "unknown"; the streamed type names the failing
    // row.
    for (const auto& e : encoders) EXPECT_STREQ(drmencodertype2str(e.type), e.name) << e.type;
}
