// The decoder stand-in against ffmpeg and ffprobe: streams made by ffmpeg in
// the test come out with the sizes and the picture bytes ffmpeg itself
// decodes, with the information-change handshake, limited buffer groups and
// back-pressure the program relies on.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/media_tools.h"
#include "common/temp_dir.h"
#include "common/wait_until.h"
#include "mpp/mpp_api.h"

namespace {

using Units = std::vector<std::vector<uint8_t>>;

struct FrameRelease {
    void operator()(void* f) const
    {
        MppFrame frame = f;
        mpp_frame_deinit(&frame);
    }
};
using Frame = std::unique_ptr<void, FrameRelease>;

// One decoder context set up as the program sets it up: split mode, neither
// direction blocking.
class Decoder {
public:
    explicit Decoder(MppCodingType coding)
    {
        EXPECT_EQ(mpp_create(&ctx_, &api_), MPP_OK);
        uint32_t split = 1;
        int64_t no_wait = 0;
        EXPECT_EQ(api_->control(ctx_, MPP_DEC_SET_PARSER_SPLIT_MODE, &split), MPP_OK);
        EXPECT_EQ(api_->control(ctx_, MPP_SET_INPUT_TIMEOUT, &no_wait), MPP_OK);
        EXPECT_EQ(api_->control(ctx_, MPP_SET_OUTPUT_TIMEOUT, &no_wait), MPP_OK);
        EXPECT_EQ(mpp_init(ctx_, MPP_CTX_DEC, coding), MPP_OK);
        MppFrameFormat nv12 = MPP_FMT_YUV420SP;
        EXPECT_EQ(api_->control(ctx_, MPP_DEC_SET_OUTPUT_FORMAT, &nv12), MPP_OK);
    }
    ~Decoder()
    {
        destroy();
        if (group_) mpp_buffer_group_put(group_);
    }
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;

    MPP_RET put(const std::vector<uint8_t>& unit)
    {
        MppPacket packet = nullptr;
        mpp_packet_init(&packet, const_cast<uint8_t*>(unit.data()), unit.size());
        MPP_RET ret = api_->decode_put_packet(ctx_, packet);
        mpp_packet_deinit(&packet);
        return ret;
    }
    // A frame ready now, or null.
    Frame poll()
    {
        MppFrame frame = nullptr;
        EXPECT_EQ(api_->decode_get_frame(ctx_, &frame), MPP_OK);
        return Frame(frame);
    }
    // The next frame, waited for (null after the deadline).
    Frame next()
    {
        Frame frame;
        wait_until([&] { return (frame = poll()) != nullptr; });
        return frame;
    }
    // Answers an information change as the program does: a fresh group of
    // `count` buffers of the announced size, then the ready signal.
    void accept(const Frame& info, int count = 24)
    {
        if (group_) {
            mpp_buffer_group_clear(group_);
            mpp_buffer_group_put(group_);
        }
        ASSERT_EQ(mpp_buffer_group_get(&group_, MPP_BUFFER_TYPE_DRM, MPP_BUFFER_INTERNAL, nullptr, "test"), MPP_OK);
        ASSERT_EQ(api_->control(ctx_, MPP_DEC_SET_EXT_BUF_GROUP, group_), MPP_OK);
        ASSERT_EQ(mpp_buffer_group_limit_config(group_, mpp_frame_get_buf_size(info.get()), count), MPP_OK);
        ASSERT_EQ(api_->control(ctx_, MPP_DEC_SET_INFO_CHANGE_READY, nullptr), MPP_OK);
    }
    // Puts every unit in, taking frames out meanwhile; an information change
    // is accepted, every other frame handed to `take`.
    template <typename Take>
    void run(const Units& units, Take take)
    {
        for (const auto& unit : units) {
            bool in = wait_until([&] {
                if (put(unit) == MPP_OK) return true;
                drain(take);
                return false;
            });
            ASSERT_TRUE(in) << "the decoder stopped taking input";
            drain(take);
        }
    }
    template <typename Take>
    void drain(Take take)
    {
        while (Frame frame = poll()) {
            if (mpp_frame_get_info_change(frame.get()))
                accept(frame);
            else
                take(std::move(frame));
        }
    }
    MPP_RET reset() { return api_->reset(ctx_); }
    void destroy()
    {
        if (ctx_) mpp_destroy(ctx_);
        ctx_ = nullptr;
    }
    MppBufferGroup group() const { return group_; }

private:
    MppCtx ctx_ = nullptr;
    MppApi* api_ = nullptr;
    MppBufferGroup group_ = nullptr;
};

class DecoderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
        alive_before_ = mpp_buffer_count_alive();
    }
    void TearDown() override
    {
        if (!HasFatalFailure() && !IsSkipped()) {
            EXPECT_EQ(mpp_buffer_count_alive(), alive_before_) << "picture buffers left behind";
        }
    }
    std::string stream(const std::string& name, const std::string& codec, const std::string& source, int frames,
                       int gop = 30)
    {
        std::string file = dir_.path(name);
        EXPECT_TRUE(make_stream(file, codec, source, frames, gop)) << source;
        return file;
    }

    TempDir dir_;
    int alive_before_ = 0;
};

