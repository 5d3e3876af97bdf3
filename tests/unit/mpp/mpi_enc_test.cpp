// The screen and camera encoder: pictures written into its input frames come
// out as H.264 or JPEG that ffprobe and ffmpeg read back at the right size,
// count and content.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/media_tools.h"
#include "common/temp_dir.h"
#include "common/wait_until.h"
#include "mpp/mpi_enc.h"

namespace {

// Pictures of a lavfi source as packed NV12 (w * h * 3 / 2 bytes each).
std::string nv12_pictures(const std::string& source, int frames)
{
    // Runs ffmpeg on a lavfi source and returns its standard output: `frames` pictures, each
    // packed NV12 with rows of exactly w bytes and no padding (w * h bytes of luma, then h / 2
    // rows of interleaved U and V). The fixture checks the size, because a missing ffmpeg or a
    // failed run returns fewer bytes.
    return run_program({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", source,
                        "-frames:v", std::to_string(frames), "-f", "rawvideo", "-pix_fmt", "nv12", "-"})
        .out;
}

// Fixture for one MppEncoder that is not yet initialised. Each test calls init itself. TearDown
// calls deinit even when the test already has, so a repeated deinit must leave the live-buffer
// count where SetUp found it.
class EncoderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
        // The encoder's frames come from buffers counted by mpp_buffer_count_alive. Recording the
        // count here lets TearDown see any buffer still held after deinit.
        alive_before_ = mpp_buffer_count_alive();
    }
    void TearDown() override
    {
        // Deinit has to run before the count is taken, because the input frames are held until
        // deinit releases them.
        enc_.deinit();
        EXPECT_EQ(mpp_buffer_count_alive(), alive_before_) << "buffers left behind";
    }

    // Copies one packed NV12 picture into the current input frame, row by
    // row at the encoder's strides.
    void write_picture(const char* picture, int w, int h)
    {
        // cur selects the input frame that the next encode consumes. Encode moves it to the other
        // frame, so the picture must be written after the previous encode and before the next one.
        auto* dst = static_cast<uint8_t*>(mpp_buffer_get_ptr(enc_.frames[enc_.cur.load()].buffer));
        ASSERT_NE(dst, nullptr);
        // Each luma row is placed hor_stride bytes apart. For 328 x 240 this means 328 bytes
        // copied every 336, which leaves 8 bytes of padding per row untouched.
        for (int y = 0; y < h; ++y) memcpy(dst + y * enc_.hor_stride, picture + y * w, w);
        // Chroma starts after ver_stride full-stride rows: 336 * 240 = 80640 bytes in. In the
        // packed source it starts at w * h = 78720.
        uint8_t* chroma = dst + enc_.hor_stride * enc_.ver_stride;
        for (int y = 0; y < h / 2; ++y) memcpy(chroma + y * enc_.hor_stride, picture + w * h + y * w, w);
    }

    // Every packet waiting now, appended to `out`; the packets' sizes.
    std::vector<int> drain(std::string& out)
    {
        std::vector<int> sizes;
        // A buffer of kPacketCapacity is taken to be large enough for any one packet in these
        // tests. The two-argument get_packet uses its own default capacity.
        std::vector<unsigned char> buf(MppEncoder::kPacketCapacity);
        int len = 0;
        // get_packet returns 0 for each packet it copies out. The first non-zero return means the
        // queue is empty.
        while (enc_.get_packet(buf.data(), &len) == 0) {
            out.append(reinterpret_cast<char*>(buf.data()), len);
            sizes.push_back(len);
        }
        // When it returns non-zero, get_packet leaves len at 0, so a failed poll never reports
        // stale bytes.
        EXPECT_EQ(len, 0);
        return sizes;
    }

    int cfg(const char* name)
    {
        // The value starts at -1 so that a key the library cannot read shows up as -1 as well as
        // failing the EXPECT.
        int32_t v = -1;
        EXPECT_EQ(mpp_enc_cfg_get_s32(enc_.cfg, name, &v), MPP_OK) << name;
        return v;
    }

    TempDir dir_;
    // ScopedEnv points BOX_ROOT at the temporary directory. It is declared after dir_ and before
    // enc_, so the variable is set before the encoder is built and is undone only after the
    // encoder is destroyed.
    ScopedEnv root_{"BOX_ROOT", dir_.path()};
    MppEncoder enc_{-1};
    int alive_before_ = 0;
};

// Mean absolute difference of two equally long byte strings.
double mean_difference(const std::string& a, const std::string& b)
{
    // Different lengths or no bytes at all return 1e9, so every threshold comparison fails instead
    // of reading out of range.
    if (a.size() != b.size() || a.empty()) return 1e9;
    double sum = 0;
    for (size_t i = 0; i < a.size(); ++i) sum += std::abs(int(uint8_t(a[i])) - int(uint8_t(b[i])));
    return sum / static_cast<double>(a.size());
}

