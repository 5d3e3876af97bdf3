/*
 * Tests the software volume, the channel interleaving and CPcmAudio's output paths. SetUp writes
 * an ALSA configuration under a temporary root and points ALSA_CONFIG_PATH and BOX_ROOT at it, so
 * devices "play" into files the tests read back. CPcmAudio takes its volume, AirPlay and multishow
 * settings from the global control object installed in SetUp, so each test sets those before init
 * or write. Blocks are 16-bit stereo, and write sizes are counted in frames.
 */
#include "alsa/pcmaudio.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "airplay/airplay.h"
#include "common/alsa_file_output.h"
#include "common/temp_dir.h"
#include "main.h"
#include "multicast/multicast.h"
#include "multicast/multicast_stats.h"
#include "rtsp/frame_pool.h"
#include "rtsp/rtsp_server.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

std::vector<int16_t> samples_of(const std::string& bytes)
{
    // A trailing odd byte is dropped.
    std::vector<int16_t> samples(bytes.size() / 2);
    memcpy(samples.data(), bytes.data(), samples.size() * 2);
    return samples;
}

// A stereo block whose left and right samples differ: left i, right -2i.
std::vector<int16_t> ramp_block(int frames, int start)
{
    std::vector<int16_t> block(2 * static_cast<size_t>(frames));
    for (int i = 0; i < frames; ++i) {
        block[2 * i] = static_cast<int16_t>(start + i);
        block[2 * i + 1] = static_cast<int16_t>(-2 * (start + i));
    }
    return block;
}

class PcmOutput : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Must come before any CPcmAudio::init, which opens the devices this configuration
        // defines.
        alsa_file_output::write_config(root_.path());
        ctx_ = std::make_shared<CMirrorCtrl>();
        // Installed globally; CPcmAudio reads the volume index and the AirPlay and multishow
        // settings from here.
        spMirrorCtrlPtr = ctx_;
        // The multicast counters accumulate across tests, so each test starts from zero.
        multicast_reset_stats();
    }
    void TearDown() override { spMirrorCtrlPtr.reset(); }

    std::string hdmi_played() const { return TempDir::read_file(alsa_file_output::hdmi_file(root_.path())); }
    std::string codec_played() const { return TempDir::read_file(alsa_file_output::codec_file(root_.path())); }

    // Plays blocks of 480 frames at the given volume index and returns what
    // the HDMI output played (the devices are closed first, which flushes them).
    std::vector<int16_t> play_at_volume(int volume, const std::vector<int16_t>& block)
    {
        ctx_->volume = volume;
        CPcmAudio pcm(44100);
        EXPECT_EQ(pcm.init(), 0);
        std::vector<int16_t> copy = block;
        // 480 frames in; the return is 2 * 480, one period in samples.
        EXPECT_EQ(pcm.pcm_write(reinterpret_cast<uint8_t*>(copy.data()), 480), 2 * 480);
        pcm.deinit();
        return samples_of(hdmi_played());
    }

    // root_ must stay the first member: both ScopedEnv members below are built from its path.
    TempDir root_;
    ScopedEnv box_root_{"BOX_ROOT", root_.path()};
    ScopedEnv alsa_config_{"ALSA_CONFIG_PATH", alsa_file_output::config_path(root_.path())};
    std::shared_ptr<CMirrorCtrl> ctx_;
};

TEST(VolumeTable, RunsFromSilenceThroughUnityToAboutFourTimes)
{
    int32_t table[256];
    // The return is the index of the unity entry, 182 here; the gain case shows that 16384 leaves
    // a sample unchanged.
    EXPECT_EQ(swvol_scaler_init(table, -30, 12), 182);
    EXPECT_EQ(table[0], 0);
    EXPECT_EQ(table[1], 527);
    EXPECT_EQ(table[128], 5813);
    EXPECT_EQ(table[182], 16384);
    // The top entry is 64005 / 16384, about 3.9 times unity.
    EXPECT_EQ(table[255], 64005);
    for (int i = 1; i < 256; ++i) EXPECT_GT(table[i], table[i - 1]) << i;
}

TEST(VolumeTable, EqualLimitsGiveUnityAtZero)
{
    int32_t table[256];
    // With equal limits every entry is unity, so the unity index is 0.
    EXPECT_EQ(swvol_scaler_init(table, 0, 0), 0);
    EXPECT_EQ(table[0], 16384);
    EXPECT_EQ(table[255], 16384);
}

