// The capture library's stand-in as the capture calls it: channels fed by
// the fake receiver chip's files, buffers bounded by the channel's count,
// pictures from a raw file or a pattern, sound from a raw file or a tone,
// paced in real time.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/temp_dir.h"
#include "common/wait_until.h"
#include "rkmedia/media_buffer.h"
#include "rkmedia/rkmedia_api.h"

using namespace std::chrono_literals;

namespace {

class RkMedia : public ::testing::Test {
protected:
    void SetUp() override { plug(0, 0, 0, 0, 0); }
    void TearDown() override
    {
        RK_MPI_VI_DisableChn(0, 0);
        RK_MPI_AI_DisableChn(0);
    }

    // The chip's status as its driver writes it: "stable wH wL hH hL fps".
    void plug(int stable, unsigned w, unsigned h, unsigned fps, int audio_code)
    {
        char line[64];
        snprintf(line, sizeof line, "%d %x %x %x %x %x\n", stable, w >> 8, w & 0xff, h >> 8, h & 0xff, fps);
        root_.write("sys/class/sii9293/sii9293_stable_status", line);
        root_.write("sys/class/sii9293/sii9293_audio_sr", std::to_string(audio_code) + "\n");
    }

    static int start_video(unsigned w, unsigned h, unsigned buffers)
    {
        VI_CHN_ATTR_S attr{"/dev/video0", w, h, IMAGE_TYPE_NV12, buffers, VI_WORK_MODE_NORMAL, VI_CHN_BUF_TYPE_DMA};
        int ret = RK_MPI_VI_SetChnAttr(0, 0, &attr);
        if (ret == 0) ret = RK_MPI_VI_EnableChn(0, 0);
        if (ret == 0) ret = RK_MPI_VI_StartStream(0, 0);
        return ret;
    }

    static int start_audio(unsigned rate)
    {
        AI_CHN_ATTR_S attr{"hw:2,0", RK_SAMPLE_FMT_S16, 2, rate, 480, 0};
        int ret = RK_MPI_AI_SetChnAttr(0, &attr);
        if (ret == 0) ret = RK_MPI_AI_EnableChn(0);
        if (ret == 0) ret = RK_MPI_AI_StartStream(0);
        return ret;
    }

    TempDir root_;
    ScopedEnv env_{"BOX_ROOT", root_.path()};
};

TEST_F(RkMedia, PicturesComeOnlyWithAStableSignalOfTheChannelsSizeAtItsRate)
{
    ASSERT_EQ(RK_MPI_SYS_Init(), 0);
    ASSERT_EQ(start_video(64, 48, 3), 0);
    // Unplugged, and then a signal of another size: nothing comes.
    EXPECT_EQ(RK_MPI_SYS_GetMediaBuffer(RK_ID_VI, 0, 60), nullptr);
    plug(1, 640, 480, 25, 0);
    EXPECT_EQ(RK_MPI_SYS_GetMediaBuffer(RK_ID_VI, 0, 60), nullptr);
    // The channel's size at 25 frames a second: a picture every 40 ms, the
    // layout NV12 with 16-aligned strides.
    plug(1, 64, 48, 25, 0);
    MEDIA_BUFFER first = RK_MPI_SYS_GetMediaBuffer(RK_ID_VI, 0, 200);
    ASSERT_NE(first, nullptr);
    MB_IMAGE_INFO_S info{};
    ASSERT_EQ(RK_MPI_MB_GetImageInfo(first, &info), 0);
    EXPECT_EQ(info.u32Width, 64u);
    EXPECT_EQ(info.u32Height, 48u);
    EXPECT_EQ(info.u32HorStride, 64u);
    EXPECT_EQ(info.u32VerStride, 48u);
    EXPECT_EQ(info.enImgType, IMAGE_TYPE_NV12);
    EXPECT_GE(RK_MPI_MB_GetSize(first), 64u * 48 * 3 / 2);
    EXPECT_GT(RK_MPI_MB_GetFD(first), 2);
    RK_MPI_MB_ReleaseBuffer(first);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 10; ++i) {
        MEDIA_BUFFER mb = RK_MPI_SYS_GetMediaBuffer(RK_ID_VI, 0, 1000);
        ASSERT_NE(mb, nullptr);
        RK_MPI_MB_ReleaseBuffer(mb);
    }
    EXPECT_GE(std::chrono::steady_clock::now() - start, 360ms); // ten periods of 40 ms, less one's slack
}