TEST_F(EncoderTest, H264OfTheWrittenPicturesAsFfprobeReadsIt)
{
    // 328 rounded up to a multiple of 16 gives 336. 240 is already a multiple of 16, so ver_stride
    // stays 240.
    const int w = 328, h = 240, frames = 12; // 328 is no multiple of 16: the stride is 336
    const std::string pictures = nv12_pictures("testsrc2=s=328x240:r=30", frames);
    // 328 * 240 * 3 / 2 = 118080 bytes per picture, and 12 pictures make 1416960 bytes.
    ASSERT_EQ(pictures.size(), size_t(w * h * 3 / 2 * frames));
    // The arguments are coding, input format, rate-control mode, width, height, fps, gop and bps.
    // The config test confirms that the seventh argument becomes rc:gop.
    ASSERT_EQ(enc_.init(MPP_VIDEO_CodingAVC, MPP_FMT_YUV420SP, MPP_ENC_RC_MODE_VBR, w, h, 30, 60, 6291456), 0);
    EXPECT_EQ(enc_.hor_stride, 336);
    EXPECT_EQ(enc_.ver_stride, 240);

    std::string stream;
    std::vector<int> sizes;
    for (int i = 0; i < frames; ++i) {
        write_picture(pictures.data() + i * w * h * 3 / 2, w, h);
        ASSERT_EQ(enc_.encode(ENCODER_CMD_ENCODE), 0);
        for (int s : drain(stream)) sizes.push_back(s);
    }
    EXPECT_EQ(sizes.size(), size_t(frames)) << "one packet a frame";
    ASSERT_GE(stream.size(), 5u);
    // An H.264 four-byte start code is followed by NAL header 0x67, whose low five bits give 7,
    // the SPS type.
    EXPECT_EQ(stream.substr(0, 5), std::string("\0\0\0\1\x67", 5)) << "the stream begins with its SPS";

    const std::string file = dir_.write("out.h264", stream);
    ProgramRun probe = run_program({"ffprobe", "-v", "error", "-count_frames", "-show_entries",
                                    "stream=codec_name,profile,level,width,height,nb_read_frames", "-of", "csv=p=0",
                                    file});
    // Profile High is profile_idc 100 and level 41 is level 4.1. These match h264:profile and
    // h264:level in the config test, and ffprobe must count exactly `frames` decoded pictures.
    EXPECT_EQ(probe.out, "h264,High,328,240,41," + std::to_string(frames) + "\n") << probe.err;
    // What was written is what comes out (lossy, but close).
    const std::string decoded = ffmpeg_nv12(file);
    // ffmpeg_nv12 decodes back to packed NV12, the same layout as `pictures`, so the two compare
    // byte for byte. Below 4 on average allows for lossy coding but not for a shifted or wrongly
    // strided picture.
    EXPECT_LT(mean_difference(decoded, pictures), 4.0);
}

// Each packet carries the time its picture was given with, whenever it is
// taken: two frames encoded before either packet is taken keep theirs.
TEST_F(EncoderTest, APacketCarriesTheTimeOfItsPicture)
{
    const int w = 160, h = 96;
    const std::string pictures = nv12_pictures("testsrc2=s=160x96:r=30", 2);
    ASSERT_EQ(enc_.init(MPP_VIDEO_CodingAVC, MPP_FMT_YUV420SP, MPP_ENC_RC_MODE_VBR, w, h, 30, 60, 0), 0);
    for (int i = 0; i < 2; ++i) {
        write_picture(pictures.data() + i * w * h * 3 / 2, w, h);
        // The timestamps are 1000000 and 1030000. Both frames are encoded before any packet is
        // taken, so the times have to be queued with the packets rather than kept as a single last
        // value.
        ASSERT_EQ(enc_.encode(ENCODER_CMD_ENCODE, 1000000 + 30000 * i), 0);
    }
    std::vector<unsigned char> buf(MppEncoder::kPacketCapacity);
    for (int i = 0; i < 2; ++i) {
        int len = 0;
        int64_t taken = -1;
        // This four-argument form takes the buffer capacity explicitly and writes the packet's
        // time into `taken`.
        ASSERT_EQ(enc_.get_packet(buf.data(), &len, MppEncoder::kPacketCapacity, &taken), 0);
        EXPECT_EQ(taken, 1000000 + 30000 * i);
    }
}

TEST_F(EncoderTest, IdrOnRequestWithParameterSetsBeforeIt)
{
    const int w = 160, h = 96;
    const std::string pictures = nv12_pictures("testsrc2=s=160x96:r=30", 10);
    ASSERT_EQ(enc_.init(MPP_VIDEO_CodingAVC, MPP_FMT_YUV420SP, MPP_ENC_RC_MODE_VBR, w, h, 30, 60, 0), 0);
    std::string stream;
    std::vector<std::string> packets;
    for (int i = 0; i < 10; ++i) {
        write_picture(pictures.data() + i * w * h * 3 / 2, w, h);
        // Only frame 6 is forced to IDR. Frame 0 is a key frame anyway because it starts the
        // stream, and gop 60 places no other key frame within ten frames.
        ASSERT_EQ(enc_.encode(i == 6 ? ENCODER_CMD_IDR : ENCODER_CMD_ENCODE), 0);
        std::string one;
        // Draining after every encode makes packets[i] hold exactly what frame i produced.
        drain(one);
        packets.push_back(one);
        stream += one;
    }
    // The forced packet leads with SPS and PPS, then (after SEI) an IDR slice.
    std::vector<int> types;
    const std::string& forced = packets[6];
    // A three-byte search also finds the tail of every four-byte start code. The byte after it is
    // the NAL header, and its low five bits are the NAL type.
    for (size_t at = forced.find(std::string("\0\0\1", 3)); at != std::string::npos;
         at = forced.find(std::string("\0\0\1", 3), at + 3))
        if (at + 3 < forced.size()) types.push_back(forced[at + 3] & 31);
    // At least three NAL units are needed: SPS (7) and PPS (8) first, with an IDR slice (5) last.
    // SEI between them is allowed.
    ASSERT_GE(types.size(), 3u);
    EXPECT_EQ(types[0], 7);
    EXPECT_EQ(types[1], 8);
    EXPECT_EQ(types.back(), 5);
    // The three-byte pattern with 0x67 also matches inside a four-byte start code, so this finds
    // any SPS in frame 5's packet.
    EXPECT_EQ(packets[5].find(std::string("\0\0\1\x67", 4)), std::string::npos) << "no SPS before frame 6";

    const std::string file = dir_.write("idr.h264", stream);
    std::istringstream lines(
        run_program({"ffprobe", "-v", "error", "-show_entries", "frame=key_frame", "-of", "csv=p=0", file}).out);
    std::vector<std::string> keys;
    for (std::string line; std::getline(lines, line);)
        if (!line.empty()) keys.push_back(line.substr(0, 1)); // lines of side data are empty
    ASSERT_EQ(keys.size(), 10u);
    // Exactly frames 0 and 6 must be key frames in the order ffprobe decodes them.
    for (int i = 0; i < 10; ++i) EXPECT_EQ(keys[i], (i == 0 || i == 6) ? "1" : "0") << "frame " << i;
}

