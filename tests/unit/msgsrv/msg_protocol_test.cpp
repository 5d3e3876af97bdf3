// Capability negotiation, the connection-code comparison and the box's
// frames, against the values of the protocol's tables.
#include "msgsrv/msg_protocol.h"

#include <gtest/gtest.h>

#include <string>

#include "msgsrv/msg_server.h"
#include "sender_frames.h"

namespace {

std::string frame_hex(const uint8_t* frame, size_t len)
{
    return sender::to_hex(std::string(reinterpret_cast<const char*>(frame), len));
}

// Each case pairs the box's offer with the sender's and gives the pick: H.265 comes out as 2 and
// H.264 as 1, and the class is one bit. With a local 3/5 against a remote 3/2 no class bit is
// shared (5 & 2 is 0), so the class falls back to 1 while the codec stays H.265.
TEST(MsgProtocol, VideoNegotiationPicksOneCodecAndOneClass)
{
    struct Case {
        uint8_t local_protocol, local_dimension, remote_protocol, remote_dimension;
        uint8_t protocol, dimension;
    };
    const Case cases[] = {
        {3, 7, 3, 3, 2, 2}, // H.265 without the largest class
        {3, 7, 1, 7, 1, 2}, // H.264 never gets class 4
        {3, 7, 2, 4, 2, 4},
        {3, 7, 3, 1, 2, 1},
        {3, 7, 2, 0, 2, 1},
        {3, 7, 0, 0, 1, 1}, // nothing offered: H.264, class 1
        {3, 3, 3, 7, 1, 2}, // a local side without class 4 never picks H.265
        {1, 7, 2, 7, 1, 2}, // nor one without H.265
        {3, 5, 3, 2, 2, 1},
    };
    for (const Case& c : cases) {
        VidCapbilityCfg_tag local = {c.local_protocol, c.local_dimension, {0, 0}};
        VidCapbilityCfg_tag remote = {c.remote_protocol, c.remote_dimension, {0, 0}};
        VidCapbilityCfg_tag got = VidCapNegotiate(local, remote);
        EXPECT_EQ(got.protocol, c.protocol) << int(c.remote_protocol) << "/" << int(c.remote_dimension);
        EXPECT_EQ(got.dimension, c.dimension) << int(c.remote_protocol) << "/" << int(c.remote_dimension);
        // The pick's reserved bytes come out zero.
        EXPECT_EQ(got.reserved[0] | got.reserved[1], 0);
    }
    // FEC keeps the common bits, cut to the low two: 3 & 0xFE gives 2, and 0xFF with 0xFF gives 3.
    EXPECT_EQ(FecCapNegotiate(3, 1), 1);
    EXPECT_EQ(FecCapNegotiate(3, 0xFE), 2);
    EXPECT_EQ(FecCapNegotiate(0xFF, 0xFF), 3);
}

TEST(MsgProtocol, BoxCapabilityIsEverything)
{
    EXPECT_EQ(g_stCapability.fec, 3);
    EXPECT_EQ(g_stCapability.video.protocol, 3);
    EXPECT_EQ(g_stCapability.video.dimension, 7);
}

// The box code's length decides how many typed bytes are compared: "4821" matches the first four
// of "482199". An empty box code never matches, and a code longer than the six typed bytes cannot
// match.
TEST(MsgProtocol, ConnectionCodeComparesTheBoxCodeLength)
{
    const char typed[6] = {'4', '8', '2', '1', '9', '9'};
    EXPECT_TRUE(connection_code_matches("4821", 16, typed));
    EXPECT_TRUE(connection_code_matches("482199", 16, typed));
    EXPECT_FALSE(connection_code_matches("4822", 16, typed));
    EXPECT_FALSE(connection_code_matches("", 16, typed));
    EXPECT_FALSE(connection_code_matches("4821990", 16, typed)); // longer than a sender can type
    const char unterminated[4] = {'4', '8', '2', '1'};
    // With no terminator, the comparison stops at the box field's size, here 4.
    EXPECT_TRUE(connection_code_matches(unterminated, sizeof unterminated, typed));
}

TEST(MsgProtocol, BoxFramesByteForByte)
{
    // One zeroed buffer is reused by every encoding below; each check reads only the bytes its
    // encoder returned.
    uint8_t frame[32] = {};
    for (uint8_t type : {0x13, 0x14, 0x15, 0x16, 0x18, 0x19, 0x55, 0x66}) {
        MsgServer::EncodeMsg(frame, type);
        // Each known type is a 5-byte frame: a big-endian length of 1, then the type.
        EXPECT_EQ(frame_hex(frame, 5), "00000001" + frame_hex(&type, 1));
    }
    // Another type gets only its type byte.
    uint8_t other[8] = {0xAA, 0xAA, 0xAA, 0xAA, 0, 0xAA, 0xAA, 0xAA};
    // The type lands at offset 4, and the bytes around it keep their 0xAA.
    MsgServer::EncodeMsg(other, 0x99);
    EXPECT_EQ(frame_hex(other, 8), "aaaaaaaa99aaaaaa");
    MsgServer::EncodeMsg(nullptr, 0x66); // does nothing

    // Length 13 with FEC (the trailing 0xfe) and 12 without, then 0x99 and the port big-endian:
    // 40003 is 9c43.
    EXPECT_EQ(frame_hex(frame, encode_greeting_reply(frame, 40003, true)), "0000000d9900000000009c430000000cfe");
    EXPECT_EQ(frame_hex(frame, encode_greeting_reply(frame, 40000, false)), "0000000c9900000000009c400000000c");
    CapabilityCfg_tag cap = {1, {0, 0, 0}, {2, 2, {0, 0}}, {0, 0, 0, 0}};
    // After 0x98 come three zero bytes, then the 12 bytes of the struct as they lie in memory, so
    // the length reads 16.
    EXPECT_EQ(frame_hex(frame, encode_capability_reply(frame, cap)), "00000010980000000100000002020000" "00000000");
    // Encoder resets of the three classes.
    EXPECT_EQ(frame_hex(frame, encode_encoder_reset(frame, 5, 4096)),
              "0000001520" "05000000" "1e000000" "3c000000" "38000000" "00100000");
    EXPECT_EQ(frame_hex(frame, encode_encoder_reset(frame, 4, 6144)),
              "0000001520" "04000000" "1e000000" "3c000000" "38000000" "00180000");
    EXPECT_EQ(frame_hex(frame, encode_encoder_reset(frame, 6, 2048)),
              "0000001520" "06000000" "1e000000" "3c000000" "38000000" "00080000");
}

TEST(MsgProtocol, SenderMessageSizes)
{
    // Types with no sender size in the table, including 0x19, 0x55 and unknown ones, read as 0.
    const std::pair<uint8_t, size_t> sizes[] = {{0x13, 1}, {0x14, 1}, {0x15, 1}, {0x16, 1}, {0x17, 1},
                                               {0x18, 1}, {0x20, 32}, {0x30, 73}, {0x40, 5}, {0x45, 9},
                                               {0x66, 1}, {0x98, 16}, {0x99, 56}, {0x19, 0}, {0x55, 0},
                                               {0x00, 0}, {0xFF, 0}};
    for (const auto& [type, size] : sizes) EXPECT_EQ(sender_msg_size(type), size) << int(type);
}

} // namespace
