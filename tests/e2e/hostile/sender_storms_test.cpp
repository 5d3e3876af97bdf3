// The sender port and the heartbeat client under hostile peers: frames
// longer than any message close their connection at once while a sender's
// heartbeats keep their round trip; a megabyte of garbage from the
// supervising process is one log line; guessing the connection code is held
// back; refused connections are closed at once.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "storm_peer.h"

using namespace e2e;
using namespace std::chrono_literals;

namespace {

const std::string kEcho = "0000000166";

class SenderStorms : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string why;
        if (!BoxProcess::available(&why)) GTEST_SKIP() << why;
        if (!installed("nsenter")) GTEST_SKIP() << "nsenter is needed";
    }
};

TEST_F(SenderStorms, LongFramesCloseTheirConnectionAtOnceAndASenderKeepsItsRoundTrip)
{
    TestRoot root;
    BoxProcess box(root);
    ASSERT_TRUE(wait_listening(box)) << box.output();
    ASSERT_TRUE(wait_startup_over(root)) << box.output();
    const size_t log_before = box.output().size();

    // For 15 s, two connections at a time, a new one every 30 ms, each
    // sending one frame of 5 MB of heartbeats.
    Program storm(storm_command(box, {"send", "--port", "10000", "--conns", "2", "--every", "30", "--for", "15",
                                      "--total", "500", "--hold", "20", "004c4b40", "66*5000000"}));
    ASSERT_TRUE(wait_until([&] { return box.output().find("Invalid length 5000000") != std::string::npos; }, 60s))
        << box.output().substr(log_before);
    // A sender's heartbeats meanwhile, for 4 s.
    ProgramRun sender = run_sender(box, {"ping:4"});
    const bool storm_went_on = storm.running();
    ASSERT_EQ(storm.wait(120s), 0) << storm.err();
    ASSERT_EQ(sender.status, 0) << sender.out << sender.err;
    ASSERT_TRUE(storm_went_on) << "the storm ended before the sender's heartbeats";

    // Each storm connection was closed by the box, at its first header.
    auto report = storm_report(storm.out());
    EXPECT_GT(report_number(report, "connected"), 10) << storm.out();
    EXPECT_EQ(report_number(report, "closed"), report_number(report, "connected")) << storm.out();
    const std::string log = box.output().substr(log_before);
    EXPECT_EQ(count_of(log, "Invalid length 5000000, longer than any message: closing"),
              static_cast<size_t>(report_number(report, "connected")));
    // A few lines per connection: nothing that grows with the bytes sent.
    EXPECT_LT(log.size(), static_cast<size_t>(report_number(report, "connected")) * 2048 + 65536);
    // Walked or logged byte by byte, one such frame takes seconds.
    auto [median, max] = ping_times(sender.out);
    printf("during %ld connections: %s", report_number(report, "connected"), sender.out.c_str());
    EXPECT_GE(median, 0) << sender.out;
    EXPECT_LT(median, 250) << sender.out;
    EXPECT_LT(max, 2000) << sender.out;
}

TEST_F(SenderStorms, AMegabyteOfGarbageFromTheSupervisorIsOneLogLine)
{
    TestRoot root;
    BoxProcess box(root);
    // The supervising process on 127.0.0.1:65000, which the heartbeat client
    // connects to 8 s after start: it answers with 1 MiB of 0xff, then with
    // a reply frame of its own.
    Program supervisor(storm_command(box, {"serve", "--port", "65000", "--for", "90", "--hold", "6", "--then",
                                           "00000001af", "ffffffff*262144"}));
    ASSERT_TRUE(wait_until([&] { return supervisor.out().find("listening=1") != std::string::npos; }, 60s))
        << supervisor.err();
    const size_t log_before = box.output().size();
    ASSERT_TRUE(wait_until([&] { return supervisor.out().find("sent=1") != std::string::npos; }, 90s))
        << supervisor.out() << supervisor.err() << box.output();
    // The search for a header ends at the reply frame: one line, with the
    // bytes it skipped.
    ASSERT_TRUE(wait_until(
        [&] { return box.output().find("Invalid length 4294967295, 1048576 bytes skipped") != std::string::npos; },
        60s))
        << box.output().substr(log_before);
    ASSERT_EQ(supervisor.wait(60s), 0) << supervisor.err();
    const std::string log = box.output().substr(log_before);
    EXPECT_EQ(count_of(log, "Invalid length"), 1u) << log.substr(0, 4096);
    // Logged a line for every four bytes, a megabyte is over 20 MB of log.
    EXPECT_LT(log.size(), 1u << 20);
    // The heartbeats went on: more than the one frame sent before the flood.
    EXPECT_GE(report_number(storm_report(supervisor.out()), "received"), 4 * 18) << supervisor.out();
}