TEST_F(EncoderTest, MjpegPicturesOfTheRightSize)
{
    const int w = 200, h = 120, frames = 5;
    const std::string pictures = nv12_pictures("testsrc2=s=200x120:r=30", frames);
    // For MJPEG the gop argument is still passed, and the bitrate of 2000000 gives the CBR bounds
    // listed in the Rates cases.
    ASSERT_EQ(enc_.init(MPP_VIDEO_CodingMJPEG, MPP_FMT_YUV420SP, MPP_ENC_RC_MODE_CBR, w, h, 30, 60, 2000000), 0);
    // No quality is passed to init, so 80 is the value init sets for JPEG.
    EXPECT_EQ(cfg("jpeg:q_factor"), 80);
    std::string stream;
    for (int i = 0; i < frames; ++i) {
        write_picture(pictures.data() + i * w * h * 3 / 2, w, h);
        ASSERT_EQ(enc_.encode(ENCODER_CMD_ENCODE), 0);
        std::string one;
        // Each JPEG picture must come out as exactly one packet, starting with SOI (FF D8) and
        // ending with EOI (FF D9).
        ASSERT_EQ(drain(one).size(), 1u);
        EXPECT_EQ(one.substr(0, 2), "\xff\xd8");
        EXPECT_EQ(one.substr(one.size() - 2), "\xff\xd9");
        stream += one;
    }
    const std::string file = dir_.write("out.mjpeg", stream);
    // A raw file of concatenated JPEGs has no container, so the mjpeg demuxer is named explicitly.
    ProgramRun probe = run_program({"ffprobe", "-v", "error", "-f", "mjpeg", "-count_frames", "-show_entries",
                                    "stream=codec_name,width,height,nb_read_frames", "-of", "csv=p=0", file});
    EXPECT_EQ(probe.out, "mjpeg,200,120," + std::to_string(frames) + "\n") << probe.err;
    // The stream headers are H.264's alone.
    char headers[64];
    int len = -1;
    // For MJPEG, WriteHeadInfo reports success but leaves len untouched. Starting len at -1 shows
    // that it wrote nothing.
    EXPECT_EQ(enc_.WriteHeadInfo(headers, &len, sizeof headers), 0);
    EXPECT_EQ(len, -1) << "nothing written";
}

TEST_F(EncoderTest, StreamHeadersAreTheSpsAndPpsOfTheStream)
{
    ASSERT_EQ(enc_.init(MPP_VIDEO_CodingAVC, MPP_FMT_YUV420SP, MPP_ENC_RC_MODE_VBR, 160, 96, 30, 60, 0), 0);
    std::vector<char> headers(4096);
    int len = 0;
    // The buffer capacity is passed as the third argument. 4096 bytes is enough for the SPS and
    // PPS at 160 x 96.
    ASSERT_EQ(enc_.WriteHeadInfo(headers.data(), &len, static_cast<int>(headers.size())), 0);
    const std::string got(headers.data(), len);
    const std::string pictures = nv12_pictures("testsrc2=s=160x96:r=30", 1);
    write_picture(pictures.data(), 160, 96);
    ASSERT_EQ(enc_.encode(ENCODER_CMD_ENCODE), 0);
    std::string first;
    drain(first);
    // More than 8 bytes means the headers hold more than bare start codes.
    ASSERT_GT(len, 8);
    // The first packet must start with exactly the bytes WriteHeadInfo returned, so headers sent
    // ahead of the stream match the stream itself.
    EXPECT_EQ(first.compare(0, got.size(), got), 0) << "the first packet begins with the same SPS and PPS";
}

