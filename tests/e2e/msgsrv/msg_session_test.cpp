// One sender's session with the box, end to end: the replies byte for byte,
// a set-up batched in one frame, long lengths waited for or skipped without
// a close, capability negotiation over every offer, heartbeat echoes, and
// the connection-code check.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "config/ini.h"
#include "sender_peer.h"
#include "unit/msgsrv/sender_frames.h"

using namespace e2e;
using sender::to_hex;

namespace {

std::string hex2(unsigned value)
{
    char text[3];
    snprintf(text, sizeof text, "%02x", value & 0xFF);
    return text;
}

const std::string kEcho = "0000000166";

TEST(MsgSession, RepliesByteForByte)
{
    TestRoot root;
    BoxProcess box(root);
    ASSERT_TRUE(wait_listening(box)) << box.output();

    const std::string greeting_plain = "raw:00000038 99" + std::string(110, '0');
    const std::string greeting_fec = "raw:00000038 99" + std::string(46, '0') + "fe" + std::string(62, '0');
    ProgramRun run = run_sender(box, {greeting_plain, "recv:1", greeting_fec, "recv:1", "heartbeat", "recv:1",
                                      // A length over 64 KiB whose bytes have not come is skipped a
                                      // byte at a time: the heartbeat after it is answered.
                                      "raw:00010001 ffffff 00000001 66", "recv:1",
                                      // So is a length with the top bit set.
                                      "raw:ffffffff 00000001 66", "recv:1", "heartbeat", "recv:1"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(received(run.out), (std::vector<std::string>{"0000000c9900000000009c400000000c",
                                                           "0000000d9900000000009c400000000cfe", kEcho, kEcho,
                                                           kEcho, kEcho}));
    const std::string log = box.output();
    EXPECT_NE(log.find("Invalid length 65537, 7 bytes skipped"), std::string::npos) << log;
    EXPECT_NE(log.find("Invalid length 4294967295, 4 bytes skipped"), std::string::npos) << log;
}

TEST(MsgSession, ASetUpBatchedInOneFrameCastsAndALongFrameIsWaitedFor)
{
    TestRoot root;
    BoxProcess box(root);
    ASSERT_TRUE(wait_listening(box)) << box.output();

    // Greeting, capability (FEC on both, H.264 and H.265, every class) and
    // sender information in one frame of 206 bytes, ended by a message of 61
    // bytes the box does not know; then the start of the video.
    const std::string setup = "raw:000000ce" + to_hex(sender::greeting_msg(false)) +
                              to_hex(sender::capability_msg(3, 3, 7)) + to_hex(sender::info_msg("dongle-7", "")) +
                              "7e" + std::string(120, '0');
    // A frame of 64 KiB whose body comes over a second: a heartbeat, then
    // bytes of a type the box does not know.
    const std::string body_rest = std::string(2 * 32767, '0');
    ProgramRun run = run_sender(box, {setup, "recv:2", "vstart", "raw:00010000 66", "idle:1",
                                      "raw:" + body_rest, "raw:00" + body_rest, "recv:1", "heartbeat", "recv:1"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    // H.265 with the largest class, as both offer it; shown alone, the
    // sender is told to encode 3840x2160 (class 4, rate value 6144).
    EXPECT_EQ(received(run.out), (std::vector<std::string>{"0000000c9900000000009c400000000c",
                                                           "0000001098000000" "03000000" "0204" "000000000000",
                                                           "0000001520" "04000000" "1e000000" "3c000000" "38000000"
                                                           "00180000",
                                                           kEcho, kEcho}));
    const std::string log = box.output();
    EXPECT_NE(log.find(",name dongle-7"), std::string::npos) << log;
    EXPECT_NE(log.find(" MSG_VSTART_SHARE"), std::string::npos) << log;
}

TEST(MsgSession, CapabilityNegotiationOverEveryOffer)
{
    TestRoot root;
    BoxProcess box(root);
    ASSERT_TRUE(wait_listening(box)) << box.output();

    // Every FEC, protocol and size-class offer, after a greeting as a real
    // sender's session begins. The box offers FEC on both, H.264 and H.265
    // and every class: H.265 when the sender offers it, with the largest
    // common class; else H.264 with class 2 when any class above 1 is
    // common, never class 4.
    std::vector<std::string> steps = {"greet", "recv:1"};
    std::vector<std::string> expected = {"0000000c9900000000009c400000000c"};
    for (unsigned fec = 0; fec < 4; ++fec) {
        for (unsigned protocol = 0; protocol < 4; ++protocol) {
            for (unsigned dimension = 0; dimension < 8; ++dimension) {
                steps.push_back("raw:00000010 98000000 " + hex2(fec) + "000000" + hex2(protocol) + hex2(dimension) +
                                "000000000000");
                steps.push_back("recv:1");
                unsigned want_protocol = (protocol & 2) ? 2 : 1;
                unsigned want_dimension = (protocol & 2) ? ((dimension & 4) ? 4 : (dimension & 2) ? 2 : 1)
                                                         : ((dimension & 6) ? 2 : 1);
                expected.push_back("0000001098000000" + hex2(fec) + "000000" + hex2(want_protocol) +
                                   hex2(want_dimension) + "000000000000");
            }
        }
    }
    ProgramRun run = run_sender(box, steps);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(received(run.out), expected);
}

TEST(MsgSession, ConnectionCodeRefusesWrongCodesForStartAndFullScreen)
{
    TestRoot root;
    root.set_setting("mpp", "pin_code_on", "1");
    BoxProcess box(root);
    ASSERT_TRUE(wait_listening(box)) << box.output();
    // The box draws a new code at start and keeps it in its settings.
    const std::string code = box_code(root);
    ASSERT_EQ(code.size(), 4u) << code;
    const std::string wrong = code[0] == '1' ? "2222" : "1111";

    // Each reply sequence ends with the heartbeat's echo: everything before
    // it answered the start or full-screen request.
    struct Case {
        const char* name;
        std::string code;
        const char* request;
        std::vector<std::string> replies;
    };
    const std::vector<Case> cases = {
        {"android-phone", wrong, "vstart", {"0000000114", "0000000155", kEcho}},
        {"MEETING-WIN", wrong, "vstart", {"0000000114", "0000000155", kEcho}},
        {"android-phone", wrong, "full", {"0000000114", "0000000155", kEcho}},
        {"android-phone", code, "vstart", {kEcho}},
        // Shown alone, and asked for its audio.
        {"MEETING-WIN", code, "full", {"0000000115", kEcho}},
        {"USB dongle", wrong, "vstart", {kEcho}}, // a dongle cannot type a code
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.request + (c.code == wrong ? " wrong" : " right"));
        ProgramRun run = run_sender(box, {"--name", c.name, "--code", c.code, "info", c.request, "heartbeat",
                                          "recv:" + std::to_string(c.replies.size())});
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        EXPECT_EQ(received(run.out), c.replies);
    }
    // The log shows only whether the code matched.
    const std::string output = box.output();
    EXPECT_NE(output.find("intput code mismatch"), std::string::npos);
    EXPECT_EQ(output.find(std::string("intput code ") + code), std::string::npos);
    EXPECT_EQ(output.find(std::string("intput code ") + wrong), std::string::npos);
}

} // namespace