struct DecoderCase {
    const char* codec;
    MppCodingType coding;
    int width, height;
    uint32_t hor_stride, ver_stride; // the sizes rounded up to 16
};

class DecodesLikeFfmpeg : public DecoderTest, public ::testing::WithParamInterface<DecoderCase> {};

// The first frame announces the size; until the answer nothing is decoded
// (the input fills up and is refused); then every frame comes out at its
// size, in NV12 with strides aligned to 16, holding the bytes ffmpeg decodes.
TEST_P(DecodesLikeFfmpeg, SizesStridesAndPictureBytes)
{
    const DecoderCase& c = GetParam();
    std::string source = "testsrc2=s=" + std::to_string(c.width) + "x" + std::to_string(c.height) + ":r=30";
    std::string file = stream("in", c.codec, source, 10);
    Units units = probe_access_units(file);
    auto sizes = probe_frame_sizes(file);
    std::string reference = ffmpeg_nv12(file);
    ASSERT_EQ(units.size(), 10u);
    ASSERT_EQ(sizes.size(), 10u);
    const size_t frame_bytes = size_t(c.width) * c.height * 3 / 2;
    ASSERT_EQ(reference.size(), frame_bytes * 10);

    Decoder d(c.coding);
    ASSERT_EQ(d.put(units[0]), MPP_OK);
    Frame info = d.next();
    ASSERT_TRUE(info);
    EXPECT_TRUE(mpp_frame_get_info_change(info.get()));
    EXPECT_EQ(mpp_frame_get_width(info.get()), uint32_t(c.width));
    EXPECT_EQ(mpp_frame_get_height(info.get()), uint32_t(c.height));
    EXPECT_EQ(mpp_frame_get_hor_stride(info.get()), c.hor_stride);
    EXPECT_EQ(mpp_frame_get_ver_stride(info.get()), c.ver_stride);
    EXPECT_EQ(mpp_frame_get_buf_size(info.get()), size_t(c.hor_stride) * c.ver_stride * 3 / 2);
    EXPECT_EQ(mpp_frame_get_buffer(info.get()), nullptr);

    // Unanswered, the decoder takes a few packets and then refuses.
    size_t next = 1;
    while (next < units.size() && d.put(units[next]) == MPP_OK) ++next;
    EXPECT_LT(next, units.size()) << "input never refused while waiting for the answer";
    EXPECT_FALSE(d.poll()) << "a picture before the information change was answered";
    d.accept(info);

    int index = 0;
    auto check = [&](Frame frame) {
        SCOPED_TRACE("frame " + std::to_string(index));
        ASSERT_LT(index, 10);
        MppFrame f = frame.get();
        EXPECT_EQ(mpp_frame_get_errinfo(f), 0u);
        EXPECT_EQ(int(mpp_frame_get_width(f)), sizes[index].first);
        EXPECT_EQ(int(mpp_frame_get_height(f)), sizes[index].second);
        ASSERT_EQ(mpp_frame_get_hor_stride(f), c.hor_stride);
        ASSERT_EQ(mpp_frame_get_ver_stride(f), c.ver_stride);
        MppBuffer buffer = mpp_frame_get_buffer(f);
        ASSERT_NE(buffer, nullptr);
        ASSERT_GE(mpp_buffer_get_size(buffer), size_t(c.hor_stride) * c.ver_stride * 3 / 2);
        EXPECT_GE(mpp_buffer_get_fd(buffer), 0);
        auto* pic = static_cast<const uint8_t*>(mpp_buffer_get_ptr(buffer));
        const char* want = reference.data() + frame_bytes * index;
        const uint8_t* chroma = pic + size_t(c.hor_stride) * c.ver_stride;
        const char* want_chroma = want + size_t(c.width) * c.height;
        int bad_rows = 0;
        for (int row = 0; row < c.height; ++row)
            bad_rows += std::memcmp(pic + row * size_t(c.hor_stride), want + row * size_t(c.width), c.width) != 0;
        for (int row = 0; row < c.height / 2; ++row)
            bad_rows += std::memcmp(chroma + row * size_t(c.hor_stride), want_chroma + row * size_t(c.width),
                                    c.width) != 0;
        EXPECT_EQ(bad_rows, 0);
        if (c.hor_stride > uint32_t(c.width)) {
            EXPECT_EQ(pic[c.width], 16); // padding is black
        }
        ++index;
    };
    d.drain(check);
    d.run(Units(units.begin() + static_cast<long>(next), units.end()), check);
    ASSERT_TRUE(wait_until([&] {
        d.drain(check);
        return index == 10;
    })) << "pictures: " << index;
}

