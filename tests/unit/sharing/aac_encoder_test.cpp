// The played sound as AAC for the restreaming server: ADTS headers, the PCM
// ring, and the encoder's frames as ffprobe and ffmpeg read them.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "common/media_tools.h"
#include "common/temp_dir.h"
#include "common/wait_until.h"
#include "main.h"
#include "rtsp/frame_pool.h"
#include "rtsp/restream_pcm.h"
#include "rtsp/rtsp_server.h"
#include "sharing/aac_encoder.h"
#include "thread_util.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<unsigned char>;

TEST(AdtsHeader, BytesForRatesChannelsAndLengths)
{
    struct Row {
        int payload, rate, channels;
        Bytes header;
        int frame_length;
    };
    const Row rows[] = {
        {100, 44100, 2, {0xFF, 0xF1, 0x50, 0x80, 0x0D, 0x7F, 0xFC}, 107},
        {100, 48000, 2, {0xFF, 0xF1, 0x4C, 0x80, 0x0D, 0x7F, 0xFC}, 107},
        {100, 32000, 2, {0xFF, 0xF1, 0x54, 0x80, 0x0D, 0x7F, 0xFC}, 107},
        {100, 22050, 2, {0xFF, 0xF1, 0x50, 0x80, 0x0D, 0x7F, 0xFC}, 107},
        {100, 44100, 1, {0xFF, 0xF1, 0x50, 0x40, 0x0D, 0x7F, 0xFC}, 107},
        {8184, 44100, 2, {0xFF, 0xF1, 0x50, 0x83, 0xFF, 0xFF, 0xFC}, 8191}, // 13-bit length, all ones
        {0, 44100, 2, {0xFF, 0xF1, 0x50, 0x80, 0x00, 0xFF, 0xFC}, 7},
    };
    for (const Row& r : rows) {
        unsigned char buf[7] = {};
        EXPECT_EQ(add_adts_header(buf, r.payload, r.rate, r.channels), r.frame_length) << r.payload << " " << r.rate;
        EXPECT_EQ(Bytes(buf, buf + 7), r.header) << r.payload << " " << r.rate << " " << r.channels;
    }
}

Bytes counting(size_t n, unsigned start)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>((start + i) * 7 % 251);
    return b;
}

TEST(PcmRing, ThreeBlocksMakeOneChunkAndTheOldestGiveWay)
{
    PcmRing ring;
    Bytes all;
    for (unsigned i = 0; i < 3; ++i) {
        Bytes block = counting(1920, i * 1920);
        ring.append(block.data(), block.size());
        all.insert(all.end(), block.begin(), block.end());
    }
    Bytes chunk(4096);
    ASSERT_TRUE(ring.take(chunk.data(), chunk.size()));
    EXPECT_EQ(chunk, Bytes(all.begin(), all.begin() + 4096));
    EXPECT_EQ(ring.size(), 1664u);
    EXPECT_FALSE(ring.take(chunk.data(), chunk.size()));

    // Writes wrap; past 8192 bytes the oldest go: 1664 + 4 x 1920 = 9344, 1152 dropped.
    for (unsigned i = 3; i < 7; ++i) {
        Bytes block = counting(1920, i * 1920);
        ring.append(block.data(), block.size());
        all.insert(all.end(), block.begin(), block.end());
    }
    EXPECT_EQ(ring.size(), 8192u);
    const size_t oldest = all.size() - 8192;
    ASSERT_TRUE(ring.take(chunk.data(), chunk.size()));
    EXPECT_EQ(chunk, Bytes(all.begin() + oldest, all.begin() + oldest + 4096));
    ASSERT_TRUE(ring.take(chunk.data(), chunk.size()));
    EXPECT_EQ(chunk, Bytes(all.end() - 4096, all.end()));

    // A block larger than the ring: only its last 8192 bytes are kept.
    Bytes huge = counting(10000, 3);
    ring.append(huge.data(), huge.size());
    EXPECT_EQ(ring.size(), 8192u);
    ASSERT_TRUE(ring.take(chunk.data(), chunk.size()));
    EXPECT_EQ(chunk, Bytes(huge.begin() + (10000 - 8192), huge.begin() + (10000 - 8192) + 4096));
}

// 16-bit stereo at 44100 Hz: a tone of `hz` on both channels.
Bytes tone(int hz, int frames)
{
    Bytes pcm(static_cast<size_t>(frames) * 4);
    for (int i = 0; i < frames; ++i) {
        const int16_t v = static_cast<int16_t>(12000 * std::sin(2 * M_PI * hz * i / 44100.0));
        for (int c = 0; c < 2; ++c) memcpy(&pcm[static_cast<size_t>(i) * 4 + c * 2], &v, 2);
    }
    return pcm;
}