TEST_F(EncoderTest, InputFramesAlternateAndAreDisplayFramebuffers)
{
    // Before init there is no frame, so both getters report -1.
    EXPECT_EQ(enc_.get_cur_fbid(), -1);
    EXPECT_EQ(enc_.get_cur_fd(), -1);
    ASSERT_EQ(enc_.init(MPP_VIDEO_CodingAVC, MPP_FMT_YUV420SP, MPP_ENC_RC_MODE_VBR, 160, 96, 30, 60, 0), 0);
    // The current input frame has both a display framebuffer id and a dmabuf fd. Both are positive
    // after init.
    const int fb0 = enc_.get_cur_fbid(), fd0 = enc_.get_cur_fd();
    EXPECT_GT(fb0, 0);
    EXPECT_GT(fd0, 0);
    ASSERT_EQ(enc_.encode(ENCODER_CMD_ENCODE), 0);
    const int fb1 = enc_.get_cur_fbid();
    EXPECT_GT(fb1, 0);
    EXPECT_NE(fb1, fb0);
    EXPECT_NE(enc_.get_cur_fd(), fd0);
    ASSERT_EQ(enc_.encode(ENCODER_CMD_ENCODE), 0);
    // After two encodes, the current frame is the first one again. The two input frames take
    // turns.
    EXPECT_EQ(enc_.get_cur_fbid(), fb0);

    // A frame the codec refuses does not move on to the other frame.
    mpp_frame_set_fmt(enc_.frames[enc_.cur.load()].frame, static_cast<MppFrameFormat>(0x77));
    EXPECT_NE(enc_.encode(ENCODER_CMD_ENCODE), 0);
    // A failed encode leaves cur where it was, so the same frame is written again next time.
    EXPECT_EQ(enc_.get_cur_fbid(), fb0);

    enc_.deinit();
    EXPECT_EQ(enc_.get_cur_fbid(), -1);
    EXPECT_EQ(enc_.get_cur_fd(), -1);
    // Deinit also closes the DRM device handle and marks it -1.
    EXPECT_EQ(enc_.drm_fd, -1);
}

TEST_F(EncoderTest, SecondInitKeepsTheFirstSize)
{
    ASSERT_EQ(enc_.init(MPP_VIDEO_CodingAVC, MPP_FMT_YUV420SP, MPP_ENC_RC_MODE_VBR, 160, 96, 30, 60, 0), 0);
    // A second init while already initialised returns 0 but changes nothing. The width and
    // prep:width stay at 160.
    EXPECT_EQ(enc_.init(MPP_VIDEO_CodingAVC, MPP_FMT_YUV420SP, MPP_ENC_RC_MODE_VBR, 320, 192, 30, 60, 0), 0);
    EXPECT_EQ(enc_.width, 160);
    EXPECT_EQ(cfg("prep:width"), 160);
    // After deinit a new size takes.
    enc_.deinit();
    ASSERT_EQ(enc_.init(MPP_VIDEO_CodingAVC, MPP_FMT_YUV420SP, MPP_ENC_RC_MODE_VBR, 320, 192, 30, 60, 0), 0);
    EXPECT_EQ(cfg("prep:width"), 320);
    // 320 * 192 * 3 / 2 = 92160 bytes per NV12 input frame.
    EXPECT_EQ(enc_.frame_size, 320u * 192 * 3 / 2);
}

// Bit-rate targets and bounds, quantisers and coding keys, as configured.
struct RateCase {
    MppCodingType type;
    MppEncRcMode_e mode;
    int width, height, fps, bps;
    int target, max, min; // -1: not set
    int qp_init, qp_max, qp_min; // -1: not set
};

// The parameterised cases inherit EncoderTest, so they get the same ffmpeg skip, BOX_ROOT setup
// and buffer-count check.
class EncoderConfig : public EncoderTest, public ::testing::WithParamInterface<RateCase> {};

TEST_P(EncoderConfig, KeysAsConfigured)
{
    const RateCase c = GetParam();
    ASSERT_EQ(enc_.init(c.type, MPP_FMT_YUV420SP, c.mode, c.width, c.height, c.fps, 2 * c.fps, c.bps), 0);
    // Unlike cfg(), a failed read is not an error here, so keys that are not set read as -1, the
    // "not set" value in RateCase.
    auto value = [this](const char* name) {
        int32_t v = -1;
        mpp_enc_cfg_get_s32(enc_.cfg, name, &v);
        return v;
    };
    EXPECT_EQ(value("rc:bps_target"), c.target);
    EXPECT_EQ(value("rc:bps_max"), c.max);
    EXPECT_EQ(value("rc:bps_min"), c.min);
    EXPECT_EQ(value("rc:qp_init"), c.qp_init);
    EXPECT_EQ(value("rc:qp_max"), c.qp_max);
    EXPECT_EQ(value("rc:qp_min"), c.qp_min);
    EXPECT_EQ(value("rc:gop"), 2 * c.fps);
    EXPECT_EQ(value("codec:type"), c.type);
    // Profile and level are set only for AVC. For MJPEG both keys stay unset.
    EXPECT_EQ(value("h264:profile"), c.type == MPP_VIDEO_CodingAVC ? 100 : -1);
    EXPECT_EQ(value("h264:level"), c.type == MPP_VIDEO_CodingAVC ? 41 : -1);
}

