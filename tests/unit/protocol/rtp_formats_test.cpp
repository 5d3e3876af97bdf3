// The payload formats beyond H.264 and mpeg4-generic: round trips through
// our packer and unpacker, and ffmpeg as the packer for what it can send.
#include "protocol/mpeg_ts.h"

#include "rtp_peer.h"

namespace {

using namespace rtp_test;

std::vector<std::string> round_trip(int pt, const char* name, const std::vector<std::string>& frames,
                                    std::vector<Packet>* sent = nullptr)
{
    std::vector<Packet> packets = pack(pt, name, frames);
    for (const Packet& p : packets) EXPECT_LE(p.bytes.size(), 1434u);
    if (sent) *sent = packets;
    return payloads(unpack(pt, name, packets));
}

std::string pattern(size_t size, int seed)
{
    std::string s(size, '\0');
    for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 7 + seed) % 251 + 2); // no start codes
    return s;
}

std::string unit2(int b0, int b1, size_t size, int seed)
{
    return bytes({b0, b1}) + pattern(size - 2, seed);
}

TEST(RtpFormats, H265AndH266RoundTrip)
{
    // H.265 headers: VPS 32, SPS 33, PPS 34, IDR_W_RADL 19.
    const std::vector<std::string> h265 = {unit2(0x40, 0x01, 24, 1), unit2(0x42, 0x01, 40, 2), unit2(0x44, 0x01, 9, 3),
                                           unit2(0x26, 0x01, 3000, 4)};
    std::vector<Packet> sent;
    EXPECT_EQ(h265, round_trip(96, "H265", {annexb(h265)}, &sent));
    ASSERT_EQ(6u, sent.size()); // three parameter sets, three fragments
    EXPECT_EQ(bytes({49 << 1, 0x01, 0x80 | 19}), sent[3].payload().substr(0, 3));
    EXPECT_EQ(bytes({49 << 1, 0x01, 0x40 | 19}), sent[5].payload().substr(0, 3));
    EXPECT_EQ(1, sent[5].marker());
    EXPECT_EQ(0, sent[2].marker());
    EXPECT_EQ(h265, round_trip(96, "hevc", {length_prefixed(h265)}));

    // H.266 headers carry the type in the second byte: VPS 14, SPS 15, IDR_N_LP 8.
    const std::vector<std::string> h266 = {unit2(0x00, 14 << 3 | 1, 20, 5), unit2(0x00, 15 << 3 | 1, 30, 6),
                                           unit2(0x00, 8 << 3 | 1, 2000, 7)};
    EXPECT_EQ(h266, round_trip(96, "H266", {annexb(h266)}, &sent));
    ASSERT_EQ(4u, sent.size());
    EXPECT_EQ(bytes({0x00, 29 << 3 | 1, 0x80 | 8}), sent[2].payload().substr(0, 3));
    EXPECT_EQ(bytes({0x00, 29 << 3 | 1, 0x40 | 0x20 | 8}), sent[3].payload().substr(0, 3));
}

