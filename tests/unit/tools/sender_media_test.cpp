// What the test sender sends: the access units it cuts from a stream are
// ffprobe's, and its datagrams are laid out as the box's senders lay them.

#include "sender_media.h"

#include <gtest/gtest.h>

#include "common/media_tools.h"
#include "common/temp_dir.h"

using namespace sender_media;

namespace {

// An access unit without its leading start code and trailing zero bytes
// (where a parser puts the zeros of a four-byte start code is its own choice).
std::string core(const std::string& unit)
{
    size_t begin = unit.find('\1');
    size_t end = unit.find_last_not_of('\0');
    if (begin == std::string::npos || end == std::string::npos || end <= begin) return "";
    return unit.substr(begin + 1, end - begin);
}

} // namespace

TEST(SenderMedia, AccessUnitsAreFfprobes)
{
    if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
    TempDir dir;
    for (const char* codec : {"h264", "hevc"}) {
        SCOPED_TRACE(codec);
        std::string file = dir.path(std::string("s.") + codec);
        ASSERT_TRUE(make_stream(file, codec, "testsrc2=s=640x360:r=30", 12, 5));
        std::vector<uint8_t> bytes = read_bytes(file);
        std::vector<std::string> units = split_access_units(std::string(bytes.begin(), bytes.end()),
                                                            codec[1] == '2' ? VideoCodec::kH264 : VideoCodec::kH265);
        auto expected = probe_access_units(file);
        ASSERT_EQ(units.size(), expected.size());
        for (size_t i = 0; i < units.size(); ++i) {
            EXPECT_TRUE(core(units[i]) == core(std::string(expected[i].begin(), expected[i].end())))
                << "unit " << i << ": " << units[i].size() << " bytes against " << expected[i].size();
            EXPECT_EQ(units[i].compare(0, 3, std::string("\0\0\1", 3)) == 0 ||
                          units[i].compare(0, 4, std::string("\0\0\0\1", 4)) == 0,
                      true);
        }
    }
}

TEST(SenderMedia, SmallFrameGoesInOneDatagramLargeOneAsFragments)
{
    RtpStream stream;
    stream.sequence = 0xFFFF;
    const std::string small = std::string("\0\0\0\1\x41", 5) + "tiny";
    std::vector<std::string> one = rtp_video_datagrams(small, 0x01020304, stream);
    ASSERT_EQ(one.size(), 1u);
    // Version 2, marker and type 96, sequence, timestamp, SSRC; the frame
    // without its start code.
    EXPECT_EQ(one[0].substr(0, 8), std::string("\x80\xE0\xFF\xFF\x01\x02\x03\x04", 8));
    EXPECT_EQ(one[0].substr(12), "\x41tiny");

    std::string unit = "\x65";
    for (int i = 0; i < 3000; ++i) unit.push_back(static_cast<char>(i % 251));
    std::vector<std::string> parts = rtp_video_datagrams(std::string("\0\0\1", 3) + unit, 7, stream, 1000);
    ASSERT_EQ(parts.size(), 4u); // 998 bytes a piece
    std::string joined;
    for (size_t i = 0; i < parts.size(); ++i) {
        const std::string& d = parts[i];
        ASSERT_LE(d.size(), 12u + 1000u);
        EXPECT_EQ(uint8_t(d[1]), i + 1 == parts.size() ? 0xE0 : 0x60) << i; // marker on the last only
        EXPECT_EQ((uint8_t(d[2]) << 8) | uint8_t(d[3]), int(i)); // sequence goes on, wrapped
        EXPECT_EQ(uint8_t(d[12]), 0x7C); // fragment indicator, type 28
        EXPECT_EQ(uint8_t(d[13]), i == 0 ? 0x80 : i + 1 == parts.size() ? 0x40 : 0x00) << i;
        joined += d.substr(14);
    }
    EXPECT_EQ(joined, unit); // the first piece begins with the NAL header
}

TEST(SenderMedia, AudioAndFecDatagrams)
{
    RtpStream stream;
    stream.payload_type = 97;
    std::string pcm(1920, '\x11');
    std::string d = rtp_audio_datagram(pcm, 480, stream);
    ASSERT_EQ(d.size(), 12u + 1920u);
    EXPECT_EQ(uint8_t(d[1]), 97);
    EXPECT_EQ(d.substr(12), pcm);

    FecEncoder encoder(kFecKindVideo, 500);
    std::vector<std::string> slices = fec_datagrams(encoder, std::string(1200, 'v'));
    ASSERT_EQ(slices.size(), 4u); // three data slices and the parity slice
    for (const std::string& s : slices) {
        FecSliceHeader h;
        ASSERT_EQ(fec_read_header(reinterpret_cast<const uint8_t*>(s.data()), s.size(), h), 0);
        EXPECT_EQ(h.kind, kFecKindVideo);
        EXPECT_EQ(h.length, 1200u);
    }
}