TEST_F(RkMedia, AChannelHandsOutAtMostItsBuffersAndADisableEndsAWait)
{
    plug(1, 32, 32, 60, 0);
    ASSERT_EQ(start_video(32, 32, 2), 0);
    // Attributes cannot change while enabled.
    VI_CHN_ATTR_S other{"/dev/video0", 64, 64, IMAGE_TYPE_NV12, 2, VI_WORK_MODE_NORMAL, VI_CHN_BUF_TYPE_DMA};
    EXPECT_NE(RK_MPI_VI_SetChnAttr(0, 0, &other), 0);
    MEDIA_BUFFER a = RK_MPI_SYS_GetMediaBuffer(RK_ID_VI, 0, 500);
    MEDIA_BUFFER b = RK_MPI_SYS_GetMediaBuffer(RK_ID_VI, 0, 500);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(RK_MPI_SYS_GetMediaBuffer(RK_ID_VI, 0, 100), nullptr);
    // A copy is the caller's own: it does not count, and outlives the original.
    MEDIA_BUFFER copy = RK_MPI_MB_Copy(a, false);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(memcmp(RK_MPI_MB_GetPtr(copy), RK_MPI_MB_GetPtr(a), RK_MPI_MB_GetSize(a)), 0);
    RK_MPI_MB_ReleaseBuffer(a);
    MEDIA_BUFFER c = RK_MPI_SYS_GetMediaBuffer(RK_ID_VI, 0, 500);
    ASSERT_NE(c, nullptr);
    RK_MPI_MB_ReleaseBuffer(c);

    // A wait for ever ends when another thread disables the channel; a
    // buffer still held stays readable after that.
    std::atomic<MEDIA_BUFFER> held{nullptr};
    MEDIA_BUFFER after = nullptr;
    std::thread waiter([&] {
        held = RK_MPI_SYS_GetMediaBuffer(RK_ID_VI, 0, 1000); // the other free buffer
        after = RK_MPI_SYS_GetMediaBuffer(RK_ID_VI, 0, -1);
    });
    ASSERT_TRUE(wait_until([&] { return held.load() != nullptr; }, 30s));
    std::this_thread::sleep_for(50ms); // into the endless wait, most likely (either way it must end)
    EXPECT_EQ(RK_MPI_VI_DisableChn(0, 0), 0);
    waiter.join();
    EXPECT_EQ(after, nullptr);
    static_cast<uint8_t*>(RK_MPI_MB_GetPtr(held.load()))[0] = 1;
    RK_MPI_MB_ReleaseBuffer(held.load());
    RK_MPI_MB_ReleaseBuffer(b);
    RK_MPI_MB_ReleaseBuffer(copy);
    EXPECT_EQ(media_buffer_count_alive(), 0);
    EXPECT_EQ(RK_MPI_SYS_GetMediaBuffer(RK_ID_VI, 0, 10), nullptr);
}