INSTANTIATE_TEST_SUITE_P(Streams, DecodesLikeFfmpeg,
                         ::testing::Values(DecoderCase{"h264", MPP_VIDEO_CodingAVC, 640, 360, 640, 368},
                                           DecoderCase{"h264", MPP_VIDEO_CodingAVC, 1280, 720, 1280, 720},
                                           DecoderCase{"hevc", MPP_VIDEO_CodingHEVC, 1920, 1080, 1920, 1088},
                                           DecoderCase{"hevc", MPP_VIDEO_CodingHEVC, 854, 480, 864, 480}),
                         [](const auto& info) {
                             return std::string(info.param.codec) + "_" + std::to_string(info.param.width) + "x" +
                                    std::to_string(info.param.height);
                         });

// A stream that changes size mid-way announces the new size before its first
// picture of that size; the pictures follow ffprobe's frame sizes.
TEST_F(DecoderTest, ResolutionChangeIsAnnounced)
{
    for (const char* codec : {"h264", "hevc"}) {
        SCOPED_TRACE(codec);
        std::string small = stream("small", codec, "testsrc2=s=640x360:r=30", 5);
        std::string large = stream("large", codec, "testsrc2=s=1280x720:r=30", 5);
        std::vector<uint8_t> both = read_bytes(small), second = read_bytes(large);
        both.insert(both.end(), second.begin(), second.end());
        std::string joined = dir_.write("joined", std::string(both.begin(), both.end()));
        Units units = probe_access_units(joined);
        auto sizes = probe_frame_sizes(joined);
        ASSERT_EQ(sizes.size(), 10u);

        Decoder d(std::string(codec) == "h264" ? MPP_VIDEO_CodingAVC : MPP_VIDEO_CodingHEVC);
        std::vector<std::string> seen; // "info WxH" and "WxH", in order
        auto record = [&](Frame frame) {
            seen.push_back(std::to_string(mpp_frame_get_width(frame.get())) + "x" +
                           std::to_string(mpp_frame_get_height(frame.get())));
        };
        auto take = [&](Frame frame) {
            if (mpp_frame_get_info_change(frame.get())) {
                seen.push_back("info");
                d.accept(frame);
            } else {
                record(std::move(frame));
            }
        };
        for (const auto& unit : units) {
            ASSERT_TRUE(wait_until([&] {
                while (Frame f = d.poll()) take(std::move(f));
                return d.put(unit) == MPP_OK;
            }));
        }
        ASSERT_TRUE(wait_until([&] {
            while (Frame f = d.poll()) take(std::move(f));
            return seen.size() == 12;
        })) << seen.size();
        std::vector<std::string> want = {"info"};
        for (size_t i = 0; i < sizes.size(); ++i) {
            if (i > 0 && sizes[i] != sizes[i - 1]) want.push_back("info");
            want.push_back(std::to_string(sizes[i].first) + "x" + std::to_string(sizes[i].second));
        }
        EXPECT_EQ(seen, want);
    }
}