TEST(Gain, ScalesShiftsAndClipsEachSample)
{
    struct Case {
        int gain;
        int16_t in;
        int16_t out;
    } cases[] = {
        {16384, 12345, 12345}, {8192, 1000, 500},     {8192, -1001, -501},  {0, 32767, 0},
        {64005, 8000, 31252},  {64005, 20000, 32767}, {64005, -20000, -32768}, {32768, -32768, -32768},
    };
    // Each sample is multiplied by the gain and shifted right 14 bits, then clipped to the int16
    // range. The shift rounds down: -1001 * 8192 >> 14 is -500.5, which becomes -501. With 20000 *
    // 64005 >> 14 = 78131 the result clips to 32767.
    for (const Case& c : cases) {
        int16_t sample = c.in;
        swvol_scaler_run(&sample, 1, c.gain);
        EXPECT_EQ(sample, c.out) << c.gain << " " << c.in;
    }
    int16_t untouched = 5;
    // A null buffer or a count of zero leaves the samples alone.
    swvol_scaler_run(nullptr, 1, 0);
    swvol_scaler_run(&untouched, 0, 0);
    EXPECT_EQ(untouched, 5);

    int16_t stereo[4] = {1000, 1000, -3000, -3000};
    // Left and right get their own gains: half on the left (8192), double on the right (32768).
    swvol_scaler_run_stereo_le16(stereo, 2, 8192, 32768);
    EXPECT_EQ(stereo[0], 500);
    EXPECT_EQ(stereo[1], 2000);
    EXPECT_EQ(stereo[2], -1500);
    EXPECT_EQ(stereo[3], -6000);
}

TEST(Interleave, TwoPlanesBecomeLeftRightPairs)
{
    const uint8_t left[4] = {0x01, 0x02, 0x03, 0x04};
    const uint8_t right[4] = {0xA1, 0xA2, 0xA3, 0xA4};
    uint8_t out[8] = {};
    // Returns out. Each 2-byte left sample is followed by the matching 2-byte right sample.
    EXPECT_EQ(leftright2Stereo(out, left, right, 4), out);
    const uint8_t expected[8] = {0x01, 0x02, 0xA1, 0xA2, 0x03, 0x04, 0xA3, 0xA4};
    EXPECT_EQ(memcmp(out, expected, 8), 0);

    uint8_t untouched[8] = {};
    // Byte counts of 0, -2 and 3, and a null plane, all leave the output untouched.
    for (int bytes : {0, -2, 3}) leftright2Stereo(untouched, left, right, bytes);
    leftright2Stereo(untouched, nullptr, right, 4);
    leftright2Stereo(untouched, left, nullptr, 4);
    for (uint8_t byte : untouched) EXPECT_EQ(byte, 0);
}

TEST_F(PcmOutput, DevicesAreNamedByTheirCardAndDeviceFields)
{
    char names[2][64];
    // The default listing gives both devices of the file output and returns 0.
    EXPECT_EQ(CPcmAudio::get_aout_dev_name(names), 0);
    EXPECT_STREQ(names[0], alsa_file_output::kHdmiDevice);
    EXPECT_STREQ(names[1], alsa_file_output::kCodecDevice);

    // Card field 03 and device field 02 give hw:3,2. The second name stays empty, so the call
    // returns -1.
    root_.write("proc/asound/pcm", "03-02: rk817 : fe410000.i2s-rk817-hifi rk817-hifi-0 : playback 1\n");
    EXPECT_EQ(CPcmAudio::get_aout_dev_name(names), -1);
    EXPECT_STREQ(names[0], "hw:3,2");
    EXPECT_STREQ(names[1], "");

    // This listing yields no first name.
    root_.write("proc/asound/pcm", "00-00: USB Audio : USB Audio : playback 1\n");
    EXPECT_EQ(CPcmAudio::get_aout_dev_name(names), -1);
    EXPECT_STREQ(names[0], "");
    EXPECT_EQ(CPcmAudio::get_aout_dev_name(nullptr), -1);
}

TEST_F(PcmOutput, BothDevicesPlayTheBlockWithLeftAndRightInPlace)
{
    std::vector<int16_t> block = ramp_block(480, 100);
    // Index 182 is unity, so both devices must play the block unchanged with the channels
    // unswapped.
    std::vector<int16_t> played = play_at_volume(182, block); // unity
    EXPECT_EQ(played, block);
    EXPECT_EQ(samples_of(codec_played()), block);
}

TEST_F(PcmOutput, VolumeZeroIsSilenceAndFullScaleClips)
{
    std::vector<int16_t> block(960, 20000);
    for (size_t i = 1; i < block.size(); i += 2) block[i] = -20000;

    std::vector<int16_t> silent = play_at_volume(0, block);
    ASSERT_EQ(silent.size(), block.size());
    for (int16_t s : silent) EXPECT_EQ(s, 0);

    // Index 255 scales 20000 by 64005 >> 14 to 78131, which clips to 32767, and -20000 clips to
    // -32768.
    std::vector<int16_t> loud = play_at_volume(255, block);
    ASSERT_EQ(loud.size(), block.size());
    for (size_t i = 0; i < loud.size(); i += 2) {
        EXPECT_EQ(loud[i], 32767);
        EXPECT_EQ(loud[i + 1], -32768);
    }

    // -9 dB: 20000 * 5813 / 16384 = 7095.9, shifted down to 7095.
    std::vector<int16_t> lower = play_at_volume(128, block);
    ASSERT_EQ(lower.size(), block.size());
    EXPECT_EQ(lower[0], 7095);
    // The negative sample rounds down: -20000 * 5813 >> 14 gives -7096.
    EXPECT_EQ(lower[1], -7096);
}

