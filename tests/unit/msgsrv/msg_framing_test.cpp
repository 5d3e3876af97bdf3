// Frame splitting of the control protocol: one table of byte streams, each
// fed whole, a byte at a time and split at every offset, must give the
// same bodies. A sender's frame longer than every message it may send,
// each once (198 bytes), closes its connection; the sharing client's
// reader waits for lengths up to 64 KiB and skips past larger ones,
// logging each search for a header once, with the bytes it skipped.
#include "msgsrv/msg_framing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/log_capture.h"
#include "evpp/buffer.h"
#include "sender_frames.h"

using sender::hex;

namespace {

struct Split {
    std::vector<std::string> bodies; // as hex
    std::string left;                // what stays in the buffer, as hex
    bool closed = false;             // the sender reader asked for a close
};

// Feeds the stream in the given pieces, taking frames after each; the
// sender reader (resync null) stops being fed once it asks for a close.
Split feed(const std::vector<std::string>& pieces, FrameResync* resync = nullptr)
{
    evpp::Buffer buffer;
    Split out;
    auto collect = [&](const uint8_t* body, uint32_t len) {
        out.bodies.push_back(sender::to_hex(std::string(reinterpret_cast<const char*>(body), len)));
    };
    for (const std::string& piece : pieces) {
        buffer.Append(piece);
        if (resync) {
            take_frames_resync(&buffer, "peer", *resync, collect);
        } else if (take_frames(&buffer, "peer", 198, collect) < 0) {
            out.closed = true;
            break;
        }
    }
    out.left = sender::to_hex(buffer.ToString());
    return out;
}

struct Case {
    const char* name;
    std::string stream;
    std::vector<std::string> bodies;
    std::string left;
    bool closed;
};

// Every way of cutting the stream gives the same outcome.
void check_every_split(const Case& c, bool resync)
{
    SCOPED_TRACE(c.name);
    auto run = [&](const std::vector<std::string>& pieces) {
        FrameResync search;
        return feed(pieces, resync ? &search : nullptr);
    };
    auto same = [&](const Split& got, const std::string& how) {
        EXPECT_EQ(got.bodies, c.bodies) << how;
        EXPECT_EQ(got.closed, c.closed) << how;
        // Once closed, what is left does not matter: the connection goes.
        if (!c.closed) {
            EXPECT_EQ(got.left, c.left) << how;
        }
    };
    same(run({c.stream}), "whole");
    std::vector<std::string> bytes;
    for (char b : c.stream) bytes.emplace_back(1, b);
    same(run(bytes), "a byte at a time");
    for (size_t at = 1; at < c.stream.size(); ++at)
        same(run({c.stream.substr(0, at), c.stream.substr(at)}), "split at " + std::to_string(at));
}

const std::string k198(198, '\x66');

TEST(MsgFraming, SenderFramesUpTo198BytesAreReadLongerOnesClose)
{
    const std::vector<Case> cases = {
        {"one heartbeat", hex("00000001 66"), {"66"}, "", false},
        {"two frames", hex("00000001 66 00000002 1314"), {"66", "1314"}, "", false},
        {"empty body", hex("00000000 00000001 66"), {"", "66"}, "", false},
        {"partial frame kept", hex("00000001 66 00000003 1314"), {"66"}, "000000031314", false},
        {"a lone header byte waits", hex("00000001 66 00"), {"66"}, "00", false},
        {"longest body", hex("000000c6") + k198 + hex("00000001 14"), {sender::to_hex(k198), "14"}, "", false},
        // What came before the long frame is handled; nothing of it is.
        {"one byte longer", hex("00000001 66 000000c7") + k198 + hex("66 00000001 14"), {"66"}, "", true},
        {"longest length once waited for", hex("00010000 66"), {}, "", true},
        {"a 5 MB frame", hex("004c4b40 6666"), {}, "", true},
        {"top bit set", hex("ffffffff 00000001 66"), {}, "", true},
    };
    for (const Case& c : cases) check_every_split(c, false);
}

TEST(MsgFraming, SenderCloseIsLoggedOnce)
{
    LogCapture log;
    EXPECT_TRUE(feed({hex("00000001 66 004c4b40") + std::string(1 << 20, '\x66')}).closed);
    const std::string text = log.str();
    EXPECT_NE(text.find("peer Invalid length 5000000, longer than any message: closing"), std::string::npos) << text;
    EXPECT_EQ(text.find("Invalid length"), text.rfind("Invalid length")) << text;
}

TEST(MsgFraming, SharingClientWaitsUpTo64KiBAndSkipsPastLongerLengths)
{
    const std::vector<Case> cases = {
        {"one frame", hex("00000001 66"), {"66"}, "", false},
        {"partial frame kept", hex("00000001 66 00000003 1314"), {"66"}, "000000031314", false},
        // 65537 is not waited for: skipped a byte at a time up to the heartbeat.
        {"oversized length", hex("00010001 ffffff 00000001 66"), {"66"}, "", false},
        {"top bit set", hex("ffffffff 00000001 66"), {"66"}, "", false},
        // 65536 is waited for.
        {"largest pending length", hex("00010000 66 0000"), {}, "00010000660000", false},
    };
    for (const Case& c : cases) check_every_split(c, true);

    // A longer frame that has arrived whole is handled like any other.
    std::string body(70000, '\x66');
    FrameResync search;
    Split whole = feed({hex("00011170") + body + hex("00000001 14")}, &search);
    ASSERT_EQ(whole.bodies.size(), 2u);
    EXPECT_EQ(whole.bodies[0].size(), 2 * 70000u);
    EXPECT_EQ(whole.bodies[1], "14");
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
        FrameResync search;
        feed(pieces, &search);
        EXPECT_FALSE(search.searching());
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
    FrameResync search;
    feed({hex("ffffffff ffffffff ff")}, &search);
    EXPECT_TRUE(search.searching());
    EXPECT_EQ(log.str().find("Invalid length"), std::string::npos);
    search.end("peer");
    EXPECT_NE(log.str().find("peer Invalid length 4294967295, 5 bytes skipped"), std::string::npos) << log.str();
}

} // namespace
