// Frame splitting of the control protocol: one table of byte streams, each
// fed whole, a byte at a time and split at every offset, must give the
// same bodies; lengths above 64 KiB are waited for only when whole.
#include "msgsrv/msg_framing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "evpp/buffer.h"
#include "sender_frames.h"

using sender::hex;

namespace {

struct Split {
    std::vector<std::string> bodies; // as hex
    std::string left;                // what stays in the buffer, as hex
};

// Feeds the stream in the given pieces, taking frames after each.
Split feed(const std::vector<std::string>& pieces)
{
    evpp::Buffer buffer;
    Split out;
    for (const std::string& piece : pieces) {
        buffer.Append(piece);
        take_frames(&buffer, "peer", [&](const uint8_t* body, uint32_t len) {
            out.bodies.push_back(sender::to_hex(std::string(reinterpret_cast<const char*>(body), len)));
        });
    }
    out.left = sender::to_hex(buffer.ToString());
    return out;
}

struct Case {
    const char* name;
    std::string stream;
    std::vector<std::string> bodies;
    std::string left;
};

std::vector<Case> cases()
{
    return {
        {"one heartbeat", hex("00000001 66"), {"66"}, ""},
        {"two frames", hex("00000001 66 00000002 1314"), {"66", "1314"}, ""},
        {"empty body", hex("00000000 00000001 66"), {"", "66"}, ""},
        {"partial frame kept", hex("00000001 66 00000003 1314"), {"66"}, "000000031314"},
        {"a lone header byte waits", hex("00000001 66 00"), {"66"}, "00"},
        // 65537 is not waited for: skipped a byte at a time up to the heartbeat.
        {"oversized length", hex("00010001 ffffff 00000001 66"), {"66"}, ""},
        {"top bit set", hex("ffffffff 00000001 66"), {"66"}, ""},
        // 65536 is waited for.
        {"largest pending length", hex("00010000 66 0000"), {}, "00010000660000"},
    };
}

TEST(MsgFraming, SameBodiesWholeByteByByteAndSplitAnywhere)
{
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        Split whole = feed({c.stream});
        EXPECT_EQ(whole.bodies, c.bodies);
        EXPECT_EQ(whole.left, c.left);

        std::vector<std::string> bytes;
        for (char b : c.stream) bytes.emplace_back(1, b);
        Split single = feed(bytes);
        EXPECT_EQ(single.bodies, c.bodies);
        EXPECT_EQ(single.left, c.left);

        for (size_t at = 1; at < c.stream.size(); ++at) {
            Split two = feed({c.stream.substr(0, at), c.stream.substr(at)});
            EXPECT_EQ(two.bodies, c.bodies) << "split at " << at;
            EXPECT_EQ(two.left, c.left) << "split at " << at;
        }
    }
}

TEST(MsgFraming, LongFrameArrivedWholeIsHandledLikeAnyOther)
{
    std::string body(70000, '\x66');
    std::string stream = hex("00011170") + body + hex("00000001 14");
    Split whole = feed({stream});
    ASSERT_EQ(whole.bodies.size(), 2u);
    EXPECT_EQ(whole.bodies[0].size(), 2 * 70000u);
    EXPECT_EQ(whole.bodies[1], "14");
    EXPECT_EQ(whole.left, "");
}

} // namespace