INSTANTIATE_TEST_SUITE_P(
    Rates, EncoderConfig,
    ::testing::Values(
        // bps 0: width x height / 8 x fps.
        RateCase{MPP_VIDEO_CodingAVC, MPP_ENC_RC_MODE_VBR, 1280, 720, 30, 0, 3456000, 3672000, 216000, 26, 51, 10},
        RateCase{MPP_VIDEO_CodingAVC, MPP_ENC_RC_MODE_VBR, 1280, 720, 30, 6291456, 6291456, 6684672, 393216, 26, 51,
                 10},
        RateCase{MPP_VIDEO_CodingAVC, MPP_ENC_RC_MODE_CBR, 1280, 720, 30, 6291456, 6291456, 6684672, 5898240, 26, 51,
                 10},
        RateCase{MPP_VIDEO_CodingAVC, MPP_ENC_RC_MODE_AVBR, 640, 360, 25, 1000000, 1000000, 1062500, 62500, 26, 51,
                 10},
        RateCase{MPP_VIDEO_CodingAVC, MPP_ENC_RC_MODE_FIXQP, 640, 360, 30, 1000000, 1000000, -1, -1, 20, 20, 20},
        RateCase{MPP_VIDEO_CodingMJPEG, MPP_ENC_RC_MODE_CBR, 640, 360, 15, 2000000, 2000000, 2125000, 1875000, -1, -1,
                 -1}));

TEST_F(EncoderTest, PacketLargerThanTheBufferIsDroppedNotCopied)
{
    const std::string pictures = nv12_pictures("testsrc2=s=160x96:r=30", 2);
    ASSERT_EQ(enc_.init(MPP_VIDEO_CodingMJPEG, MPP_FMT_YUV420SP, MPP_ENC_RC_MODE_CBR, 160, 96, 30, 60, 0), 0);
    for (int i = 0; i < 2; ++i) {
        write_picture(pictures.data() + i * 160 * 96 * 3 / 2, 160, 96);
        ASSERT_EQ(enc_.encode(ENCODER_CMD_ENCODE), 0);
    }
    // 80 bytes are filled with 0xAA but only 64 are offered. The extra 16 bytes catch a write past
    // the stated capacity.
    std::vector<unsigned char> small(64 + 16, 0xAA);
    // len starts at 7 so the test can see get_packet reset it to 0 on refusal.
    int len = 7;
    // The packet does not fit in 64 bytes. It is refused with -1, dropped, and none of its bytes
    // are copied.
    EXPECT_EQ(enc_.get_packet(small.data(), &len, 64), -1);
    EXPECT_EQ(len, 0);
    for (size_t i = 0; i < small.size(); ++i) ASSERT_EQ(small[i], 0xAA) << "byte " << i << " written";
    std::string next;
    // Two pictures made two packets. After the oversized one is dropped, exactly the second is
    // left.
    EXPECT_EQ(drain(next).size(), 1u) << "the next packet is still there";
}

TEST_F(EncoderTest, UnknownCodingFailsAndHoldsNothing)
{
    // VP8 is not one of the codings init accepts. The test expects no flag, framebuffer, DRM
    // handle or buffer to be left behind.
    EXPECT_NE(enc_.init(MPP_VIDEO_CodingVP8, MPP_FMT_YUV420SP, MPP_ENC_RC_MODE_VBR, 160, 96, 30, 60, 0), 0);
    EXPECT_EQ(enc_.inited.load(), 0);
    EXPECT_EQ(enc_.get_cur_fbid(), -1);
    EXPECT_EQ(enc_.drm_fd, -1);
    EXPECT_EQ(mpp_buffer_count_alive(), alive_before_);
}

// The output thread polls while the producer re-creates the encoder for new
// sizes: no packet is torn and nothing is used after it went.
TEST_F(EncoderTest, OutputThreadPollsThroughReinits)
{
    std::atomic<bool> done{false};
    std::atomic<int> packets{0};
    // The output thread polls with the two-argument get_packet while the main thread runs init,
    // encode and deinit again and again.
    std::thread output([&] {
        std::vector<unsigned char> buf(MppEncoder::kPacketCapacity);
        int len = 0;
        while (!done.load()) {
            if (enc_.get_packet(buf.data(), &len) == 0) {
                EXPECT_GT(len, 4);
                // Every H.264 packet starts with a four-byte start code, so a torn or partly
                // copied packet would fail this check.
                EXPECT_EQ(memcmp(buf.data(), "\0\0\0\1", 4), 0);
                ++packets;
            } else {
                std::this_thread::yield();
            }
        }
    });
    for (int round = 0; round < 6; ++round) {
        // Widths alternate between 64 and 96, so every init after a deinit sets up the encoder at
        // a new size.
        const int w = round % 2 ? 96 : 64;
        ASSERT_EQ(enc_.init(MPP_VIDEO_CodingAVC, MPP_FMT_YUV420SP, MPP_ENC_RC_MODE_VBR, w, 64, 30, 60, 0), 0);
        for (int i = 0; i < 3; ++i) ASSERT_EQ(enc_.encode(ENCODER_CMD_ENCODE), 0);
        // Each round's packets are taken while the thread keeps polling;
        // deinit then comes while it polls on.
        EXPECT_TRUE(wait_until([&] { return packets.load() >= 3 * (round + 1); })) << round;
        enc_.deinit();
    }
    done = true;
    output.join();
    // 6 rounds of 3 packets make 18 packets. None is lost or counted twice across the reinits.
    EXPECT_EQ(packets.load(), 18);
}