TEST_F(PcmOutput, VolumeIndexOutOfTheTableIsClamped)
{
    std::vector<int16_t> block(960, 1000);
    // An index below 0 is clamped to 0, which is silence.
    EXPECT_EQ(play_at_volume(-40, block)[0], 0);
    std::vector<int16_t> over = play_at_volume(1000, block); // as index 255: 1000 * 64005 >> 14
    EXPECT_EQ(over[0], 3906);
}

TEST_F(PcmOutput, AirplayVolumeRulesWhileSetAndTheBoxVolumeOtherwise)
{
    auto airplay = std::make_shared<CAirplay>();
    ctx_->airplay.store(airplay);
    std::vector<int16_t> block(960, 1000);

    // An AirPlay volume of 0 or more replaces the box's index 182.
    airplay->volume = 128;
    EXPECT_EQ(play_at_volume(182, block)[0], 354); // 1000 * 5813 >> 14
    airplay->volume = 300;
    EXPECT_EQ(play_at_volume(182, block)[0], 3906); // clamped to 255
    airplay->volume = -1;
    // -1 means the AirPlay volume is unset, so the box's unity index applies again.
    EXPECT_EQ(play_at_volume(182, block)[0], 1000);
    ctx_->airplay.store(nullptr);
}

TEST_F(PcmOutput, ShortBlockIsPaddedWithSilenceToAPeriod)
{
    ctx_->volume = 182;
    CPcmAudio pcm(44100);
    ASSERT_EQ(pcm.init(), 0);
    // One period is 480 frames.
    ASSERT_EQ(pcm.chunk_size(0), 480u);
    std::vector<int16_t> block = ramp_block(100, 7);
    // The 100 frames are padded to a full 480-frame period, so the return is 2 * 480 samples.
    EXPECT_EQ(pcm.pcm_write(reinterpret_cast<uint8_t*>(block.data()), 100), 2 * 480);
    pcm.deinit();
    std::vector<int16_t> played = samples_of(hdmi_played());
    ASSERT_EQ(played.size(), 960u);
    // The 200 given samples come first and every sample after them is 0.
    EXPECT_TRUE(std::equal(block.begin(), block.end(), played.begin()));
    for (size_t i = block.size(); i < played.size(); ++i) EXPECT_EQ(played[i], 0) << i;
}

TEST_F(PcmOutput, At48kHzA44kHzToneComesOutResampledAtItsPitch)
{
    ctx_->volume = 182;
    CPcmAudio pcm(48000);
    ASSERT_EQ(pcm.init(), 0);
    EXPECT_EQ(pcm.rate(0), 48000u);

    // One second of a 1 kHz tone at 44,100 Hz, left only (right silent).
    constexpr int kBlocks = 92; // 44,160 frames
    int double_writes = 0;
    long frames_in = 0;
    for (int b = 0; b < kBlocks; ++b) {
        std::vector<int16_t> block(960, 0);
        for (int i = 0; i < 480; ++i, ++frames_in)
            block[2 * i] = static_cast<int16_t>(16000 * std::sin(2 * kPi * 1000.0 * frames_in / 44100.0));
        long written = pcm.pcm_write(reinterpret_cast<uint8_t*>(block.data()), 480);
        // The resampler can hold a block back (0), release one period (960) or release two (1920).
        ASSERT_TRUE(written == 2 * 480 || written == 4 * 480 || written == 0) << written;
        if (written == 4 * 480) ++double_writes;
    }
    pcm.deinit();

    // 480 frames in give about 522 out (48000 / 44100): every eleventh or
    // twelfth block releases a second 480-frame block.
    EXPECT_GE(double_writes, 6);
    EXPECT_LE(double_writes, 9);

    std::vector<int16_t> played = samples_of(hdmi_played());
    const size_t frames = played.size() / 2;
    // 44,160 frames at 44.1 kHz come to about 48,065 frames at 48 kHz, less whatever is still held
    // back at deinit.
    EXPECT_GT(frames, 47000u);
    EXPECT_LT(frames, 48100u);
    // Pitch from the rising zero crossings of the left channel over the
    // steady part: 1000 Hz when read at 48,000 Hz (1088 Hz had it not been
    // converted).
    int crossings = 0;
    size_t first = 0, last = 0;
    // The first 2000 frames are skipped, so the resampler's start-up does not count.
    for (size_t i = 2000; i + 1 < frames; ++i) {
        if (played[2 * i] < 0 && played[2 * (i + 1)] >= 0) {
            if (crossings == 0) first = i;
            last = i;
            ++crossings;
        }
    }
    ASSERT_GT(crossings, 100);
    // Counts crossings - 1 full cycles between the first and last rising crossings and divides by
    // that span in seconds at 48,000 Hz.
    double hz = (crossings - 1) * 48000.0 / static_cast<double>(last - first);
    EXPECT_NEAR(hz, 1000.0, 5.0);
    // The silent right channel must stay exactly 0 through the conversion.
    for (size_t i = 0; i < frames; ++i) ASSERT_EQ(played[2 * i + 1], 0) << i;
}