TEST(RtpFormats, FrameFormatsRoundTrip)
{
    const std::vector<std::string> frames = {pattern(3000, 1), pattern(100, 2), pattern(1422, 3), pattern(1, 4)};
    for (const char* name : {"MP4V-ES", "MP4A-LATM", "VP8", "VP9"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(frames, round_trip(97, name, frames));
    }
    // A LATM frame whose length needs more than 400 bytes is refused.
    Sink sink;
    void* e = rtp_payload_encode_create(97, "MP4A-LATM", 0, 1, &kHandler, &sink);
    std::string big(400 * 255, 'x');
    EXPECT_EQ(-7, rtp_payload_encode_input(e, big.data(), static_cast<int>(big.size()), 0));
    rtp_payload_encode_destroy(e);
}

TEST(RtpFormats, StreamFormatsDeliverPerTimestamp)
{
    // Audio of RFC 2250 and transport streams carry no marker: a frame ends
    // when the next timestamp comes.
    std::string ts;
    for (int i = 0; i < 20; ++i) ts += "\x47" + pattern(187, i);
    std::vector<Packet> sent;
    auto out = round_trip(33, nullptr, {ts, ts.substr(0, 188)}, &sent);
    ASSERT_EQ(1u, out.size());
    EXPECT_EQ(ts, out[0]);
    EXPECT_EQ(12u + 7 * 188, sent[0].bytes.size()); // whole transport packets only
    for (const Packet& p : sent) EXPECT_EQ(0, p.marker());

    std::string audio = pattern(3000, 9);
    out = round_trip(14, nullptr, {audio, audio}, &sent);
    ASSERT_EQ(1u, out.size());
    EXPECT_EQ(audio, out[0]);
    EXPECT_EQ(bytes({0, 0, 1418 >> 8, 1418 & 0xFF}), sent[1].payload().substr(0, 4)); // offset of the fragment

    // Generic: each payload at once.
    out = round_trip(0, nullptr, {pattern(160, 1), pattern(160, 2)});
    EXPECT_EQ((std::vector<std::string>{pattern(160, 1), pattern(160, 2)}), out);
    rtp_payload_delegate_t delegate;
    EXPECT_EQ(-1, rtp_payload_find(97, "G729-X", &delegate));
    EXPECT_EQ(0, rtp_payload_find(97, "g726-32", &delegate));
    EXPECT_EQ(rtp_common_decode(), delegate.decoder);
}

// An MPEG-2 picture: sequence header, picture header, slices.
std::string mpeg2_picture()
{
    std::string s = bytes({0, 0, 1, 0xB3}) + pattern(8, 1);
    s += bytes({0, 0, 1, 0x00, 0x00, 0x50, 0xFF, 0xF8, 0x80}); // TR 1, type P, forward code
    for (int slice = 1; slice <= 4; ++slice) s += bytes({0, 0, 1, slice}) + pattern(slice == 2 ? 3000 : 500, slice);
    return s;
}

TEST(RtpFormats, MpegVideoCutAtSlices)
{
    std::vector<Packet> sent;
    std::string picture = mpeg2_picture();
    auto out = round_trip(32, nullptr, {picture}, &sent);
    ASSERT_EQ(1u, out.size());
    EXPECT_EQ(picture, out[0]);
    ASSERT_GE(sent.size(), 4u);
    // Packets begin at start codes unless they continue a slice too large for one.
    size_t at = 0;
    for (const Packet& p : sent) {
        std::string payload = p.payload();
        bool begins = payload.compare(4, 3, std::string("\0\0\1", 3)) == 0;
        EXPECT_EQ(begins, (payload[2] & 0x10) != 0) << at; // B
        EXPECT_EQ(2, payload[2] & 0x07);                    // P picture
        at += payload.size() - 4;
    }
    EXPECT_EQ(0x20, sent[0].payload()[2] & 0x20); // S: the sequence header is in the first
    EXPECT_EQ(1, sent.back().marker());
}

// AV1: a temporal unit from libaom round-trips without its temporal delimiter.
TEST(RtpFormats, Av1RoundTrip)
{
    // OBUs with size fields: temporal delimiter, sequence header, frame.
    std::string td = bytes({0x12, 0x00});
    std::string seq = bytes({0x0A, 10}) + pattern(10, 1);
    std::string frame = bytes({0x32, 0xB8, 0x17}) + pattern(3000, 2); // 3000 as LEB128
    std::vector<Packet> sent;
    auto out = round_trip(96, "AV1", {td + seq + frame}, &sent);
    ASSERT_EQ(1u, out.size());
    EXPECT_EQ(seq + frame, out[0]);
    ASSERT_EQ(3u, sent.size());
    EXPECT_EQ(0x08, sent[0].payload()[0] & 0x08); // N: begins a coded video sequence
    EXPECT_EQ(0x40, sent[0].payload()[0] & 0x40); // Y: the frame continues
    EXPECT_EQ(0x80, sent[1].payload()[0] & 0x80); // Z: continuation
    EXPECT_EQ(1, sent[2].marker());
}

// ---- ffmpeg as the packer -----------------------------------------------------

// Frames of an IVF file (VP8, VP9).
std::vector<std::string> ivf_frames(const std::string& s)
{
    std::vector<std::string> out;
    for (size_t at = 32; at + 12 <= s.size();) {
        size_t size = static_cast<uint8_t>(s[at]) | (static_cast<uint8_t>(s[at + 1]) << 8) |
                      (static_cast<uint8_t>(s[at + 2]) << 16) | (static_cast<size_t>(static_cast<uint8_t>(s[at + 3])) << 24);
        if (at + 12 + size > s.size()) break;
        out.push_back(s.substr(at + 12, size));
        at += 12 + size;
    }
    return out;
}

std::string joined(const std::vector<Packet>& frames)
{
    std::string s;
    for (const Packet& f : frames) s += f.bytes;
    return s;
}

const std::vector<std::string> kPicture = {"-f", "lavfi", "-i", "testsrc2=s=320x240:r=25", "-t", "1"};
const std::vector<std::string> kTone = {"-f", "lavfi", "-i", "sine=r=48000:f=440", "-t", "1"};

std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The formats against ffmpeg (a suite of its own beside the payloads').
class FfmpegFormats : public FfmpegPeer {};

TEST_F(FfmpegFormats, OurUnpackerReadsFfmpegH265)
{
    std::string stream = make("in.hevc", with(kPicture, {"-c:v", "libx265", "-preset", "ultrafast", "-x265-params",
                                                         "log-level=none:keyint=10", "-f", "hevc"}));
    std::vector<int> first_bytes;
    auto frames = from_ffmpeg(dir.write("send.hevc", stream), {"-c", "copy"}, 96, "H265", &first_bytes);
    std::vector<std::string> expected;
    for (const std::string& u : nal_units(stream))
        if (((u[0] >> 1) & 0x3F) != 35) expected.push_back(u); // no delimiters are sent
    ASSERT_EQ(expected.size(), frames.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        // Zero bytes at a unit's end cannot be told apart from a start code's in
        // the file: compared without them.
        std::string unit = frames[i].bytes;
        while (!unit.empty() && unit.back() == 0) unit.pop_back();
        EXPECT_TRUE(expected[i] == unit) << i << ": " << expected[i].size() << " " << unit.size();
    }
    int aggregated = 0, fragmented = 0;
    for (int b : first_bytes) {
        aggregated += ((b >> 1) & 0x3F) == 48;
        fragmented += ((b >> 1) & 0x3F) == 49;
    }
    EXPECT_GT(aggregated, 0);
    EXPECT_GT(fragmented, 0);
}

TEST_F(FfmpegFormats, OurUnpackerReadsFfmpegLatm)
{
    make("send.m4a", with(kTone, {"-c:a", "aac"}));
    std::string file = dir.path("send.m4a");
    unsigned config = 0;
    std::vector<std::string> expected = adts_frames(make("copy.aac", {"-i", file, "-c", "copy", "-f", "adts"}), &config);
    auto frames = from_ffmpeg(file, {"-c", "copy", "-rtpflags", "latm"}, 96, "MP4A-LATM", nullptr);
    ASSERT_GE(frames.size() + 12, expected.size());
    ASSERT_LE(frames.size(), expected.size());
    expected.resize(frames.size());
    EXPECT_TRUE(expected == payloads(frames));
}

TEST_F(FfmpegFormats, OurUnpackerReadsFfmpegVp8AndVp9)
{
    for (const char* codec : {"libvpx", "libvpx-vp9"}) {
        SCOPED_TRACE(codec);
        std::string ivf = make("in.ivf", with(kPicture, {"-c:v", codec, "-deadline", "realtime", "-cpu-used", "8",
                                                         "-b:v", "2M", "-g", "10", "-f", "ivf"}));
        std::vector<std::string> expected = ivf_frames(ivf);
        ASSERT_EQ(25u, expected.size());
        bool vp9 = std::string(codec) == "libvpx-vp9";
        std::vector<std::string> args = {"-c", "copy"};
        if (vp9) args.insert(args.end(), {"-strict", "experimental"});
        auto frames = from_ffmpeg(dir.path("in.ivf"), args, 96, vp9 ? "VP9" : "VP8", nullptr);
        ASSERT_EQ(expected.size(), frames.size());
        EXPECT_TRUE(expected == payloads(frames));
        EXPECT_EQ(90000u / 25, frames[1].timestamp - frames[0].timestamp);
    }
}

TEST_F(FfmpegFormats, OurUnpackerReadsFfmpegMpegVideoAndAudio)
{
    // MPEG-2 video: the frames joined are the elementary stream.
    make("in.m2v", with(kPicture, {"-c:v", "mpeg2video", "-g", "10", "-f", "mpeg2video"}));
    std::string es = TempDir::read_file(dir.path("in.m2v"));
    auto video = from_ffmpeg(dir.path("in.m2v"), {"-c", "copy"}, 32, nullptr, nullptr);
    EXPECT_EQ(25u, video.size());
    EXPECT_TRUE(es == joined(video)) << es.size() << " " << joined(video).size();

    // MP2 audio: a frame is delivered when the next begins, so all but the last.
    make("in.mp2", with(kTone, {"-c:a", "mp2", "-f", "mp2"}));
    std::string mp2 = TempDir::read_file(dir.path("in.mp2"));
    auto audio = from_ffmpeg(dir.path("in.mp2"), {"-c", "copy"}, 14, nullptr, nullptr);
    ASSERT_GT(audio.size(), 30u);
    std::string got = joined(audio);
    EXPECT_TRUE(mp2.compare(0, got.size(), got) == 0);
    EXPECT_LT(mp2.size() - got.size(), 4 * 1152u); // a few frames of 1152 bytes
}

TEST_F(FfmpegFormats, OurUnpackerReadsFfmpegMpeg4Opus)
{
    make("in.m4v", with(kPicture, {"-c:v", "mpeg4", "-g", "10", "-f", "m4v"}));
    std::string m4v = TempDir::read_file(dir.path("in.m4v"));
    auto video = from_ffmpeg(dir.path("in.m4v"), {"-c", "copy"}, 96, "MP4V-ES", nullptr);
    EXPECT_EQ(25u, video.size());
    EXPECT_TRUE(m4v == joined(video)) << m4v.size() << " " << joined(video).size();

    // Opus: one packet each, of the sizes ffprobe lists for the file sent.
    make("in.opus", with(kTone, {"-c:a", "libopus", "-f", "opus"}));
    ProgramRun probe =
        run_program({"ffprobe", "-v", "error", "-show_entries", "packet=size", "-of", "csv=p=0", dir.path("in.opus")});
    std::vector<size_t> sizes;
    std::istringstream lines(probe.out);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty() && isdigit(static_cast<unsigned char>(line[0]))) sizes.push_back(std::stoul(line));
    auto opus = from_ffmpeg(dir.path("in.opus"), {"-c", "copy"}, 96, "opus", nullptr);
    ASSERT_GE(opus.size(), 49u);
    ASSERT_LE(opus.size(), sizes.size());
    for (size_t i = 0; i < opus.size(); ++i) EXPECT_EQ(sizes[i], opus[i].bytes.size()) << i;
}

TEST_F(FfmpegFormats, OurUnpackerReadsFfmpegTransportStream)
{
    make("in.ts", with(with(kPicture, kTone), {"-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac", "-f", "mpegts"}));
    auto chunks = from_ffmpeg(dir.path("in.ts"), {"-c", "copy", "-f", "rtp_mpegts"}, 33, nullptr, nullptr);
    // Gathered per timestamp: whole transport packets, in which our demuxer
    // finds the video frames ffprobe finds in the file sent.
    std::string ts = joined(chunks);
    ASSERT_EQ(0u, ts.size() % 188);
    int video = 0;
    ts_demuxer_t* demuxer = ts_demuxer_create(
        [](void* param, int, int, int codecid, int, int64_t, int64_t, const void*, size_t) {
            if (codecid == PSI_STREAM_H264) ++*static_cast<int*>(param);
            return 0;
        },
        &video);
    for (size_t at = 0; at < ts.size(); at += 188) {
        EXPECT_EQ(0x47, static_cast<uint8_t>(ts[at]));
        ts_demuxer_input(demuxer, ts.data() + at, 188);
    }
    ts_demuxer_flush(demuxer);
    ts_demuxer_destroy(demuxer);
    ProgramRun probe = run_program({"ffprobe", "-v", "error", "-select_streams", "v", "-show_entries", "packet=size",
                                    "-of", "csv=p=0", dir.path("in.ts")});
    int expected = 0;
    std::istringstream lines(probe.out);
    for (std::string line; std::getline(lines, line);) expected += !line.empty() && isdigit(static_cast<unsigned char>(line[0]));
    EXPECT_EQ(25, expected);
    // ffmpeg keeps the tail of its last RTP packet: the last frames may be missing.
    EXPECT_GT(video, expected - 4);
    EXPECT_LE(video, expected);
}

} // namespace