// The codec stand-in itself takes RGB pictures too (frames of its own, in a
// buffer large enough): ffmpeg decodes the H.264 back to the same picture.
TEST(EncoderContext, RgbPicturesIntoH264)
{
    if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
    const int w = 96, h = 64, frames = 3;
    const std::string rgb = run_program({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-f", "lavfi",
                                         "-i", "testsrc2=s=96x64:r=30", "-frames:v", std::to_string(frames), "-f",
                                         "rawvideo", "-pix_fmt", "rgb24", "-"})
                                .out;
    ASSERT_EQ(rgb.size(), size_t(w * h * 3 * frames));
    MppCtx ctx = nullptr;
    MppApi* api = nullptr;
    // This uses the MPP context API directly, without MppEncoder.
    ASSERT_EQ(mpp_create(&ctx, &api), MPP_OK);
    int64_t no_wait = 0;
    // An output timeout of 0 makes encode_get_packet return at once, so the loop below stops as
    // soon as nothing is ready. The timeout is set before mpp_init.
    ASSERT_EQ(api->control(ctx, MPP_SET_OUTPUT_TIMEOUT, &no_wait), MPP_OK);
    ASSERT_EQ(mpp_init(ctx, MPP_CTX_ENC, MPP_VIDEO_CodingAVC), MPP_OK);
    MppEncCfg cfg = nullptr;
    ASSERT_EQ(mpp_enc_cfg_init(&cfg), MPP_OK);
    mpp_enc_cfg_set_s32(cfg, "prep:width", w);
    mpp_enc_cfg_set_s32(cfg, "prep:height", h);
    mpp_enc_cfg_set_s32(cfg, "rc:bps_target", 2000000);
    // Only the size and target bitrate are set. Every other key keeps its default.
    ASSERT_EQ(api->control(ctx, MPP_ENC_SET_CFG, cfg), MPP_OK);
    MppBufferGroup group = nullptr;
    ASSERT_EQ(mpp_buffer_group_get(&group, MPP_BUFFER_TYPE_DRM, MPP_BUFFER_INTERNAL, nullptr, "test"), MPP_OK);
    MppBuffer buffer = nullptr;
    // The buffer holds exactly one RGB picture: 96 * 64 * 3 = 18432 bytes.
    ASSERT_EQ(mpp_buffer_get(group, &buffer, w * h * 3), MPP_OK);
    MppFrame frame = nullptr;
    ASSERT_EQ(mpp_frame_init(&frame), MPP_OK);
    mpp_frame_set_width(frame, w);
    mpp_frame_set_height(frame, h);
    mpp_frame_set_hor_stride(frame, w);
    mpp_frame_set_ver_stride(frame, h);
    // Strides equal to the size make rows packed, the layout ffmpeg's rgb24 output uses.
    mpp_frame_set_fmt(frame, MPP_FMT_RGB888);
    mpp_frame_set_buffer(frame, buffer);
    std::string stream;
    for (int i = 0; i < frames; ++i) {
        // One buffer is reused for all three pictures. Each is copied in before its put_frame.
        memcpy(mpp_buffer_get_ptr(buffer), rgb.data() + i * w * h * 3, w * h * 3);
        ASSERT_EQ(api->encode_put_frame(ctx, frame), MPP_OK);
        MppPacket packet = nullptr;
        // The loop ends on an error or a null packet. Each packet is copied out and then released.
        while (api->encode_get_packet(ctx, &packet) == MPP_OK && packet) {
            stream.append(static_cast<char*>(mpp_packet_get_pos(packet)), mpp_packet_get_length(packet));
            mpp_packet_deinit(&packet);
        }
    }
    // Too small a buffer for the picture is refused, not read past.
    mpp_frame_set_hor_stride(frame, w * 2);
    EXPECT_NE(api->encode_put_frame(ctx, frame), MPP_OK);
    // Release runs in reverse order of setup: frame, buffer, group, config, context.
    mpp_frame_deinit(&frame);
    mpp_buffer_put(buffer);
    mpp_buffer_group_put(group);
    mpp_enc_cfg_deinit(cfg);
    mpp_destroy(ctx);

    TempDir dir;
    const std::string file = dir.write("rgb.h264", stream);
    const std::string decoded = run_program({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-i", file,
                                             "-f", "rawvideo", "-pix_fmt", "rgb24", "-"})
                                    .out;
    // RGB goes through YUV and back, which costs more than NV12 alone, so the bound is looser than
    // 4.
    EXPECT_LT(mean_difference(decoded, rgb), 8.0);
}

// ---- reference pattern and overlays --------------------------------------

// The layer of frame k of a dyadic hierarchy of four layers over eight
// frames: 0 for multiples of 8, 1 for other multiples of 4, 2 for other even
// frames, 3 for odd ones.
int dyadic_layer(int k)
{
    // For example, k = 6 is neither a multiple of 8 nor of 4 but is even, giving layer 2. k = 4
    // gives 1 and k = 5 gives 3.
    if (k % 8 == 0) return 0;
    if (k % 4 == 0) return 1;
    return k % 2 == 0 ? 2 : 3;
}