// Pictures the caller holds use up the group: decoding stops at the limit,
// then the input fills and is refused; one picture given back lets exactly
// the decoding go on.
TEST_F(DecoderTest, HeldPicturesStopTheDecoder)
{
    std::string file = stream("in", "h264", "testsrc2=s=320x240:r=30", 40);
    Units units = probe_access_units(file);
    ASSERT_EQ(units.size(), 40u);
    Decoder d(MPP_VIDEO_CodingAVC);
    constexpr int kLimit = 6;
    std::vector<Frame> held;
    int taken = 0;
    auto take = [&](Frame f) {
        if (mpp_frame_get_info_change(f.get())) {
            d.accept(f, kLimit);
        } else {
            held.push_back(std::move(f));
            ++taken;
        }
    };
    size_t next = 0;
    bool refused = false;
    while (next < units.size()) {
        while (Frame f = d.poll()) take(std::move(f));
        if (d.put(units[next]) == MPP_OK) {
            ++next;
            continue;
        }
        // Refused: only so once the group is used up.
        if (held.size() == kLimit) {
            refused = true;
            break;
        }
        std::this_thread::yield();
    }
    ASSERT_TRUE(refused) << "the input was never refused";
    EXPECT_EQ(held.size(), size_t(kLimit));
    EXPECT_FALSE(d.poll()) << "a picture beyond the group's limit";

    held.erase(held.begin());
    ASSERT_TRUE(wait_until([&] {
        while (Frame f = d.poll()) take(std::move(f));
        return held.size() == kLimit;
    }));
    EXPECT_FALSE(d.poll()) << "one buffer back should make room for one picture only";
    EXPECT_EQ(taken, kLimit + 1);

    // Given everything back, the rest of the stream decodes.
    held.clear();
    auto count = [&](Frame) { ++taken; };
    d.run(Units(units.begin() + static_cast<long>(next), units.end()), count);
    EXPECT_TRUE(wait_until([&] {
        d.drain(count);
        return taken == 40;
    })) << taken;
}

// Pictures stay valid after their group is cleared and the decoder destroyed;
// their buffers go when they are released.
TEST_F(DecoderTest, PicturesOutliveGroupAndDecoder)
{
    std::string file = stream("in", "h264", "color=c=0x3060c0:s=320x240:r=30", 3);
    Units units = probe_access_units(file);
    std::string reference = ffmpeg_nv12(file);
    auto d = std::make_unique<Decoder>(MPP_VIDEO_CodingAVC);
    std::vector<Frame> held;
    d->run(units, [&](Frame f) { held.push_back(std::move(f)); });
    ASSERT_TRUE(wait_until([&] {
        d->drain([&](Frame f) { held.push_back(std::move(f)); });
        return held.size() == 3;
    }));
    ASSERT_EQ(mpp_buffer_group_clear(d->group()), MPP_OK);
    d.reset(); // destroys the context and puts the group
    EXPECT_GE(mpp_buffer_count_alive(), alive_before_ + 3);
    for (const Frame& f : held) {
        auto* pic = static_cast<const uint8_t*>(mpp_buffer_get_ptr(mpp_frame_get_buffer(f.get())));
        EXPECT_EQ(std::memcmp(pic, reference.data(), 320), 0);
    }
    held.clear();
}

