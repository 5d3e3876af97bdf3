#include <drm_fourcc.h>
#include <poll.h>

#include "display_fixture.h"

using Writeback = DisplayFixture;

TEST_F(Writeback, GivesTheComposedPictureAndAFailedCommitNoFence)
{
    Display& d = start_display_thread();
    d.drm_show_picture(EDISPLAY_PIC_OFF, EDISPLAY_HOME_KEEP);
    ctx_->media_num = 2;
    TestPicture left(640, 480), right(1280, 720);
    left.paint(0xe02020);
    right.paint(0x2020e0);
    auto a = source(0), b = source(1);
    for (int round = 0; round < 2; ++round) {
        display_frame_push(left.frame(0), a);
        display_frame_push(right.frame(1), b);
        ASSERT_TRUE(wait_idle({a.get(), b.get()}));
    }

    // The encoder's input buffer, as the sharing side would register it.
    KmsDevice* kms = kms_device(d.get_drm_fd());
    ASSERT_NE(kms, nullptr);
    uint32_t handle = 0, pitch = 0, fb = 0;
    uint64_t size = 0;
    ASSERT_EQ(kms->create_dumb(1920, 1080, 32, 0, handle, pitch, size), 0);
    uint32_t handles[4] = {handle}, pitches[4] = {pitch}, offsets[4] = {};
    ASSERT_EQ(kms->add_fb2(1920, 1080, DRM_FORMAT_XRGB8888, handles, pitches, offsets, fb, 0), 0);
    auto* target = static_cast<uint8_t*>(kms->map_dumb(handle, size));
    ASSERT_NE(target, nullptr);

    for (int frame = 0; frame < 3; ++frame) { // one writeback per call, a fresh fence each
        ASSERT_EQ(d.wb_start(static_cast<int>(fb)), 0);
        int fence = d.get_wb_fence_fd();
        ASSERT_GE(fence, 0);
        pollfd pfd{fence, POLLIN, 0};
        EXPECT_EQ(poll(&pfd, 1, 1000), 1);
        close(fence);
    }
    VirtualScreen s;
    ASSERT_EQ(read_virtual_screen(virtual_screen_path(), s), 0);
    ASSERT_EQ(s.width, 1920u);
    for (uint32_t y = 0; y < 1080; ++y)
        ASSERT_EQ(std::memcmp(target + y * pitch, s.pixels.data() + y * s.stride, 1920 * 4), 0) << "row " << y;
    EXPECT_TRUE(near_rgb(s.rgb(480, 540), 0xe02020));
    EXPECT_TRUE(near_rgb(s.rgb(1440, 540), 0x2020e0));

    VirtualKms::inject_failure(VirtualKms::Call::AtomicCommit, 0, EINVAL, 1);
    EXPECT_NE(d.wb_start(static_cast<int>(fb)), 0);
    EXPECT_EQ(d.get_wb_fence_fd(), -1);
    EXPECT_NE(d.wb_start(0x7fff), 0); // no such framebuffer
    EXPECT_EQ(d.get_wb_fence_fd(), -1);

    munmap(target, size);
    kms->rm_fb(fb);
    kms->destroy_dumb(handle);
}