TEST(EncoderPatterns, ReferencePatternInFourTemporalLayers)
{
    MppEncRefCfg ref = nullptr;
    ASSERT_EQ(mpp_enc_ref_cfg_init(&ref), MPP_OK);
    // mpi_enc_gen_ref_cfg fills an initialised reference config with the four-layer pattern.
    ASSERT_EQ(mpi_enc_gen_ref_cfg(ref), MPP_OK);
    MppEncRefLtFrmCfg lt[4];
    MppEncRefStFrmCfg st[16];
    int32_t lt_cnt = 0, st_cnt = 0;
    // At most 16 short-term entries are read back. The pattern needs 9: frames 0 to 8 of one
    // cycle.
    ASSERT_EQ(mpp_enc_ref_cfg_get(ref, lt, &lt_cnt, st, &st_cnt, 16), MPP_OK);
    ASSERT_EQ(lt_cnt, 1);
    ASSERT_EQ(st_cnt, 9);
    // One long-term frame every eight, in the base layer.
    EXPECT_EQ(lt[0].lt_gap, 8);
    EXPECT_EQ(lt[0].temporal_id, 0);
    for (int k = 0; k < 9; ++k) {
        EXPECT_EQ(st[k].temporal_id, dyadic_layer(k)) << "entry " << k;
        // Only the top layer is never referred to.
        EXPECT_EQ(st[k].is_non_ref, dyadic_layer(k) == 3 ? 1 : 0) << "entry " << k;
    }
    // Each frame of a cycle is predicted from the nearest earlier frame of a
    // lower layer: frames 2 and 6 from 0 and 4 (the last references), 4 and
    // 8 from the long-term frame, the odd ones from the frame before.
    for (int k : {1, 2, 3, 5, 6, 7}) EXPECT_EQ(st[k].ref_mode, REF_TO_PREV_REF_FRM) << "entry " << k;
    for (int k : {4, 8}) EXPECT_EQ(st[k].ref_mode, REF_TO_PREV_LT_REF) << "entry " << k;
    // The generated pattern must pass the same consistency check that rejects the patterns in the
    // next test.
    EXPECT_EQ(mpp_enc_ref_cfg_check(ref), MPP_OK);

    // A second call makes the same pattern again, not a longer one.
    ASSERT_EQ(mpi_enc_gen_ref_cfg(ref), MPP_OK);
    ASSERT_EQ(mpp_enc_ref_cfg_get(ref, lt, &lt_cnt, st, &st_cnt, 16), MPP_OK);
    EXPECT_EQ(st_cnt, 9);
    EXPECT_EQ(mpp_enc_ref_cfg_deinit(&ref), MPP_OK);
    // A null config is rejected before any field is touched.
    EXPECT_EQ(mpi_enc_gen_ref_cfg(nullptr), MPP_ERR_NULL_PTR);
}

TEST(EncoderPatterns, RefusedPatternsAreNotTakenAsSound)
{
    // The check the generated pattern passes: a frame predicted from one
    // that is never kept, or from a higher layer, is refused.
    MppEncRefCfg ref = nullptr;
    ASSERT_EQ(mpp_enc_ref_cfg_init(&ref), MPP_OK);
    const MppEncRefStFrmCfg from_non_ref[3] = {
        {0, 0, REF_TO_PREV_INTRA, 0, 0}, {1, 1, REF_TO_PREV_REF_FRM, 0, 0}, {0, 1, REF_TO_TEMPORAL_LAYER, 1, 0}};
    // Each case announces three short-term entries again before adding its own, so no earlier case
    // carries over.
    ASSERT_EQ(mpp_enc_ref_cfg_set_cfg_cnt(ref, 0, 3), MPP_OK);
    ASSERT_EQ(mpp_enc_ref_cfg_add_st_cfg(ref, 3, from_non_ref), MPP_OK);
    EXPECT_EQ(mpp_enc_ref_cfg_check(ref), MPP_ERR_VALUE);
    const MppEncRefStFrmCfg from_higher[3] = {
        {0, 0, REF_TO_PREV_INTRA, 0, 0}, {0, 2, REF_TO_PREV_REF_FRM, 0, 0}, {0, 1, REF_TO_PREV_REF_FRM, 0, 0}};
    ASSERT_EQ(mpp_enc_ref_cfg_set_cfg_cnt(ref, 0, 3), MPP_OK);
    ASSERT_EQ(mpp_enc_ref_cfg_add_st_cfg(ref, 3, from_higher), MPP_OK);
    EXPECT_EQ(mpp_enc_ref_cfg_check(ref), MPP_ERR_VALUE);
    // Fewer entries than announced.
    ASSERT_EQ(mpp_enc_ref_cfg_set_cfg_cnt(ref, 0, 3), MPP_OK);
    // Only two of the three announced entries are added, so the check must fail on the count
    // alone.
    ASSERT_EQ(mpp_enc_ref_cfg_add_st_cfg(ref, 2, from_higher), MPP_OK);
    EXPECT_EQ(mpp_enc_ref_cfg_check(ref), MPP_ERR_VALUE);
    mpp_enc_ref_cfg_deinit(&ref);
}