// Damaged input never crashes the decoder: a frame it refuses comes out as a
// frame with error info and no picture; frames after the next key frame are
// whole again. Every packet gives exactly one picture or one error.
TEST_F(DecoderTest, DamagedInputIsFlagged)
{
    for (const char* codec : {"h264", "hevc"}) {
        SCOPED_TRACE(codec);
        std::string file = stream(codec, codec, "testsrc2=s=640x360:r=30", 24, 8);
        Units units = probe_access_units(file);
        ASSERT_EQ(units.size(), 24u);
        int cut = 0;
        for (size_t i = 3; i < units.size(); i += 4) { // a cut-off frame every fourth
            units[i].resize(units[i].size() / 2);
            ++cut;
        }
        Decoder d(std::string(codec) == "h264" ? MPP_VIDEO_CodingAVC : MPP_VIDEO_CodingHEVC);
        int pictures = 0, errors = 0, damaged_pictures = 0;
        auto take = [&](Frame f) {
            if (mpp_frame_get_errinfo(f.get()) || mpp_frame_get_discard(f.get())) {
                ++errors;
                if (mpp_frame_get_buffer(f.get())) ++damaged_pictures;
            } else {
                ++pictures;
            }
        };
        d.run(units, take);
        ASSERT_TRUE(wait_until([&] {
            d.drain(take);
            return pictures + errors == 24;
        })) << pictures << " pictures, " << errors << " errors";
        EXPECT_GE(errors, 1);
        EXPECT_LE(errors, cut);
        if (std::string(codec) == "h264") {
            EXPECT_EQ(errors, cut); // every cut slice is noticed
        }

        // Bytes that are no video at all: nothing comes out, nothing breaks.
        std::vector<uint8_t> garbage(5000);
        for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<uint8_t>(i * 131 + 7);
        for (const auto& junk : {garbage, std::vector<uint8_t>{0, 0, 0, 1}, std::vector<uint8_t>{0, 0, 1}})
            ASSERT_TRUE(wait_until([&] { return d.put(junk) == MPP_OK; }));
        // The stream from its start again decodes whole after the junk.
        pictures = errors = 0;
        d.run(Units(units.begin(), units.begin() + 3), take);
        EXPECT_TRUE(wait_until([&] {
            d.drain(take);
            return pictures >= 3;
        })) << pictures << " pictures, " << errors << " errors";
    }
}

// Parameter sets sent in packets of their own (as a sender of single NAL
// units does) are taken in without a picture and without an error; the
// slices after them decode.
TEST_F(DecoderTest, ParameterSetsAloneMakeNoPictureAndNoError)
{
    for (const char* codec : {"h264", "hevc"}) {
        SCOPED_TRACE(codec);
        const bool h264 = std::string(codec) == "h264";
        Units units = probe_access_units(stream(codec, codec, "testsrc2=s=640x360:r=30", 3));
        ASSERT_EQ(units.size(), 3u);
        // Each NAL unit of the key frame a packet of its own.
        Units packets;
        const std::vector<uint8_t>& key = units[0];
        std::vector<size_t> starts;
        for (size_t i = 0; i + 3 < key.size(); ++i)
            if (key[i] == 0 && key[i + 1] == 0 && key[i + 2] == 1) starts.push_back(i > 0 && key[i - 1] == 0 ? i - 1 : i);
        starts.push_back(key.size());
        int parameter_sets = 0;
        for (size_t n = 0; n + 1 < starts.size(); ++n) {
            Units::value_type nal(key.begin() + long(starts[n]), key.begin() + long(starts[n + 1]));
            const uint8_t header = nal[nal[2] == 1 ? 3 : 4];
            const int type = h264 ? header & 0x1F : (header >> 1) & 0x3F;
            parameter_sets += h264 ? (type == 7 || type == 8) : (type >= 32 && type <= 34);
            packets.push_back(nal);
        }
        ASSERT_EQ(parameter_sets, h264 ? 2 : 3);
        packets.push_back(units[1]);
        packets.push_back(units[2]);
        Decoder d(h264 ? MPP_VIDEO_CodingAVC : MPP_VIDEO_CodingHEVC);
        int pictures = 0, errors = 0;
        auto take = [&](Frame f) { ++(mpp_frame_get_errinfo(f.get()) || !mpp_frame_get_buffer(f.get()) ? errors : pictures); };
        d.run(packets, take);
        ASSERT_TRUE(wait_until([&] {
            d.drain(take);
            return pictures + errors >= 3;
        }));
        EXPECT_EQ(pictures, 3);
        EXPECT_EQ(errors, 0);
    }
}