TEST_F(PcmOutput, MultishowSenderGetsEveryBlockBeforeTheVolume)
{
    std::vector<int16_t> block(960, 1000);
    ctx_->multishow_on = 1;
    ctx_->multishow_mode = 1;
    ctx_->multishow_type = 0;
    // The library counts what it is handed, set up or not.
    play_at_volume(0, block);
    MulticastStats stats = multicast_stats();
    // Counted even at volume 0, so the block is handed over before it is scaled: 480 frames * 4
    // bytes = 1920.
    EXPECT_EQ(stats.audio_blocks, 1u);
    EXPECT_EQ(stats.audio_bytes, 1920u);

    ctx_->multishow_mode = 0; // a receiver sends nothing
    play_at_volume(0, block);
    EXPECT_EQ(multicast_stats().audio_blocks, 1u);
}

TEST_F(PcmOutput, RtspSenderQueuesEveryBlockForTheAacEncoderWhileAClientPlays)
{
    std::vector<int16_t> block(2048);
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<int16_t>(i);
    ctx_->multishow_on = 1;
    ctx_->multishow_mode = 1;
    ctx_->multishow_type = 2;
    CPcmAudio pcm(44100);
    ASSERT_EQ(pcm.init(), 0);
    std::vector<int16_t> copy = block;
    // Neither flag is set yet, so nothing may be queued.
    pcm.pcm_write(reinterpret_cast<uint8_t*>(copy.data()), 1024); // nobody plays: nothing queued
    g_rtsp_server_start_play = 1;
    g_rtsp_audio_start = 1;
    copy = block;
    ctx_->volume = 0; // the queued samples are those given, not those played
    pcm.pcm_write(reinterpret_cast<uint8_t*>(copy.data()), 1024); // 480 + 480 + 64 frames
    pcm.deinit();
    g_rtsp_server_start_play = 0;
    g_rtsp_audio_start = 0;
    std::vector<int16_t> queued;
    std::vector<size_t> sizes;
    DataPacket packet;
    // Each packet is released once its samples are copied.
    while (g_rtsp_pcm_queue.pop(packet)) {
        sizes.push_back(packet.block->size);
        const auto* samples = reinterpret_cast<const int16_t*>(packet.block->data());
        queued.insert(queued.end(), samples, samples + packet.block->size / 2);
        packet.release();
    }
    // 1024 frames are queued as two 480-frame periods and 64 left over: 1920, 1920 and 256 bytes.
    EXPECT_EQ(sizes, (std::vector<size_t>{1920, 1920, 256}));
    // Equal to the input even though the volume is 0, so the queue gets the samples before they
    // are scaled.
    EXPECT_EQ(queued, block);
}

TEST_F(PcmOutput, NoDeviceListedMeansNothingOpenAndNothingPlayed)
{
    // With no device listing, init still succeeds but opens nothing.
    unlink(root_.path("proc/asound/pcm").c_str());
    CPcmAudio pcm(44100);
    EXPECT_EQ(pcm.init(), 0);
    // With no device open, a write plays nothing and returns 0.
    EXPECT_EQ(pcm.handle(0), nullptr);
    std::vector<int16_t> block(960, 1);
    EXPECT_EQ(pcm.pcm_write(reinterpret_cast<uint8_t*>(block.data()), 480), 0);
}

TEST_F(PcmOutput, DeviceThatCannotBeOpenedFailsInit)
{
    // The listed device is on card 9. With this configuration its hw device cannot be opened, and
    // init returns -1 instead of carrying on with no device as it does when none is listed.
    root_.write("proc/asound/pcm", "09-00: hdmi : rockchip,hdmi i2s-hifi-0 : playback 1\n");
    root_.write("etc/asound.conf", "pcm.hw { @args [ CARD DEV ] @args.CARD { type string } "
                                   "@args.DEV { type integer } type hw card 99 }\n");
    CPcmAudio pcm(44100);
    EXPECT_EQ(pcm.init(), -1);
}

} // namespace
