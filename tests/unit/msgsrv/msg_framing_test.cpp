// Frame splitting of the control protocol, for the senders and the local
// sharing client alike: one table of byte streams, each fed whole, a byte
// at a time and split at every offset, must give the same bodies. An
// incomplete frame is waited for while its body is at most 64 KiB; a
// larger length is skipped a byte at a time, each search for a header
// logged once, with the bytes it skipped. A handler may stop inside a body
// and go on from there at the next call, bytes that came meanwhile
// included. The read that completes a frame is told of, whether or not the
// frame is taken then.
#include "msgsrv/msg_framing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/log_capture.h"
#include "evpp/buffer.h"
#include "msgsrv/msg_protocol.h"
#include "sender_frames.h"

using sender::hex;

namespace {

struct Split {
    std::vector<std::string> bodies; // as hex
    std::string left;                // what stays in the buffer, as hex
    // After each piece: whether the reader told of a whole frame come, and
    // whether a body was then handed.
    std::vector<bool> told, handed;
};

// Feeds the stream in the given pieces, taking frames after each.
Split feed(const std::vector<std::string>& pieces, FrameReader& reader)
{
    evpp::Buffer buffer;
    Split out;
    for (const std::string& piece : pieces) {
        buffer.Append(piece);
        out.told.push_back(reader.frame_completed(&buffer));
        const size_t before = out.bodies.size();
        reader.take(&buffer, [&](const uint8_t* body, uint32_t len) {
            out.bodies.push_back(sender::to_hex(std::string(reinterpret_cast<const char*>(body), len)));
        });
        out.handed.push_back(out.bodies.size() > before);
    }
    out.left = sender::to_hex(buffer.ToString());
    return out;
}

// The stream a byte at a time while nothing is taken (a sender whose turn
// waits), then taken at once: how many bytes were told to complete a frame.
size_t frames_told_while_held(const std::string& stream, FrameReader& reader)
{
    evpp::Buffer buffer;
    size_t told = 0;
    for (char b : stream) {
        buffer.Append(&b, 1);
        if (reader.frame_completed(&buffer)) ++told;
    }
    reader.take(&buffer, [](const uint8_t*, uint32_t) {});
    return told;
}

struct Case {
    const char* name;
    std::string stream;
    std::vector<std::string> bodies;
    std::string left;
};

// Every way of cutting the stream gives the same outcome.
void check_every_split(const Case& c)
{
    SCOPED_TRACE(c.name);
    auto run = [&](const std::vector<std::string>& pieces) {
        FrameReader reader("peer");
        return feed(pieces, reader);
    };
    auto same = [&](const Split& got, const std::string& how) {
        EXPECT_EQ(got.bodies, c.bodies) << how;
        EXPECT_EQ(got.left, c.left) << how;
        // A whole frame is told of by the read that completes it, and only then.
        EXPECT_EQ(got.told, got.handed) << how;
    };
    same(run({c.stream}), "whole");
    std::vector<std::string> bytes;
    for (char b : c.stream) bytes.emplace_back(1, b);
    same(run(bytes), "a byte at a time");
    for (size_t at = 1; at < c.stream.size(); ++at)
        same(run({c.stream.substr(0, at), c.stream.substr(at)}), "split at " + std::to_string(at));
    // While the frames wait, each is told of once, by its last byte.
    FrameReader held("peer");
    EXPECT_EQ(frames_told_while_held(c.stream, held), c.bodies.size()) << "held";
}

TEST(MsgFraming, FramesUpTo64KiBAreWaitedForLongerLengthsSkipped)
{
    // A sender's set-up in one frame of 206 bytes, ended by a message of 61
    // bytes the box does not know.
    const std::string setup = sender::greeting_msg(false) + sender::capability_msg(3, 3, 7) +
                              sender::info_msg("dongle", "") + std::string(1, '\x7e') + std::string(60, '\0');
    const std::vector<Case> cases = {
        {"one heartbeat", hex("00000001 66"), {"66"}, ""},
        {"two frames", hex("00000001 66 00000002 1314"), {"66", "1314"}, ""},
        {"empty body", hex("00000000 00000001 66"), {"", "66"}, ""},
        {"partial frame kept", hex("00000001 66 00000003 1314"), {"66"}, "000000031314"},
        {"a lone header byte waits", hex("00000001 66 00"), {"66"}, "00"},
        {"set-up in one frame", hex("000000ce") + setup + hex("00000001 14"), {sender::to_hex(setup), "14"}, ""},
        // 65537 is not waited for: skipped a byte at a time up to the heartbeat.
        {"oversized length", hex("00010001 ffffff 00000001 66"), {"66"}, ""},
        {"top bit set", hex("ffffffff 00000001 66"), {"66"}, ""},
        {"a 5 MB length", hex("004c4b40 ffffffff 00000001 14"), {"14"}, ""},
        // 65536 is waited for.
        {"largest pending length", hex("00010000 66 0000"), {}, "00010000660000"},
    };
    for (const Case& c : cases) check_every_split(c);

    // The largest body waited for is handled once it is all there.
    FrameReader reader("peer");
    Split largest = feed({hex("00010000 66"), std::string(65535, '\x01'), hex("00000001 14")}, reader);
    ASSERT_EQ(largest.bodies.size(), 2u);
    EXPECT_EQ(largest.bodies[0].size(), 2 * 65536u);
    EXPECT_EQ(largest.bodies[1], "14");

    // A longer frame that has arrived whole is handled like any other.
    FrameReader whole_reader("peer");
    std::string body(70000, '\x66');
    Split whole = feed({hex("00011170") + body + hex("00000001 14")}, whole_reader);
    ASSERT_EQ(whole.bodies.size(), 2u);
    EXPECT_EQ(whole.bodies[0].size(), 2 * 70000u);
    EXPECT_EQ(whole.bodies[1], "14");
}

TEST(MsgFraming, AHandlerThatStopsInsideABodyGoesOnFromThereAtTheNextCall)
{
    // Turns as the message server takes them: each ends after a start or
    // stop (0x13, 0x14), and the rest waits for the next call.
    evpp::Buffer buffer;
    FrameReader reader("peer");
    std::vector<std::string> turn;
    auto take = [&] {
        turn.clear();
        bool over = false;
        const bool more = reader.take_turn(&buffer, [&](const uint8_t* body, uint32_t length, uint32_t from) {
            return walk_sub_messages(
                body, length, from, [&](const uint8_t*) { return !over; },
                [&](const uint8_t* msg, uint32_t) {
                    turn.push_back(sender::to_hex(std::string(1, static_cast<char>(msg[0]))));
                    over = msg[0] == 0x13 || msg[0] == 0x14;
                });
        });
        return more;
    };
    using Turn = std::vector<std::string>;

    buffer.Append(hex("00000004 66661366 00000001 14 00000002 6613"));
    EXPECT_TRUE(reader.frame_completed(&buffer));
    EXPECT_TRUE(take());
    // Frames left for later turns were told of when they came.
    EXPECT_FALSE(reader.frame_completed(&buffer));
    EXPECT_EQ(turn, (Turn{"66", "66", "13"}));
    // More comes before the next call: it waits behind what is left.
    buffer.Append(hex("00000002 1466 000000"));
    EXPECT_TRUE(reader.frame_completed(&buffer));
    EXPECT_TRUE(take());
    EXPECT_EQ(turn, (Turn{"66", "14"}));
    EXPECT_TRUE(take());
    EXPECT_EQ(turn, (Turn{"66", "13"}));
    EXPECT_TRUE(take());
    EXPECT_EQ(turn, (Turn{"14"}));
    // The rest of the last frame, and the start of the next, which waits.
    EXPECT_FALSE(take());
    EXPECT_EQ(turn, (Turn{"66"}));
    EXPECT_EQ(sender::to_hex(buffer.ToString()), "000000");
    // A start at the very end of the input leaves nothing for another turn.
    buffer.Append(hex("01 14"));
    EXPECT_TRUE(reader.frame_completed(&buffer));
    EXPECT_FALSE(take());
    EXPECT_EQ(turn, (Turn{"14"}));
    EXPECT_EQ(buffer.length(), 0u);
}

TEST(MsgFraming, EachSearchForAHeaderIsLoggedOnceWithTheBytesSkipped)
{
    struct Search {
        const char* name;
        std::vector<std::string> pieces;
        std::vector<std::string> lines; // in order
    };
    const std::string mb_of_ff(1 << 20, '\xff');
    const std::vector<Search> searches = {
        // 65537, then the three 0xff and three of the next header's zeros:
        // seven bytes skipped before "00000001".
        {"seven bytes", {hex("00010001 ffffff 00000001 66")}, {"Invalid length 65537, 7 bytes skipped"}},
        // A megabyte of 0xff, in 4 KiB pieces: one search of 1048576 bytes.
        {"a megabyte", {}, {"Invalid length 4294967295, 1048576 bytes skipped"}},
        // Two searches, each ended by the frame after it.
        {"two searches",
         {hex("ffffffff 00000001 66 ffffffffff 00000001 66")},
         {"Invalid length 4294967295, 4 bytes skipped", "Invalid length 4294967295, 5 bytes skipped"}},
    };
    for (const Search& s : searches) {
        SCOPED_TRACE(s.name);
        std::vector<std::string> pieces = s.pieces;
        if (pieces.empty()) {
            for (size_t at = 0; at < mb_of_ff.size(); at += 4096) pieces.push_back(mb_of_ff.substr(at, 4096));
            pieces.push_back(hex("00000001 66"));
        }
        LogCapture log;
        FrameReader reader("peer");
        feed(pieces, reader);
        EXPECT_FALSE(reader.searching());
        const std::string text = log.str();
        size_t from = 0;
        for (const std::string& line : s.lines) {
            size_t at = text.find("peer " + line, from);
            ASSERT_NE(at, std::string::npos) << text;
            from = at + line.size();
        }
        // Nothing else about lengths: one line a search.
        size_t count = 0;
        for (size_t at = text.find("Invalid length"); at != std::string::npos; at = text.find("Invalid length", at + 1))
            ++count;
        EXPECT_EQ(count, s.lines.size()) << text;
        EXPECT_LT(text.size(), 200 * s.lines.size()) << text;
    }

    // A search cut short by the end of the connection is logged as it ends.
    LogCapture log;
    FrameReader reader("peer");
    feed({hex("ffffffff ffffffff ff")}, reader);
    EXPECT_TRUE(reader.searching());
    EXPECT_EQ(log.str().find("Invalid length"), std::string::npos);
    reader.end();
    EXPECT_NE(log.str().find("peer Invalid length 4294967295, 5 bytes skipped"), std::string::npos) << log.str();
}

} // namespace