// Pictures in three slices, each slice put in on its own (as a sender of
// single NAL units sends them): every picture comes out whole and as ffmpeg
// decodes it, not one damaged picture per slice; the last one too, once the
// stream pauses.
TEST_F(DecoderTest, SlicesPutApartMakeWholePictures)
{
    constexpr int kFrames = 12, kWidth = 640, kHeight = 360, kStride = 640;
    const std::string file = dir_.path("sliced.h264");
    ASSERT_TRUE(make_stream(file, "h264", "testsrc2=s=640x360:r=30", kFrames, 6, {"-slices", "3"}));
    const std::string reference = ffmpeg_nv12(file);
    ASSERT_EQ(reference.size(), size_t{kWidth} * kHeight * 3 / 2 * kFrames);
    const std::vector<uint8_t> bytes = read_bytes(file);
    Units packets;
    int slices = 0;
    for (const std::string& nal : nal_units(std::string(bytes.begin(), bytes.end()))) {
        std::vector<uint8_t> packet = {0, 0, 0, 1};
        packet.insert(packet.end(), nal.begin(), nal.end());
        packets.push_back(packet);
        const int type = nal.empty() ? 0 : nal[0] & 0x1F;
        slices += type == 1 || type == 5;
    }
    ASSERT_EQ(slices, 3 * kFrames) << "ffmpeg did not cut the pictures in three";

    Decoder d(MPP_VIDEO_CodingAVC);
    int pictures = 0, errors = 0, bad_rows = 0;
    auto take = [&](Frame f) {
        MppBuffer buffer = mpp_frame_get_buffer(f.get());
        if (mpp_frame_get_errinfo(f.get()) || !buffer || pictures >= kFrames) {
            ++errors;
            return;
        }
        const auto* luma = static_cast<const uint8_t*>(mpp_buffer_get_ptr(buffer));
        const char* want = reference.data() + size_t{kWidth} * kHeight * 3 / 2 * pictures;
        for (int row = 0; row < kHeight; ++row)
            bad_rows += std::memcmp(luma + row * size_t{kStride}, want + row * size_t{kWidth}, kWidth) != 0;
        ++pictures;
    };
    d.run(packets, take);
    ASSERT_TRUE(wait_until([&] {
        d.drain(take);
        return pictures + errors >= kFrames;
    })) << pictures << " pictures, " << errors << " errors";
    EXPECT_EQ(pictures, kFrames);
    EXPECT_EQ(errors, 0);
    EXPECT_EQ(bad_rows, 0);
}