// Zero crossings per second of the first channel of a 16-bit stereo WAV's data, halved.
double tone_frequency(const Bytes& wav, int rate)
{
    if (wav.size() < 44 + 4) return 0;
    size_t frames = (wav.size() - 44) / 4;
    int crossings = 0;
    int16_t last = 0;
    for (size_t i = frames / 4; i < frames; ++i) { // past the encoder's start-up
        int16_t v;
        memcpy(&v, &wav[44 + i * 4], 2);
        if ((last < 0) != (v < 0)) ++crossings;
        last = v;
    }
    return crossings / 2.0 * rate / static_cast<double>(frames - frames / 4);
}

TEST(AacEncoder, ATonePlayedInBlocksComesOutAsAacLcThatDecodesToTheTone)
{
    if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg and ffprobe are needed";
    AacEncoder encoder;
    ASSERT_EQ(encoder.ffmpeg_aac_enc_init(), 0);
    EXPECT_EQ(encoder.chunk_bytes(), 4096u);

    TempDir dir;
    const std::string aac = dir.path("out.aac");
    std::ofstream file(aac, std::ios::binary);
    int frames = 0;
    bool headers_ok = true;
    const auto collect = [&](const uint8_t* frame, int len, AacEncoder::Clock::time_point) {
        ++frames;
        // Each frame's ADTS length field is the length handed over.
        const int field = ((frame[3] & 3) << 11) | (frame[4] << 3) | (frame[5] >> 5);
        headers_ok = headers_ok && frame[0] == 0xFF && frame[1] == 0xF1 && field == len;
        file.write(reinterpret_cast<const char*>(frame), len);
    };
    const Bytes pcm = tone(1000, 44100 * 2);
    for (size_t at = 0; at < pcm.size(); at += 1920) {
        encoder.add_pcm(pcm.data() + at, std::min<size_t>(1920, pcm.size() - at), AacEncoder::Clock::now());
        encoder.encode_waiting(collect);
    }
    EXPECT_LT(encoder.waiting(), 4096u);
    encoder.flush();
    file.close();
    EXPECT_TRUE(headers_ok);
    // 86 chunks of 1024 samples went in; the encoder holds back a couple.
    EXPECT_GE(frames, 80);
    EXPECT_LE(frames, 86);

    ProgramRun probe = run_program({"ffprobe", "-v", "error", "-show_entries",
                                    "stream=codec_name,profile,sample_rate,channels", "-of", "compact=p=0", aac});
    EXPECT_NE(probe.out.find("codec_name=aac|profile=LC|sample_rate=44100|channels=2"), std::string::npos)
        << probe.out << probe.err;
    const std::string wav = dir.path("out.wav");
    ASSERT_EQ(run_program({"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", aac, "-f", "wav", "-acodec", "pcm_s16le",
                           "-bitexact", wav})
                  .status,
              0);
    EXPECT_NEAR(tone_frequency(read_bytes(wav), 44100), 1000.0, 20.0);
}

// Each frame carries the time its first decoded sample is heard at on the
// box: the time its PCM block came with, plus the samples before it in the
// block at 44100 a second. The encoder's first frame decodes to the 1024
// samples of its priming, before the first block. Sound played again after
// a pause of 5 s takes the times of its own blocks, not those before.
TEST(AacEncoder, EachFrameCarriesTheTimeItsFirstSampleIsHeardAt)
{
    using Clock = AacEncoder::Clock;
    AacEncoder encoder;
    ASSERT_EQ(encoder.ffmpeg_aac_enc_init(), 0);
    const Bytes pcm = tone(1000, 480);
    const Clock::time_point t0 = Clock::now(), t1 = t0 + 5s;
    const auto block_time = [](Clock::time_point from, int block) {
        return from + std::chrono::microseconds(int64_t(block) * 480 * 1000000 / 44100);
    };
    std::vector<Clock::time_point> heard;
    const auto collect = [&](const uint8_t*, int, Clock::time_point at) { heard.push_back(at); };
    // 20 blocks of 480 samples from t0, 20 from t1: 9600 samples each run.
    for (int run = 0; run < 2; ++run)
        for (int block = 0; block < 20; ++block) {
            encoder.add_pcm(pcm.data(), pcm.size(), block_time(run == 0 ? t0 : t1, block));
            encoder.encode_waiting(collect);
        }
    ASSERT_GE(heard.size(), 15u);
    for (size_t k = 0; k < heard.size(); ++k) {
        const int64_t first = int64_t(k) * 1024 - 1024; // the first sample frame k decodes to
        const Clock::time_point expected =
            first < 9600 ? t0 + std::chrono::microseconds(first * 1000000 / 44100)
                         : t1 + std::chrono::microseconds((first - 9600) * 1000000 / 44100);
        const double off_ms = std::chrono::duration<double, std::milli>(heard[k] - expected).count();
        EXPECT_NEAR(off_ms, 0.0, 0.1) << "frame " << k << " (from sample " << first << ")";
    }
}