TEST_F(SenderStorms, GuessingTheConnectionCodeIsHeldBack)
{
    TestRoot root;
    root.set_setting("mpp", "pin_code_on", "1");
    BoxProcess box(root);
    ASSERT_TRUE(wait_listening(box)) << box.output();
    const std::string code = box_code(root);
    ASSERT_EQ(code.size(), 4u) << code;
    const std::string wrong = code[0] == '1' ? "2222" : "1111";
    const std::string wrong_try = to_hex(loopback::frame(sender::info_msg("android-phone", wrong)) + sender::one(0x13));
    const std::string right_try = to_hex(loopback::frame(sender::info_msg("android-phone", code)) + sender::one(0x13));

    // Five wrong codes and the right one in one write: the right one comes
    // within the second of back-off the fifth started and is refused
    // unchecked. Then a thousand more guesses as fast as they go.
    std::string first;
    for (int i = 0; i < 5; ++i) first += wrong_try;
    first += right_try;
    std::vector<std::string> steps = {"raw:" + first};
    std::string hundred;
    for (int i = 0; i < 100; ++i) hundred += wrong_try;
    for (int i = 0; i < 10; ++i) steps.push_back("raw:" + hundred);
    steps.push_back("heartbeat");
    steps.push_back("recv:" + std::to_string(2 * 1006 + 1));
    ProgramRun guesser = run_sender(box, steps, 180s);
    ASSERT_EQ(guesser.status, 0) << guesser.err;
    std::vector<std::string> replies = received(guesser.out);
    ASSERT_EQ(replies.size(), 2u * 1006 + 1);
    for (size_t i = 0; i < 2 * 1006; i += 2) {
        ASSERT_EQ(replies[i], "0000000114") << i;
        ASSERT_EQ(replies[i + 1], "0000000155") << i;
    }
    EXPECT_EQ(replies.back(), kEcho);

    // Only the first five were checked, and those whose back-off had
    // passed when they came (1, 2, 4, 8 ... s): a handful, not a thousand.
    const std::string log = box.output();
    EXPECT_GE(count_of(log, "intput code mismatch"), 5u);
    EXPECT_LE(count_of(log, "intput code mismatch"), 10u);
    EXPECT_EQ(count_of(log, "intput code match"), 0u);
    EXPECT_NE(log.find("127.0.0.1 wrong connection codes in a row: none checked for 1 s"), std::string::npos);

    // Once its back-off is over, the right code starts the sender.
    EXPECT_TRUE(wait_until([&] {
        ProgramRun right = run_sender(box, {"--code", code, "info", "vstart", "heartbeat", "recv:1"});
        return received(right.out) == std::vector<std::string>{kEcho};
    }, 120s)) << box.output().substr(log.size());
}

TEST_F(SenderStorms, RefusedConnectionsAreClosedAtOnce)
{
    // A multishow receiver of the multicast kind takes no TCP sender.
    TestRoot root;
    root.set_setting("multishow", "multishow_on", "1");
    root.set_setting("multishow", "multishow_mode", "0");
    root.set_setting("multishow", "multishow_type", "0");
    BoxProcess box(root);
    ASSERT_TRUE(wait_listening(box)) << box.output();

    // 101 connections at once. With a pause of 200 ms on the server's loop
    // for each, the last would be closed after 20 s.
    ProgramRun storm = run_program(storm_command(box, {"connect", "--port", "10000", "--conns", "101", "--hold", "60"}),
                                   120s);
    ASSERT_EQ(storm.status, 0) << storm.err;
    auto report = storm_report(storm.out);
    EXPECT_EQ(report_number(report, "connected"), 101) << storm.out;
    EXPECT_EQ(report_number(report, "closed"), 101) << storm.out;
    EXPECT_LT(report_number(report, "last_close_ms"), 8000) << storm.out;
    EXPECT_EQ(count_of(box.output(), "refused: multishow receiver"), 101u);
}

} // namespace
