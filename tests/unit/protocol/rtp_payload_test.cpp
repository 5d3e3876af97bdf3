/*
 * Checks the RTP payload packer and unpacker for H.264 and MPEG4-GENERIC AAC. It first compares
 * their output against sizes and header bytes worked out by hand, then exchanges streams with
 * ffmpeg in both directions. Most tests go through pack and unpack from rtp_peer.h, which feed
 * whole frames to an encoder or decoder and collect every callback as a Packet; a few call the
 * rtp_payload_* functions directly to check return codes. The FfmpegPeer tests need ffmpeg
 * installed and talk to it over UDP on the loopback. rtp_packet_setsize changes a size that later
 * packing uses, so the test that changes it sets it back before it ends.
 */
#include "rtp_peer.h"

namespace {

using namespace rtp_test;

TEST(RtpH264Packer, SingleUnitAndFuABoundary)
{
    // A 1422-byte unit fills the default 1434-byte packet exactly: 12 header bytes plus the unit
    // sent whole as a single-unit payload.
    auto one = pack(98, "H264", {annexb({nal(0x65, 1422)})});
    ASSERT_EQ(1u, one.size());
    EXPECT_EQ(1434u, one[0].bytes.size());
    EXPECT_EQ(1, one[0].marker());
    EXPECT_EQ(nal(0x65, 1422), one[0].payload());

    // One byte more forces FU-A. The unit's own header byte is dropped and rebuilt in the two FU
    // bytes, so its remaining 1422 bytes split as 1420 in the first fragment and 2 in the second.
    auto two = pack(98, "H264", {annexb({nal(0x65, 1423)})});
    ASSERT_EQ(2u, two.size());
    EXPECT_EQ(1434u, two[0].bytes.size()); // 12 + 2 + 1420
    EXPECT_EQ(16u, two[1].bytes.size());   // 12 + 2 + 2
    EXPECT_EQ(bytes({0x7C, 0x85}), two[0].payload().substr(0, 2)); // NRI 3, type 28; S, type 5
    EXPECT_EQ(bytes({0x7C, 0x45}), two[1].payload().substr(0, 2)); // E
    EXPECT_EQ(0, two[0].marker());
    EXPECT_EQ(1, two[1].marker());
    // pack starts sequence numbers at 1000, so the packets of one frame count up from there.
    EXPECT_EQ(1000, two[0].seq());
    EXPECT_EQ(1001, two[1].seq());
    // The low seven bits of the second header byte are the payload type; the top bit is the
    // marker.
    EXPECT_EQ(98, static_cast<uint8_t>(two[0].bytes[1]) & 0x7F);
}

TEST(RtpH264Packer, IdrWithParameterSetsInBothForms)
{
    // The 3000-byte IDR has 2999 bytes after its header, cut as 1420, 1420 and 159: three FU-A
    // packets after the two single-unit parameter sets.
    const std::vector<std::string> units = {nal(0x67, 20), nal(0x68, 6), nal(0x65, 3000)};
    auto from_annexb = pack(98, "h264", {annexb(units)});
    // The same units with four-byte big-endian lengths instead of start codes must give
    // byte-identical packets, and the lowercase name must select the same packer.
    auto from_prefixed = pack(98, "H264", {length_prefixed(units)});
    ASSERT_EQ(5u, from_annexb.size()); // SPS, PPS, three FU-A
    ASSERT_EQ(from_annexb.size(), from_prefixed.size());
    for (size_t i = 0; i < from_annexb.size(); ++i) {
        EXPECT_EQ(from_annexb[i].bytes, from_prefixed[i].bytes) << i;
        // Only the last packet of the frame has the marker set.
        EXPECT_EQ(i + 1 == from_annexb.size() ? 1 : 0, from_annexb[i].marker()) << i;
    }
    EXPECT_EQ(units[0], from_annexb[0].payload());
    // A frame that ends with a parameter set carries no marker.
    auto sps_last = pack(98, "H264", {annexb({nal(0x65, 10), nal(0x67, 10)})});
    ASSERT_EQ(2u, sps_last.size());
    EXPECT_EQ(0, sps_last[0].marker());
    EXPECT_EQ(0, sps_last[1].marker());
    // Trailing zeros are trimmed, a 3-byte start code works, and no start code gives nothing.
    auto trimmed = pack(98, "H264", {bytes({0, 0, 1, 0x41, 1, 2, 0, 0, 0, 0, 1, 0x41, 3})});
    ASSERT_EQ(2u, trimmed.size());
    EXPECT_EQ(bytes({0x41, 1, 2}), trimmed[0].payload());
    EXPECT_TRUE(pack(98, "H264", {std::string(10, '\x55')}).empty());
}

TEST(RtpAacPacker, FragmentsCarryTheWholeSize)
{
    // Each AU advances the timestamp by 1024. A packet holds 1422 payload bytes: a 4-byte
    // AU-header section plus 1418 AU bytes. So 2000 bytes go out as 1418 and 582, and the second
    // packet is 12 + 4 + 582 = 598 bytes.
    auto p = pack(101, "MPEG4-GENERIC", {std::string(2000, 'a')}, 1024);
    ASSERT_EQ(2u, p.size());
    EXPECT_EQ(1434u, p[0].bytes.size());
    EXPECT_EQ(598u, p[1].bytes.size());
    // The section opens with its length in bits (16), then one header: a 13-bit AU size and a
    // 3-bit index of zero. For 2000 its two bytes are 62 and 128, and every fragment repeats the
    // full size rather than its own share.
    const std::string au_header = bytes({0x00, 0x10, 2000 >> 5, (2000 & 0x1F) << 3});
    EXPECT_EQ(au_header, p[0].payload().substr(0, 4));
    EXPECT_EQ(au_header, p[1].payload().substr(0, 4));
    EXPECT_EQ(0, p[0].marker());
    EXPECT_EQ(1, p[1].marker());
    auto single = pack(101, "mpeg4-generic", {std::string(300, 'b')});
    ASSERT_EQ(1u, single.size());
    // 12 RTP header bytes, 4 AU-header bytes and 300 data bytes.
    EXPECT_EQ(316u, single[0].bytes.size());
    EXPECT_EQ(1, single[0].marker());

    // An AU-size field of 13 bits cannot hold more than 8191.
    Sink sink;
    // 8191 is 2^13 - 1, the largest size the field holds. The call with 8192 must fail before
    // anything reaches the sink, and the encoder stays usable for the next input.
    void* e = rtp_payload_encode_create(101, "mpeg4-generic", 0, 1, &kHandler, &sink);
    std::string big(8192, 'c');
    EXPECT_EQ(-22, rtp_payload_encode_input(e, big.data(), 8192, 0));
    EXPECT_TRUE(sink.packets.empty());
    EXPECT_EQ(0, rtp_payload_encode_input(e, big.data(), 8191, 0));
    rtp_payload_encode_destroy(e);
}

TEST(RtpPayload, RegistryAndPacketSize)
{
    rtp_payload_delegate_t a, b;
    // Name lookup ignores case, so both spellings must give the same delegate functions.
    ASSERT_EQ(0, rtp_payload_find(98, "h264", &a));
    ASSERT_EQ(0, rtp_payload_find(98, "H264", &b));
    EXPECT_EQ(a.encoder, b.encoder);
    ASSERT_EQ(0, rtp_payload_find(101, "MPEG4-GENERIC", &a));
    ASSERT_EQ(0, rtp_payload_find(101, "mpeg4-generic", &b));
    EXPECT_EQ(a.decoder, b.decoder);
    // A null, empty or unknown name finds nothing, and encode_create returns null for such a name.
    EXPECT_EQ(-1, rtp_payload_find(96, nullptr, &a));
    EXPECT_EQ(-1, rtp_payload_find(96, "", &a));
    EXPECT_EQ(-1, rtp_payload_find(97, "NOPE", &a));
    EXPECT_EQ(nullptr, rtp_payload_encode_create(96, nullptr, 0, 0, &kHandler, nullptr));

    // The packet size is one shared setting, 1434 bytes by default.
    EXPECT_EQ(1434, rtp_packet_getsize());
    // A request below 564 is raised to 564, and the call returns the size now in effect.
    EXPECT_EQ(564, rtp_packet_setsize(100));
    // With 564-byte packets only 552 payload bytes fit, so a 600-byte unit needs two FU-A
    // fragments.
    auto small = pack(98, "H264", {annexb({nal(0x65, 600)})});
    ASSERT_EQ(2u, small.size());
    EXPECT_EQ(564u, small[0].bytes.size());
    // Restored so that later tests pack with the default size.
    EXPECT_EQ(1434, rtp_packet_setsize(1434));
}

TEST(RtpPayload, CallbackResultStopsTheFrame)
{
    Sink sink;
    // A nonzero callback result stops the frame after its first packet and comes back from
    // encode_input.
    sink.result = 5;
    void* e = rtp_payload_encode_create(98, "H264", 7, 1, &kHandler, &sink);
    std::string frame = annexb({nal(0x65, 5000)});
    EXPECT_EQ(5, rtp_payload_encode_input(e, frame.data(), static_cast<int>(frame.size()), 90));
    EXPECT_EQ(1u, sink.packets.size());
    uint16_t seq = 0;
    uint32_t ts = 0;
    rtp_payload_encode_getinfo(e, &seq, &ts);
    // Started at 7 and advanced once for the one packet that went out; the timestamp is the one
    // given with the frame.
    EXPECT_EQ(8, seq);
    EXPECT_EQ(90u, ts);
    rtp_payload_encode_destroy(e);
}

TEST(RtpUnpackers, RoundTripH264AndAac)
{
    const std::vector<std::string> units = {nal(0x67, 20), nal(0x68, 6), nal(0x65, 3000), nal(0x06, 2)};
    // Two frames at timestamps 0 and 3600. Every unit must come back whole, reassembled from
    // fragments where needed, with its frame's timestamp: h264[2] is the IDR of the first frame
    // and h264[4] the unit of the second.
    auto h264 = unpack(98, "H264", pack(98, "H264", {annexb(units), annexb({nal(0x41, 1500)})}));
    EXPECT_EQ((std::vector<std::string>{units[0], units[1], units[2], units[3], nal(0x41, 1500)}), payloads(h264));
    EXPECT_EQ(0u, h264[2].timestamp);
    EXPECT_EQ(3600u, h264[4].timestamp);

    const std::vector<std::string> aus = {std::string(2000, 'a'), std::string(100, 'b'), std::string(5000, 'c')};
    // The 5000-byte AU spans four packets. The third AU has timestamp 2 × 1024.
    auto aac = unpack(101, "mpeg4-generic", pack(101, "mpeg4-generic", aus, 1024));
    EXPECT_EQ(aus, payloads(aac));
    EXPECT_EQ(2048u, aac[2].timestamp);
}

TEST(RtpUnpackers, H264LossAndAggregation)
{
    auto packets = pack(98, "H264", {annexb({nal(0x65, 3000)}), annexb({nal(0x41, 100)}), annexb({nal(0x41, 200)})});
    // Packets 0 to 2 are the FU-A fragments of the 3000-byte IDR; packets 3 and 4 are the two
    // single units.
    ASSERT_EQ(5u, packets.size());
    // The middle fragment is lost: that unit is dropped, the next carries the flag.
    std::vector<Packet> lossy = {packets[0], packets[2], packets[3], packets[4]};
    auto frames = unpack(98, "H264", lossy);
    ASSERT_EQ(2u, frames.size());
    EXPECT_EQ(nal(0x41, 100), frames[0].bytes);
    EXPECT_EQ(RTP_PAYLOAD_FLAG_PACKET_LOST, frames[0].flags);
    EXPECT_EQ(0, frames[1].flags);

    // STAP-A with two units; a unit size of 1 is malformed.
    std::string stap = bytes({0x80, 98, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0x78, 0, 3, 0x67, 1, 2, 0, 2, 0x68, 9});
    Sink sink;
    void* d = rtp_payload_decode_create(98, "H264", &kHandler, &sink);
    EXPECT_EQ(0, rtp_payload_decode_input(d, stap.data(), static_cast<int>(stap.size())));
    std::string bad = stap;
    // Sequence 2 follows the good packet, and the first unit's size becomes 1.
    bad[3] = 2;
    bad[14] = 1;
    EXPECT_EQ(-22, rtp_payload_decode_input(d, bad.data(), static_cast<int>(bad.size())));
    // A single byte is shorter than the fixed RTP header.
    EXPECT_EQ(-22, rtp_payload_decode_input(d, "\x80", 1));
    rtp_payload_decode_destroy(d);
    // Only the good packet's two units reached the sink.
    EXPECT_EQ((std::vector<std::string>{bytes({0x67, 1, 2}), bytes({0x68, 9})}), payloads(sink.packets));
}

TEST_F(FfmpegPeer, FfmpegReadsOurH264)
{
    // One second at 25 frames per second, each access unit opening with a 4-byte start code and a
    // 2-byte delimiter unit, the 6 bytes the insert below skips.
    std::vector<std::string> frames = access_units(h264_stream());
    ASSERT_EQ(25u, frames.size());
    // Filler units of 1422 and 1423 bytes after the delimiter of frames 1
    // and 2: the largest that fits one packet, and the smallest cut in two.
    for (size_t i : {1u, 2u}) {
        // A type 12 filler unit: header byte 0x0C, 0xFF fill, and 0x80 as the closing stop bit.
        std::string filler = bytes({0x0C}) + std::string(i == 1 ? 1420 : 1421, '\xFF') + bytes({0x80});
        frames[i].insert(6, bytes({0, 0, 0, 1}) + filler);
    }
    // ffmpeg writes a frame when the next one begins: one more is sent.
    std::string out = through_ffmpeg("video PORT RTP/AVP 98\r\na=rtpmap:98 H264/90000\r\na=fmtp:98 packetization-mode=1\r\n",
                                     98, "H264", frames, 3600, "v", 24, "h264");
    // ffmpeg copies 24 frames, so the expected units come only from the first 24, delimiters
    // included.
    std::vector<std::string> expected;
    for (size_t i = 0; i < 24; ++i)
        for (const std::string& u : nal_units(frames[i])) expected.push_back(u);
    std::vector<std::string> got = nal_units(out);
    ASSERT_EQ(expected.size(), got.size());
    EXPECT_TRUE(expected == got);
    // Some units were larger than a packet: the FU-A path was taken.
    size_t largest = 0;
    for (const std::string& u : expected) largest = std::max(largest, u.size());
    EXPECT_GT(largest, 1422u);
}

TEST_F(FfmpegPeer, FfmpegReadsOurAac)
{
    unsigned config = 0;
    // config gets the AudioSpecificConfig, which goes into the fmtp line as four hex digits.
    std::vector<std::string> frames = adts_frames(adts_stream(), &config);
    ASSERT_GT(frames.size(), 40u);
    char fmtp[160];
    snprintf(fmtp, sizeof(fmtp),
             "a=fmtp:101 streamtype=5;profile-level-id=15;mode=AAC-hbr;config=%04X;sizelength=13;indexlength=3;"
             "indexdeltalength=3\r\n",
             config);
    // ffmpeg writes ADTS, which is split again so that raw frames are compared one by one.
    std::string out = through_ffmpeg("audio PORT RTP/AVP 101\r\na=rtpmap:101 MPEG4-GENERIC/44100/1\r\n" + std::string(fmtp),
                                     101, "MPEG4-GENERIC", frames, 1024, "a", static_cast<int>(frames.size()), "adts");
    unsigned ignored = 0;
    std::vector<std::string> got = adts_frames(out, &ignored);
    ASSERT_EQ(frames.size(), got.size());
    EXPECT_TRUE(frames == got);
}

TEST_F(FfmpegPeer, OurUnpackerReadsFfmpegH264)
{
    std::string stream = h264_stream();
    std::string file = dir.write("send.h264", stream);
    std::vector<int> first_bytes;
    // first_bytes collects the byte after each 12-byte RTP header, which holds the NAL or
    // aggregation type of that packet.
    auto frames = from_ffmpeg(file, {"-c", "copy"}, 98, "H264", &first_bytes);
    std::vector<std::string> expected;
    for (const std::string& u : nal_units(stream))
        if ((u[0] & 0x1F) != 9) expected.push_back(u); // ffmpeg does not send delimiters
    // Each unpacked frame is one NAL unit, and delimiters are left out on both sides.
    std::vector<std::string> got;
    for (const Packet& f : frames) {
        if ((f.bytes[0] & 0x1F) != 9) got.push_back(f.bytes);
    }
    ASSERT_EQ(expected.size(), got.size());
    EXPECT_TRUE(expected == got);
    int staps = 0, fus = 0;
    for (int b : first_bytes) {
        // In the low five bits, type 24 is STAP-A and type 28 is FU-A.
        staps += (b & 0x1F) == 24;
        fus += (b & 0x1F) == 28;
    }
    EXPECT_GT(staps, 0); // ffmpeg aggregates the parameter sets
    EXPECT_GT(fus, 0);
    // No loss may be flagged on the loopback.
    for (const Packet& f : frames) EXPECT_EQ(0, f.flags);
}

TEST_F(FfmpegPeer, OurUnpackerReadsFfmpegAac)
{
    // The RTP muxer wants the set-up in the container: an MP4 file, whose
    // frames ffmpeg also copies into ADTS to give the expected ones.
    make("send.m4a", {"-f", "lavfi", "-i", "sine=r=44100:f=440", "-t", "1", "-c:a", "aac"});
    std::string file = dir.path("send.m4a");
    unsigned config = 0;
    // The expected frames come raw from an ADTS copy of the same MP4 file; their config is not
    // used.
    std::vector<std::string> expected = adts_frames(make("copy.aac", {"-i", file, "-c", "copy", "-f", "adts"}), &config);
    auto frames = from_ffmpeg(file, {"-c", "copy"}, 101, "mpeg4-generic", nullptr);
    // ffmpeg puts several frames in a packet and does not send its last,
    // partly filled one: what came is the start of the file's frames.
    ASSERT_GE(frames.size() + 12, expected.size());
    ASSERT_LE(frames.size(), expected.size());
    // Only the frames received are compared, counted from the start.
    expected.resize(frames.size());
    EXPECT_TRUE(expected == payloads(frames));
}

} // namespace