// The thread between the two queues, fed as the PCM output feeds it.
class AacThread : public ::testing::Test {
protected:
    void SetUp() override
    {
        drain(g_rtsp_pcm_queue);
        drain(g_rtsp_aac_queue);
        spMirrorCtrlPtr = std::make_shared<CMirrorCtrl>();
        ctx = spMirrorCtrlPtr.get();
        ctx->multishow_on = 1;
        ctx->multishow_mode = 1;
        ctx->multishow_type = 2;
        g_rtsp_server_start_play = 0;
        g_rtsp_audio_start = 0;
    }
    void TearDown() override
    {
        ctx->quit_flag = 1;
        wake_sleepers();
        if (thread.joinable()) thread.join();
        g_rtsp_server_start_play = 0;
        g_rtsp_audio_start = 0;
        drain(g_rtsp_pcm_queue);
        drain(g_rtsp_aac_queue);
        spMirrorCtrlPtr.reset();
    }
    template <typename Q>
    static std::vector<Bytes> drain(Q& queue)
    {
        std::vector<Bytes> items;
        DataPacket p;
        while (queue.pop(p)) {
            items.emplace_back(p.block->data(), p.block->data() + p.block->size);
            p.release();
        }
        return items;
    }
    CMirrorCtrl* ctx = nullptr;
    std::thread thread;
};

TEST_F(AacThread, PlayedSoundIsQueuedInBlocksOfAtMost480FramesOnlyWhileAClientPlaysVideo)
{
    const Bytes pcm = tone(440, 1024);
    const auto now = std::chrono::steady_clock::now();
    // Nobody plays, or video has not started: nothing is queued.
    EXPECT_EQ(restream_pcm_write(*ctx, pcm.data(), 1024, now), 0);
    g_rtsp_server_start_play = 1;
    EXPECT_EQ(restream_pcm_write(*ctx, pcm.data(), 1024, now), 0);
    g_rtsp_audio_start = 1;
    // Other roles and types queue nothing either.
    for (auto [mode, type] : {std::pair{0, 2}, std::pair{1, 0}, std::pair{1, 1}}) {
        ctx->multishow_mode = mode;
        ctx->multishow_type = type;
        EXPECT_EQ(restream_pcm_write(*ctx, pcm.data(), 1024, now), 0) << mode << " " << type;
    }
    EXPECT_TRUE(drain(g_rtsp_pcm_queue).empty());

    ctx->multishow_mode = 1;
    ctx->multishow_type = 2;
    EXPECT_EQ(restream_pcm_write(*ctx, pcm.data(), 1024, now), 1024);
    const std::vector<Bytes> packets = drain(g_rtsp_pcm_queue);
    ASSERT_EQ(packets.size(), 3u);
    EXPECT_EQ(packets[0], Bytes(pcm.begin(), pcm.begin() + 1920));
    EXPECT_EQ(packets[1], Bytes(pcm.begin() + 1920, pcm.begin() + 3840));
    EXPECT_EQ(packets[2], Bytes(pcm.begin() + 3840, pcm.end()));
}

TEST_F(AacThread, EncodesOnlyWhileAClientPlaysVideoAndStopsAtQuit)
{
    thread = std::thread(aacenc_thread);
    const Bytes pcm = tone(440, 4800);
    // PCM waiting while nobody plays is not taken: no frame comes of it.
    for (size_t at = 0; at + 1920 <= 3 * 1920; at += 1920)
        ASSERT_TRUE(queue_frame(g_rtsp_pcm_pool, g_rtsp_pcm_queue, pcm.data() + at, 1920));
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(drain(g_rtsp_aac_queue).empty());

    g_rtsp_server_start_play = 1;
    g_rtsp_audio_start = 1;
    // A block is dropped, not waited for, when the encoder is giving one back
    // at that moment: the writes go on until the 4800 frames went in.
    long queued = 0;
    for (int tries = 0; queued < 4800 && tries < 100; ++tries) {
        const long n =
            restream_pcm_write(*ctx, pcm.data() + queued * 4, 4800 - queued, std::chrono::steady_clock::now());
        EXPECT_EQ(n % 480, 0) << "whole blocks only";
        queued += n;
    }
    ASSERT_EQ(queued, 4800);
    // 5760 + 19200 bytes went in: several chunks, so frames come out.
    std::vector<Bytes> frames;
    ASSERT_TRUE(wait_until(
        [&] {
            for (Bytes& f : drain(g_rtsp_aac_queue)) frames.push_back(std::move(f));
            return frames.size() >= 2;
        },
        20s));
    for (const Bytes& f : frames) {
        ASSERT_GE(f.size(), 8u);
        EXPECT_EQ(f[0], 0xFF);
        EXPECT_EQ(f[1], 0xF1);
        EXPECT_EQ(static_cast<size_t>(((f[3] & 3) << 11) | (f[4] << 3) | (f[5] >> 5)), f.size());
    }
    ctx->quit_flag = 1;
    wake_sleepers();
    thread.join();
}

} // namespace