TEST_F(RkMedia, PicturesLoopTheRawFileAtTheNodeOrShowAMovingPattern)
{
    // Two frames of 32x18 (not a multiple of 16 rows): Y then interleaved UV.
    const unsigned w = 32, h = 18;
    std::string frames;
    for (int n = 0; n < 2; ++n)
        for (unsigned i = 0; i < w * h * 3 / 2; ++i) frames.push_back(static_cast<char>(n * 100 + i % 50));
    root_.write("dev/video0", frames);
    plug(1, w, h, 60, 0);
    ASSERT_EQ(start_video(w, h, 3), 0);
    for (int n = 0; n < 3; ++n) {
        MEDIA_BUFFER mb = RK_MPI_SYS_GetMediaBuffer(RK_ID_VI, 0, 1000);
        ASSERT_NE(mb, nullptr);
        MB_IMAGE_INFO_S info{};
        ASSERT_EQ(RK_MPI_MB_GetImageInfo(mb, &info), 0);
        const auto* p = static_cast<const uint8_t*>(RK_MPI_MB_GetPtr(mb));
        const std::string want = frames.substr((n % 2) * w * h * 3 / 2, w * h * 3 / 2);
        for (unsigned y = 0; y < h; ++y)
            EXPECT_EQ(memcmp(p + y * info.u32HorStride, want.data() + y * w, w), 0) << "frame " << n << " row " << y;
        const uint8_t* uv = p + info.u32HorStride * info.u32VerStride;
        for (unsigned y = 0; y < h / 2; ++y)
            EXPECT_EQ(memcmp(uv + y * info.u32HorStride, want.data() + w * h + y * w, w), 0) << "frame " << n;
        RK_MPI_MB_ReleaseBuffer(mb);
    }
    ASSERT_EQ(RK_MPI_VI_DisableChn(0, 0), 0);

    // Without a file: a pattern that moves from one picture to the next.
    std::filesystem::remove(root_.path("dev/video0"));
    ASSERT_EQ(start_video(w, h, 3), 0);
    MEDIA_BUFFER one = RK_MPI_SYS_GetMediaBuffer(RK_ID_VI, 0, 1000);
    MEDIA_BUFFER two = RK_MPI_SYS_GetMediaBuffer(RK_ID_VI, 0, 1000);
    ASSERT_NE(one, nullptr);
    ASSERT_NE(two, nullptr);
    EXPECT_NE(memcmp(RK_MPI_MB_GetPtr(one), RK_MPI_MB_GetPtr(two), 32 * 18), 0);
    RK_MPI_MB_ReleaseBuffer(one);
    RK_MPI_MB_ReleaseBuffer(two);
}

// Zero crossings upward per second of the left channel.
double tone_frequency(const std::vector<int16_t>& stereo, unsigned rate)
{
    int rises = 0;
    for (size_t i = 2; i < stereo.size(); i += 2) rises += stereo[i - 2] < 0 && stereo[i] >= 0;
    return rises * double(rate) / double(stereo.size() / 2);
}

TEST_F(RkMedia, SoundComesInRealTimeAsAToneOrTheRawFile)
{
    // No rate from the chip: nothing.
    plug(1, 1920, 1080, 60, 0);
    ASSERT_EQ(start_audio(48000), 0);
    EXPECT_EQ(RK_MPI_SYS_GetMediaBuffer(RK_ID_AI, 0, 60), nullptr);
    plug(1, 1920, 1080, 60, 48);
    // 480 stereo frames a buffer: 100 buffers are a second of 1 kHz tone,
    // and take about a second.
    std::vector<int16_t> pcm;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 100; ++i) {
        MEDIA_BUFFER mb = RK_MPI_SYS_GetMediaBuffer(RK_ID_AI, 0, 1000);
        ASSERT_NE(mb, nullptr);
        ASSERT_EQ(RK_MPI_MB_GetSize(mb), 1920u);
        const auto* s = static_cast<const int16_t*>(RK_MPI_MB_GetPtr(mb));
        pcm.insert(pcm.end(), s, s + 960);
        RK_MPI_MB_ReleaseBuffer(mb);
    }
    EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);
    EXPECT_NEAR(tone_frequency(pcm, 48000), 1000.0, 2.0);
    // Sound has no picture layout.
    MEDIA_BUFFER sound = RK_MPI_SYS_GetMediaBuffer(RK_ID_AI, 0, 1000);
    ASSERT_NE(sound, nullptr);
    MB_IMAGE_INFO_S info{};
    EXPECT_NE(RK_MPI_MB_GetImageInfo(sound, &info), 0);
    RK_MPI_MB_ReleaseBuffer(sound);
    ASSERT_EQ(RK_MPI_AI_DisableChn(0), 0);

    // The raw file at the capture device's node, looped whole buffers at a time.
    std::string raw;
    for (int i = 0; i < 960 * 3; ++i) {
        int16_t v = static_cast<int16_t>(i);
        raw.append(reinterpret_cast<const char*>(&v), 2);
    }
    root_.write("dev/snd/pcmC2D0c", raw);
    ASSERT_EQ(start_audio(44100), 0);
    for (int n = 0; n < 4; ++n) {
        MEDIA_BUFFER mb = RK_MPI_SYS_GetMediaBuffer(RK_ID_AI, 0, 1000);
        ASSERT_NE(mb, nullptr);
        EXPECT_EQ(memcmp(RK_MPI_MB_GetPtr(mb), raw.data() + (n % 3) * 1920, 1920), 0) << n;
        RK_MPI_MB_ReleaseBuffer(mb);
    }
}

} // namespace