TEST(EncoderPatterns, PaletteRepeatsTheColourBarsAsFfmpegConvertsThem)
{
    MppEncOSDPlt plt;
    // 0xEE fill means any entry the generator skipped would fail the alpha-255 check below.
    memset(&plt, 0xEE, sizeof plt);
    ASSERT_EQ(mpi_enc_gen_osd_plt(&plt), MPP_OK);
    EXPECT_EQ(mpi_enc_gen_osd_plt(nullptr), MPP_ERR_NULL_PTR);
    // The generator checks above do not need ffmpeg, so the test skips only after they have run.
    if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
    const char* bars[8] = {"white", "yellow", "cyan", "lime", "magenta", "red", "blue", "black"};
    for (int c = 0; c < 8; ++c) {
        // One pixel of the colour in BT.601 studio range, Y, U and V planes.
        const std::string yuv = run_program({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-f",
                                             "lavfi", "-i", std::string("color=c=") + bars[c] + ":s=2x2", "-frames:v",
                                             "1", "-pix_fmt", "yuv444p", "-f", "rawvideo", "-"})
                                    .out;
        // A 2 x 2 yuv444p picture is 4 bytes per plane. yuv[0], yuv[4] and yuv[8] are the first
        // pixel's Y, U and V.
        ASSERT_EQ(yuv.size(), 12u) << bars[c];
        // The palette repeats the eight bars: colour c occupies entries c, c + 8, c + 16 and so
        // on, and each entry must be within 1 of ffmpeg's conversion.
        for (int k = c; k < MPP_ENC_OSD_PLT_SIZE; k += 8) {
            const MppEncOSDPltVal& v = plt.data[k];
            EXPECT_LE(std::abs(int(v.y) - int(uint8_t(yuv[0]))), 1) << bars[c] << " entry " << k;
            EXPECT_LE(std::abs(int(v.u) - int(uint8_t(yuv[4]))), 1) << bars[c] << " entry " << k;
            EXPECT_LE(std::abs(int(v.v) - int(uint8_t(yuv[8]))), 1) << bars[c] << " entry " << k;
            EXPECT_EQ(v.alpha, 255) << "entry " << k;
        }
    }
}

TEST(EncoderPatterns, OsdRegionsInsideThePictureEachItsOwnIndex)
{
    const int alive = mpp_buffer_count_alive();
    MppBufferGroup group = nullptr;
    // __func__ gives the group a tag that names this test.
    ASSERT_EQ(mpp_buffer_group_get(&group, MPP_BUFFER_TYPE_DRM, MPP_BUFFER_INTERNAL, nullptr, __func__), MPP_OK);
    struct Case {
        uint32_t w, h;
    } sizes[] = {{1920, 1080}, {128, 128}, {40, 256}};
    for (const Case& c : sizes) {
        MppEncOSDData osd{};
        ASSERT_EQ(mpi_enc_gen_osd_data(&osd, group, c.w, c.h), MPP_OK) << c.w << "x" << c.h;
        ASSERT_EQ(osd.num_region, 8u);
        ASSERT_NE(osd.buf, nullptr);
        ASSERT_GE(mpp_buffer_get_size(osd.buf), 8u * 1024);
        const auto* bytes = static_cast<const uint8_t*>(mpp_buffer_get_ptr(osd.buf));
        // This rounds up to whole macroblocks: 1080 gives 68 rows and 1920 gives 120 columns.
        const uint32_t mb_w = (c.w + 15) / 16, mb_h = (c.h + 15) / 16;
        // Each macroblock records which region claimed it, with -1 meaning none, so overlaps are
        // caught.
        std::vector<int> owner(mb_w * mb_h, -1);
        for (uint32_t i = 0; i < 8; ++i) {
            const MppEncOSDRegion& r = osd.region[i];
            EXPECT_EQ(r.enable, 1u);
            // 1024 one-byte indexes: 2 x 2 macroblocks of 16 x 16.
            EXPECT_EQ(r.num_mb_x * r.num_mb_y * 256, 1024u);
            ASSERT_LE(r.start_mb_x + r.num_mb_x, mb_w) << c.w << "x" << c.h << " region " << i;
            ASSERT_LE(r.start_mb_y + r.num_mb_y, mb_h) << c.w << "x" << c.h << " region " << i;
            for (uint32_t y = r.start_mb_y; y < r.start_mb_y + r.num_mb_y; ++y)
                for (uint32_t x = r.start_mb_x; x < r.start_mb_x + r.num_mb_x; ++x) {
                    EXPECT_EQ(owner[y * mb_w + x], -1) << "regions overlap";
                    owner[y * mb_w + x] = static_cast<int>(i);
                }
            // Region i's 1024 index bytes start at i * 1024 and are all set to the value i.
            EXPECT_EQ(r.buf_offset, i * 1024);
            ASSERT_LE(r.buf_offset + 1024, mpp_buffer_get_size(osd.buf));
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes + r.buf_offset), 1024),
                      std::string(1024, static_cast<char>(i)));
        }
        // mpi_enc_gen_osd_data hands the caller a buffer for each call, so every size's buffer is
        // put back before the next.
        mpp_buffer_put(osd.buf);
    }
    // Too small a picture for eight regions: refused, nothing held.
    MppEncOSDData small{};
    // 48 x 48 is 3 x 3 = 9 macroblocks. Eight regions of four need 32, so the request is refused.
    EXPECT_EQ(mpi_enc_gen_osd_data(&small, group, 48, 48), MPP_ERR_VALUE);
    EXPECT_EQ(small.buf, nullptr);
    EXPECT_EQ(mpi_enc_gen_osd_data(nullptr, group, 1920, 1080), MPP_ERR_NULL_PTR);
    mpp_buffer_group_put(group);
    // All OSD buffers and the group must be gone, leaving the count where it started.
    EXPECT_EQ(mpp_buffer_count_alive(), alive);
}

} // namespace