// A picture wider than the board's decoder takes (4096) is refused without
// buffers being made for it; a stream of a size it takes goes on after.
TEST_F(DecoderTest, PicturesTooLargeForTheBoardAreRefused)
{
    std::string wide = stream("wide", "h264", "testsrc2=s=4112x64:r=30", 2);
    std::string fine = stream("fine", "h264", "testsrc2=s=4096x64:r=30", 2);
    Units units = probe_access_units(wide), more = probe_access_units(fine);
    units.insert(units.end(), more.begin(), more.end());
    ASSERT_EQ(units.size(), 4u);
    Decoder d(MPP_VIDEO_CodingAVC);
    std::vector<std::string> seen;
    auto take = [&](Frame f) {
        seen.push_back(std::to_string(mpp_frame_get_width(f.get())) +
                       (mpp_frame_get_errinfo(f.get()) ? " error" : "") +
                       (mpp_frame_get_buffer(f.get()) ? "" : " no buffer"));
    };
    d.run(units, take);
    ASSERT_TRUE(wait_until([&] {
        d.drain(take);
        return seen.size() == 4;
    })) << seen.size();
    // The refused ones carry the size last announced: none yet.
    EXPECT_EQ(seen, (std::vector<std::string>{"0 error no buffer", "0 error no buffer", "4096", "4096"}));
}

// Reset drops what is queued; the stream from its start then decodes again,
// with a fresh announcement of its size.
TEST_F(DecoderTest, ResetStartsOver)
{
    std::string file = stream("in", "hevc", "testsrc2=s=640x360:r=30", 6);
    Units units = probe_access_units(file);
    Decoder d(MPP_VIDEO_CodingHEVC);
    int pictures = 0;
    d.run(Units(units.begin(), units.begin() + 3), [&](Frame) { ++pictures; });
    ASSERT_EQ(d.reset(), MPP_OK);
    EXPECT_FALSE(d.poll());

    ASSERT_EQ(d.put(units[0]), MPP_OK);
    Frame info = d.next();
    ASSERT_TRUE(info);
    EXPECT_TRUE(mpp_frame_get_info_change(info.get()));
    d.accept(info);
    pictures = 0;
    d.run(Units(units.begin() + 1, units.end()), [&](Frame) { ++pictures; });
    EXPECT_TRUE(wait_until([&] {
        d.drain([&](Frame) { ++pictures; });
        return pictures == 6;
    })) << pictures;
}

// One thread puts, another takes, as the program's decode and output threads
// do.
TEST_F(DecoderTest, PutAndGetFromTwoThreads)
{
    std::string file = stream("in", "h264", "testsrc2=s=640x360:r=30", 30);
    Units units = probe_access_units(file);
    Decoder d(MPP_VIDEO_CodingAVC);
    std::atomic<int> pictures{0};
    std::atomic<bool> done{false};
    std::thread taker([&] {
        while (!done) {
            d.drain([&](Frame) { ++pictures; });
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    for (const auto& unit : units)
        ASSERT_TRUE(wait_until([&] { return d.put(unit) == MPP_OK; }));
    EXPECT_TRUE(wait_until([&] { return pictures == 30; })) << pictures;
    done = true;
    taker.join();
}

TEST_F(DecoderTest, PacketOutsideItsDataIsRefused)
{
    uint8_t bytes[16] = {0, 0, 0, 1, 0x67};
    MppPacket packet = nullptr;
    ASSERT_EQ(mpp_packet_init(&packet, bytes, sizeof bytes), MPP_OK);
    mpp_packet_set_pos(packet, bytes + 8);
    mpp_packet_set_length(packet, 8);
    MppCtx ctx = nullptr;
    MppApi* api = nullptr;
    ASSERT_EQ(mpp_create(&ctx, &api), MPP_OK);
    EXPECT_EQ(api->decode_put_packet(ctx, packet), MPP_ERR_INIT); // not initialised
    ASSERT_EQ(mpp_init(ctx, MPP_CTX_DEC, MPP_VIDEO_CodingAVC), MPP_OK);
    EXPECT_EQ(api->decode_put_packet(ctx, packet), MPP_OK);
    mpp_packet_set_length(packet, 9); // one byte past the data
    EXPECT_EQ(api->decode_put_packet(ctx, packet), MPP_ERR_VALUE);
    mpp_packet_deinit(&packet);
    mpp_destroy(ctx);
}

} // namespace
