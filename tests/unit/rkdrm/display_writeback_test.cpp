#include <drm_fourcc.h>
#include <poll.h>

#include "common/program.h"
#include "display_fixture.h"
#include "mpp/mpi_enc.h"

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

namespace {

// The NV12 pixel of a writeback target at (x, y), as 0xRRGGBB (BT.601
// studio range back to RGB).
uint32_t nv12_rgb(const bo* b, uint32_t height, uint32_t x, uint32_t y)
{
    const auto* p = static_cast<const uint8_t*>(b->ptr);
    const int luma = p[size_t(y) * b->pitch + x] - 16;
    const uint8_t* uv = p + size_t(b->pitch) * height + size_t(y / 2) * b->pitch + (x & ~1u);
    const int u = uv[0] - 128, v = uv[1] - 128;
    auto clamp = [](int c) { return static_cast<uint32_t>(c < 0 ? 0 : c > 255 ? 255 : c); };
    const uint32_t r = clamp((298 * luma + 409 * v + 128) >> 8), g = clamp((298 * luma - 100 * u - 208 * v + 128) >> 8),
                   b2 = clamp((298 * luma + 516 * u + 128) >> 8);
    return r << 16 | g << 8 | b2;
}

} // namespace

// The device's own targets: the screen written back into them in turn,
// alone or with the video plane in the same commit, and a written picture
// encoded as the screen encoder's next frame.
TEST_F(Writeback, OwnTargetsTakeTheScreenAndTheEncoderTheWrittenPicture)
{
    Display& d = make_display();
    d.drm_show_picture(EDISPLAY_PIC_OFF, EDISPLAY_HOME_KEEP);
    ctx_->media_num = 1;
    auto src = source(0);
    TestPicture red(320, 180), blue(320, 180);
    red.paint(0xe02020);
    blue.paint(0x2020e0);
    std::unique_ptr<CDrmFrame> red_frame(red.frame(0)), blue_frame(blue.frame(0));
    ASSERT_EQ(d.drm_update_frame(red_frame.get(), 1, 0), 0);
    ASSERT_EQ(d.drm_show_frame(red_frame.get(), 1, src), 0);

    EXPECT_EQ(d.get_wb_bo(), nullptr) << "no target before the first writeback";
    ASSERT_EQ(d.wb_start(), 0);
    bo* first = d.get_wb_bo();
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(near_rgb(nv12_rgb(first, 1080, 960, 540), 0xe02020)) << std::hex << nv12_rgb(first, 1080, 960, 540);

    // The picture written is the writeback encoder's next frame.
    auto encoder = std::make_shared<MppEncoder>(-1);
    ASSERT_EQ(encoder->init(MPP_VIDEO_CodingAVC, MPP_FMT_YUV420SP, MPP_ENC_RC_MODE_VBR, 640, 360, 30, 60, 0), 0);
    ctx_->wb_encoder.store(encoder);
    ASSERT_EQ(d.wb_encode(), 0);
    std::string stream;
    std::vector<unsigned char> packet(MppEncoder::kPacketCapacity);
    int len = 0;
    ASSERT_TRUE(wait_until([&] { return encoder->get_packet(packet.data(), &len) == 0; }));
    stream.append(reinterpret_cast<char*>(packet.data()), static_cast<size_t>(len));

    // Composed but not yet shown: one commit shows it and writes it back,
    // into the other target.
    ASSERT_EQ(d.drm_update_frame(blue_frame.get(), 1, 0), 0);
    ASSERT_EQ(d.drm_show_and_wb(), 0);
    bo* second = d.get_wb_bo();
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second, first);
    EXPECT_TRUE(near_rgb(nv12_rgb(second, 1080, 960, 540), 0x2020e0)) << std::hex << nv12_rgb(second, 1080, 960, 540);
    EXPECT_TRUE(near_rgb(screen().rgb(960, 540), 0x2020e0));
    ASSERT_EQ(d.wb_encode(), 0);
    ASSERT_TRUE(wait_until([&] { return encoder->get_packet(packet.data(), &len) == 0; }));
    stream.append(reinterpret_cast<char*>(packet.data()), static_cast<size_t>(len));

    if (installed("ffmpeg")) {
        // ffmpeg reads two 640 x 360 pictures, red then blue.
        TempDir dir;
        const std::string file = dir.write("screen.h264", stream);
        const std::string rgb = run_program({"ffmpeg", "-nostdin", "-v", "error", "-i", file, "-f", "rawvideo",
                                             "-pix_fmt", "rgb24", "-"})
                                    .out;
        ASSERT_EQ(rgb.size(), 2u * 640 * 360 * 3);
        auto at = [&](int frame) {
            const size_t i = (size_t(frame) * 640 * 360 + 180 * 640 + 320) * 3;
            return uint32_t(uint8_t(rgb[i])) << 16 | uint32_t(uint8_t(rgb[i + 1])) << 8 | uint8_t(rgb[i + 2]);
        };
        EXPECT_TRUE(near_rgb(at(0), 0xe02020, 20)) << std::hex << at(0);
        EXPECT_TRUE(near_rgb(at(1), 0x2020e0, 20)) << std::hex << at(1);
    }

    // A refused commit leaves no fence: nothing is encoded.
    VirtualKms::inject_failure(VirtualKms::Call::AtomicCommit, 0, EINVAL, 1);
    EXPECT_NE(d.wb_start(), 0);
    EXPECT_EQ(d.wb_encode(), -1);
    d.wb_free();
    EXPECT_EQ(d.get_wb_bo(), nullptr);
    // Without an encoder the written picture goes nowhere.
    ctx_->wb_encoder.store(nullptr);
    ASSERT_EQ(d.wb_start(), 0);
    EXPECT_EQ(d.wb_encode(), -1);
    encoder->deinit();

    Display none;
    EXPECT_EQ(none.wb_start(), -1);
    EXPECT_EQ(none.drm_show_and_wb(), -1);
    EXPECT_EQ(none.wb_encode(), -1);
    EXPECT_EQ(none.get_wb_bo(), nullptr);
}
