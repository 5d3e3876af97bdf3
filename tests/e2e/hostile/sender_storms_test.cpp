// The sender port and the heartbeat client under hostile peers: floods of
// well-formed messages and of impossible lengths cost a few log lines a
// second while a sender's heartbeats keep their round trip; so do floods of
// starts and stops, which close the sender that sends them, and storms of
// connections, however many come and go; a megabyte of garbage or of
// unknown replies from the supervising process is a few log lines; guessing
// the connection code is held back; refused connections are closed at once,
// and connections that do not greet take only a few places from one address,
// each for ten seconds at most. What a storm costs the others is measured
// against the same run: the round trip just before it, the storm's length.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "storm_peer.h"

using namespace e2e;
using sender::hex;
using namespace std::chrono_literals;

namespace {

const std::string kEcho = "0000000166";
// A sender's greeting frame, as hex: a storm's connection that stays longer
// than a few seconds greets first, as a real sender does.
const std::string kGreeting = sender::to_hex(loopback::frame(sender::greeting_msg(false)));

class SenderStorms : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string why;
        if (!BoxProcess::available(&why)) GTEST_SKIP() << why;
        if (!installed("nsenter")) GTEST_SKIP() << "nsenter is needed";
    }
};
// Suites of their own, so that they run beside the others.
class StartStopStorms : public SenderStorms {};
class ConnectionStorms : public SenderStorms {};
class GreetingStorms : public SenderStorms {};

// `bytes` worth of frames, each with `body`, as a piece for net_storm.
std::string frames_piece(const std::string& body, size_t bytes)
{
    const std::string frame = to_hex(loopback::frame(body));
    return frame + "*" + std::to_string(bytes / (frame.size() / 2));
}

std::string times(const std::string& msg, int n)
{
    std::string out;
    for (int i = 0; i < n; ++i) out += msg;
    return out;
}

// What a storm may cost the others, measured against the same run, so that
// a busy machine's slower round trips and fewer bytes sent are no fault:
// the faults these storms find hold the loop for seconds and write
// megabytes of log.
//
// A round trip under a storm may be the quiet one just before it a few
// times over, and a fifth of a second more: while the storm keeps the box
// busy, a busy machine gives it its share of a processor in turns with the
// others (2 cores and four busy loops: medians of 50 to 90 ms), and each
// start or stop the storm makes holds the loop while it runs.
double allowed_round_trip_ms(double quiet_ms)
{
    return 4 * quiet_ms + 200;
}

// Waits until the box's log has stopped growing (less than a few lines in
// half a second): what it still had to do about an earlier storm is done,
// and figures taken now are those of a quiet box on this machine.
void wait_box_quiet(const BoxProcess& box)
{
    size_t before = box.output().size();
    EXPECT_TRUE(wait_until([&] {
        std::this_thread::sleep_for(500ms);
        const size_t now = box.output().size();
        const bool quiet = now - before < 1024;
        before = now;
        return quiet;
    }, 120s)) << "the box's log still grows";
}

// Heartbeats of a sender of its own for a second, once the box is quiet:
// their median round trip, in ms (-1 when there was none). While the
// connections of a storm before still take every place, the sender is
// refused, and comes again.
double quiet_round_trip_ms(const BoxProcess& box)
{
    wait_box_quiet(box);
    ProgramRun quiet;
    EXPECT_TRUE(wait_until([&] {
        quiet = run_sender(box, {"--bind", "127.0.0.4", "greet", "recv:1", "ping:1"});
        return quiet.status == 0;
    }, 60s)) << quiet.out << quiet.err;
    return ping_times(quiet.out).first;
}

// A storm on the sender port while another sender, connected before it
// came, sends heartbeats: what the storm printed, the heartbeats' round
// trips during the storm and just before it, and the log the box wrote
// from the storm's start to its end.
struct StormRun {
    std::map<std::string, std::string> report;
    double median_ms = -1;
    double max_ms = -1;
    double quiet_median_ms = -1; // a sender's alone, just before the storm
    double greeted_ms = -1; // the time the other sender's greeting took, before the storm
    std::string pings; // what the other sender printed
    std::string log;
    double seconds = 0;

    long sent() const { return report_number(report, "sent"); }
    // Bytes of log for each megabyte the storm sent.
    double log_per_mb() const { return sent() > 0 ? log.size() / (sent() / double(1 << 20)) : -1; }
    // The log at this pace for ten seconds.
    double log_per_10s() const { return seconds > 0 ? log.size() * 10 / seconds : -1; }
    // A line a message, or a few a second whatever comes: where few bytes
    // went out in the storm's time (a busy machine), the log is measured
    // by the second, as the box's budgets measure it.
    bool log_within(double per_mb, double per_10s) const
    {
        return log_per_mb() >= 0 && (log_per_mb() < per_mb || log_per_10s() < per_10s);
    }
    std::string figures() const
    {
        char text[320];
        snprintf(text, sizeof text, "log %zu B in %.1f s for %ld B sent (%.0f B per MB, %.0f B per 10 s); heartbeat "
                 "median %.1f ms, max %.1f ms (%.1f ms just before, %.1f ms allowed)", log.size(), seconds, sent(),
                 log_per_mb(), log_per_10s(), median_ms, max_ms, quiet_median_ms,
                 allowed_round_trip_ms(quiet_median_ms));
        return text;
    }
};

// `storm_args` for net_storm, a storm of 2.5 s; the heartbeats begin a
// moment after it and last `ping_s`, within it. Just before, the quiet
// round trip is taken, and then the time the other sender's greeting takes
// (its address is its own). While the last storm's connections still take
// every place, the other sender is refused, and comes again.
StormRun storm_beside_heartbeats(const BoxProcess& box, std::vector<std::string> storm_args, double ping_s = 1.8)
{
    StormRun run;
    run.quiet_median_ms = quiet_round_trip_ms(box);
    std::unique_ptr<Program> other;
    EXPECT_TRUE(wait_until([&] {
        other = std::make_unique<Program>(sender_command(
            box, {"--bind", "127.0.0.2", "greet", "recv:1", "elapsed", "idle:0.3", "ping:" + std::to_string(ping_s)}));
        while (other->running() && received(other->out()).empty()) std::this_thread::sleep_for(2ms);
        return !received(other->out()).empty();
    }, 60s)) << other->out() << other->err();
    wait_until([&] { return other->out().find("elapsed_ms=") != std::string::npos; }, 10s);
    if (size_t at = other->out().find("elapsed_ms="); at != std::string::npos)
        run.greeted_ms = std::stod(other->out().substr(at + 11));
    const size_t log_before = box.output().size();
    const auto start = std::chrono::steady_clock::now();
    Program storm(storm_command(box, std::move(storm_args)));
    EXPECT_EQ(other->wait(60s), 0) << other->out() << other->err();
    EXPECT_EQ(storm.wait(60s), 0) << storm.err();
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.log = box.output().substr(log_before);
    run.report = storm_report(storm.out());
    run.pings = other->out();
    std::tie(run.median_ms, run.max_ms) = ping_times(run.pings);
    printf("%s: %s\n", storm.out().c_str(), run.figures().c_str());
    return run;
}

// The number before " lines not logged" in each such line of `log`, summed.
long lines_not_logged(const std::string& log)
{
    const std::string told = " lines not logged";
    long sum = 0;
    for (size_t at = log.find(told); at != std::string::npos; at = log.find(told, at + 1)) {
        const size_t number = log.rfind(' ', at - 1) + 1;
        sum += std::stol(log.substr(number, at - number));
    }
    return sum;
}

TEST_F(SenderStorms, FloodsOfMessagesAndOfLongLengthsCostAFewLogLinesASecondAndNoRoundTrip)
{
    TestRoot root;
    BoxProcess box(root);
    ASSERT_TRUE(wait_listening(box)) << box.output();
    ASSERT_TRUE(wait_startup_over(root)) << box.output();
    const double quiet_ms = quiet_round_trip_ms(box);
    size_t log_before = box.output().size();

    // For 10 s, as fast as the box reads, frames of 198 quit messages (one
    // logged line each) after a greeting, and, once they come, a sender's
    // heartbeats for 2 s (the rest of the 10 s is room for a busy machine).
    const std::string quit_frame = to_hex(loopback::frame(std::string(198, '\x17')));
    Program quits(storm_command(box, {"send", "--port", "10000", "--first", kGreeting, "--during", "10", "--hold",
                                      "0", quit_frame + "*1000"}));
    ASSERT_TRUE(wait_until([&] { return box.output().find(" MSG_QUIT ", log_before) != std::string::npos; }, 60s))
        << box.output().substr(log_before, 16384);
    ProgramRun sender = run_sender(box, {"greet", "recv:1", "ping:2"});
    const bool went_on = quits.running();
    ASSERT_EQ(quits.wait(60s), 0) << quits.err();
    ASSERT_EQ(sender.status, 0) << sender.out << sender.err;
    auto report = storm_report(quits.out());
    EXPECT_EQ(report_number(report, "closed"), 0) << quits.out();
    const long frames = (report_number(report, "sent") - static_cast<long>(kGreeting.size() / 2)) / 202;
    EXPECT_TRUE(went_on) << "the flood ended before the heartbeats did";
    // Written a line each, a megabyte of them is some 88 MB of log and holds
    // the loop for seconds.
    auto [median, max] = ping_times(sender.out);
    printf("during %ld quit frames: heartbeat median %.1f ms, max %.1f ms (%.1f ms before)\n", frames, median, max,
           quiet_ms);
    EXPECT_GE(median, 0) << sender.out;
    EXPECT_LT(median, allowed_round_trip_ms(quiet_ms)) << sender.out << quiet_ms << " ms before";
    EXPECT_LT(max, 10 * allowed_round_trip_ms(quiet_ms)) << sender.out << quiet_ms << " ms before";
    // Once the connection has ended, the lines it was not given are told,
    // in one line (and one more for each second the flood stalled, on a busy
    // machine): with those written, one a message.
    std::string log;
    long written = 0;
    EXPECT_TRUE(wait_until([&] {
        log = box.output().substr(log_before);
        written = static_cast<long>(count_of(log, " MSG_QUIT "));
        return written + lines_not_logged(log) >= frames * 198;
    }, 60s)) << log.substr(0, 16384);
    EXPECT_EQ(written + lines_not_logged(log), frames * 198) << log.substr(0, 16384);
    EXPECT_GE(count_of(log, "lines not logged"), 1u) << log.substr(0, 16384);
    EXPECT_LE(count_of(log, "lines not logged"), 3u) << log.substr(0, 16384);
    EXPECT_LT(written, 200);
    EXPECT_LT(log.size(), 64u * 1024) << log.substr(0, 16384);

    // A megabyte of each other message the box logs, on a connection of its
    // own; and a heartbeat, then a frame declaring 5 MB whose bytes are
    // heartbeats (a connection that never sent a whole frame would be
    // closed by the first check a second after it came).
    log_before = box.output().size();
    const size_t kMegabyte = 1 << 20;
    const std::vector<std::string> floods = {
        frames_piece(times(hex("40 5a000000"), 39), kMegabyte),                  // rotation
        frames_piece(times(hex("45") + std::string(8, '\0'), 22), kMegabyte),    // volume
        frames_piece(times(hex("20 ab") + std::string(30, '\0'), 6), kMegabyte), // encoder reset answers
        frames_piece(sender::info_msg("dongle-a", "") + sender::info_msg("dongle-b", ""), kMegabyte),
        frames_piece(times(sender::capability_msg(3, 3, 7), 12), kMegabyte),
        frames_piece(times(sender::greeting_msg(false), 3), kMegabyte),
    };
    // Each from an address of its own: one address gets only a few places
    // before a greeting.
    std::vector<std::unique_ptr<Program>> storms;
    for (size_t i = 0; i < floods.size(); ++i)
        storms.push_back(std::make_unique<Program>(
            storm_command(box, {"send", "--port", "10000", "--first", kGreeting, "--hold", "0", "--bind",
                                "127.0.0." + std::to_string(10 + i), floods[i]})));
    Program long_lengths(storm_command(
        box, {"send", "--port", "10000", "--first", kGreeting, "--hold", "2", "00000001 66", "004c4b40", "66*5000000"}));
    for (const auto& storm : storms) {
        ASSERT_EQ(storm->wait(120s), 0) << storm->err();
        EXPECT_EQ(report_number(storm_report(storm->out()), "closed"), 0) << storm->out();
    }
    ASSERT_EQ(long_lengths.wait(120s), 0) << long_lengths.err();
    ASSERT_TRUE(wait_until([&] { return count_of(box.output().substr(log_before), "lines not logged") >= floods.size(); },
                           60s))
        << box.output().substr(log_before, 16384);
    // The long length is one search, skipped to the last four bytes.
    ASSERT_TRUE(wait_until([&] {
        return box.output().find("Invalid length 5000000, 5000000 bytes skipped", log_before) != std::string::npos;
    }, 60s)) << box.output().substr(log_before, 16384);
    log = box.output().substr(log_before);
    EXPECT_EQ(count_of(log, "Invalid length"), 1u);
    for (const char* line : {" MSG_ROTATION ", " MSG_AIRPLAY_SETVOL ", " MSG_ENCODER_RESET OK ", ",name dongle-b",
                             "result fec:0x3", " MSG_GREETING no fec"}) {
        EXPECT_GE(count_of(log, line), 1u) << line;
        EXPECT_LT(count_of(log, line), 200u) << line;
    }
    // A few hundred KB a megabyte at most (a line a message: 3 to 19 MB).
    EXPECT_LT(log.size(), floods.size() * 64 * 1024) << log.substr(0, 16384);
}

TEST_F(StartStopStorms, FloodsCloseTheirSenderAndOthersAreServedMeanwhile)
{
    TestRoot root;
    BoxProcess box(root);
    ASSERT_TRUE(wait_listening(box)) << box.output();
    ASSERT_TRUE(wait_startup_over(root)) << box.output();
    const std::string too_often = " starts and stops its video or audio too often: closed";

    // Ten starts in one frame: no real sender does that. The sender is
    // closed with one line, and what follows is not handled.
    struct Toggler {
        const char* name;
        std::string body;
    };
    const std::vector<Toggler> togglers = {
        {"video", times(hex("13 14"), 10) + hex("66")},
        {"audio", hex("13") + times(hex("15 16"), 10) + hex("66")},
        {"full screen", times(hex("18"), 10) + hex("66")},
    };
    for (const Toggler& t : togglers) {
        SCOPED_TRACE(t.name);
        const size_t log_before = box.output().size();
        ProgramRun toggler = run_sender(box, {"raw:" + to_hex(loopback::frame(t.body)), "wait-close:30"});
        EXPECT_EQ(toggler.status, 0) << toggler.out << toggler.err;
        for (const std::string& reply : received(toggler.out)) EXPECT_NE(reply, kEcho) << toggler.out;
        const std::string log = box.output().substr(log_before);
        EXPECT_EQ(count_of(log, too_often), 1u) << log;
    }

    // Each storm a connection at a time, the next one opened as soon as the
    // box closes the last: one sender flooding and coming back. The last
    // waits for its close: on a busy machine one start may take seconds,
    // and the next waits as long, so that the box may get to the start that
    // closes it after the storm stopped writing.
    const size_t kMegabyte = 1 << 20;
    auto storm = [](std::vector<std::string> pieces) {
        std::vector<std::string> args = {"send", "--port", "10000", "--total", "100000", "--for", "2.5",
                                         "--during", "2.5", "--hold", "20"};
        args.insert(args.end(), pieces.begin(), pieces.end());
        return args;
    };
    auto check = [&](const StormRun& run) {
        EXPECT_GE(report_number(run.report, "closed"), 1) << run.figures();
        EXPECT_GE(run.median_ms, 0) << run.pings;
        EXPECT_LT(run.median_ms, allowed_round_trip_ms(run.quiet_median_ms)) << run.figures() << run.pings;
        // The lines a start or stop writes, with the decoder's and the
        // display's, come at the pace the box takes starts: by the second.
        EXPECT_LT(run.log_per_10s(), 1 << 20) << run.figures() << run.log.substr(0, 16384);
        // Closed for what it sent, before its waiting input grew large.
        EXPECT_EQ(count_of(run.log, "unread input bytes"), 0u) << run.log.substr(0, 16384);
    };

    // Full screen, frame after frame: each makes the sender the only one
    // shown and asks for its audio (answered 0x15). Written a few lines
    // each, a megabyte was 18.7 MB of log, and others waited.
    SCOPED_TRACE("storms");
    check(storm_beside_heartbeats(box, storm({frames_piece(hex("18"), kMegabyte / 10)})));

    // The video started, then audio starts and stops, 99 pairs a frame: each
    // pair bound and freed the audio socket and wrote four lines (1 MB was
    // 177 MB of log, and heartbeats waited over a second).
    check(storm_beside_heartbeats(box, storm({to_hex(sender::one(0x13)),
                                              frames_piece(times(hex("15 16"), 99), kMegabyte)})));

    // Video starts and stops, 99 pairs a frame, twenty frames (4 KB) a
    // connection: each pair made and freed a decoder, and one read of them
    // held every other sender for minutes. A new sender is answered meanwhile.
    ProgramRun newcomer;
    std::thread greeter([&] {
        std::this_thread::sleep_for(1s);
        newcomer = run_sender(box, {"--bind", "127.0.0.3", "greet", "recv:1", "elapsed"});
    });
    const StormRun video = storm_beside_heartbeats(box, storm({frames_piece(times(hex("13 14"), 99), 20 * 202)}));
    greeter.join();
    check(video);
    EXPECT_EQ(newcomer.status, 0) << newcomer.out << newcomer.err;
    EXPECT_EQ(received(newcomer.out).size(), 1u) << newcomer.out;
    double greeted_ms = -1;
    if (size_t at = newcomer.out.find("elapsed_ms="); at != std::string::npos)
        greeted_ms = std::stod(newcomer.out.substr(at + 11));
    // The greeting may wait for a start or stop of the storm under way, as
    // the longest heartbeat does (600 ms beside busy loops): ten times what
    // a round trip may take against one before the storm. Held behind the
    // storm's starts, it waited for seconds.
    printf("a new sender greeted in %.1f ms (%.1f ms before the storm)\n", greeted_ms, video.greeted_ms);
    EXPECT_GE(greeted_ms, 0) << newcomer.out;
    EXPECT_LT(greeted_ms, 10 * allowed_round_trip_ms(video.greeted_ms))
        << newcomer.out << video.figures() << ", greeted in " << video.greeted_ms << " ms before the storm";
}

TEST_F(ConnectionStorms, CostAFewLogLinesASecondAndOthersAreServedMeanwhile)
{
    TestRoot root;
    BoxProcess box(root);
    ASSERT_TRUE(wait_listening(box)) << box.output();
    ASSERT_TRUE(wait_startup_over(root)) << box.output();

    // Many senders, eight at a time from eight addresses, each sending five
    // frames of 198 quit messages and leaving: each came with a fresh share
    // of the log of its own (3000 of them wrote 1.7 MB of log a megabyte).
    const std::string quits = to_hex(loopback::frame(std::string(198, '\x17'))) + "*5";
    const StormRun many = storm_beside_heartbeats(
        box, {"send", "--port", "10000", "--conns", "8", "--bind", "127.0.1.1", "--addresses", "8", "--total", "3000",
              "--for", "2.5", "--close", "--hold", "0", quits});
    EXPECT_GT(report_number(many.report, "connected"), 300) << many.figures();
    EXPECT_GE(many.median_ms, 0) << many.pings;
    EXPECT_LT(many.median_ms, allowed_round_trip_ms(many.quiet_median_ms)) << many.figures() << many.pings;
    EXPECT_TRUE(many.log_within(64 * 1024, 256 * 1024)) << many.figures() << many.log.substr(0, 16384);

    // Connections opened and closed at once, one after another: at 554 bytes
    // of log each, 119,200 of them in 10 s were 66 MB.
    const StormRun churn = storm_beside_heartbeats(
        box, {"send", "--port", "10000", "--total", "10000000", "--for", "2.5", "--close", "--hold", "0"});
    EXPECT_GT(report_number(churn.report, "connected"), 300) << churn.figures();
    EXPECT_GE(churn.median_ms, 0) << churn.pings;
    EXPECT_LT(churn.median_ms, allowed_round_trip_ms(churn.quiet_median_ms)) << churn.figures() << churn.pings;
    EXPECT_LT(churn.log_per_10s(), 256 * 1024) << churn.figures() << churn.log.substr(0, 16384);

    // Seventy silent connections from as many addresses, each opened again
    // as the box closes it: the six past the 64 places were refused at once,
    // again and again, a line each (85 MB in 10 s).
    const StormRun held = storm_beside_heartbeats(
        box, {"hold", "--port", "10000", "--conns", "70", "--bind", "127.0.2.1", "--addresses", "70", "--every", "0",
              "--for", "2.5"});
    EXPECT_GT(report_number(held.report, "closed"), 300) << held.figures();
    EXPECT_GE(held.median_ms, 0) << held.pings;
    EXPECT_LT(held.median_ms, allowed_round_trip_ms(held.quiet_median_ms)) << held.figures() << held.pings;
    EXPECT_LT(held.log_per_10s(), 256 * 1024) << held.figures() << held.log.substr(0, 16384);

    // What the server's share of the log held back is told, in a line.
    EXPECT_TRUE(wait_until([&] {
        const std::string log = box.output();
        const size_t at = log.find("msgsrv 0.0.0.0:10000 ");
        return at != std::string::npos && log.find(" lines not logged", at) < log.find('\n', at);
    }, 30s)) << box.output().substr(box.output().size() - std::min<size_t>(box.output().size(), 8192));
}

TEST_F(SenderStorms, AMegabyteOfGarbageAndOneOfUnknownRepliesFromTheSupervisorAreAFewLogLines)
{
    TestRoot root;
    BoxProcess box(root);
    // The supervising process on 127.0.0.1:65000, which the heartbeat client
    // connects to 8 s after start: it answers with 1 MiB of 0xff, then with
    // 1 MB of replies of a type the box does not know (209715 of them),
    // then with a reply of its own, and closes 6 s later.
    const long kUnknownReplies = 209715;
    Program supervisor(storm_command(box, {"serve", "--port", "65000", "--for", "90", "--hold", "6", "--then",
                                           "00000001af", "ffffffff*262144",
                                           "0000000101*" + std::to_string(kUnknownReplies)}));
    ASSERT_TRUE(wait_until([&] { return supervisor.out().find("listening=1") != std::string::npos; }, 60s))
        << supervisor.err();
    const size_t log_before = box.output().size();
    ASSERT_TRUE(wait_until([&] { return supervisor.out().find("sent=1") != std::string::npos; }, 90s))
        << supervisor.out() << supervisor.err() << box.output();
    // The search for a header ends at the first reply: one line, with the
    // bytes it skipped.
    ASSERT_TRUE(wait_until(
        [&] { return box.output().find("Invalid length 4294967295, 1048576 bytes skipped") != std::string::npos; },
        60s))
        << box.output().substr(log_before);
    ASSERT_EQ(supervisor.wait(60s), 0) << supervisor.err();
    // The unknown replies get a few lines a second; the rest are told in
    // one line as the connection ends.
    ASSERT_TRUE(wait_until([&] { return box.output().find("lines not logged", log_before) != std::string::npos; }, 60s))
        << box.output().substr(log_before, 8192);
    const std::string log = box.output().substr(log_before);
    EXPECT_EQ(count_of(log, "Invalid length"), 1u) << log.substr(0, 4096);
    const long written = static_cast<long>(count_of(log, " receive unknown data 1"));
    EXPECT_EQ(written + lines_not_logged(log), kUnknownReplies) << log.substr(0, 4096);
    EXPECT_LT(written, 1000) << log.substr(0, 4096);
    // Logged a line for every four bytes of garbage, or for every reply,
    // each megabyte is over 20 MB of log.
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

    // After a greeting, five wrong codes and the right one in one write: the
    // right one comes within the second of back-off the fifth started and is
    // refused unchecked. Then a thousand more guesses as fast as they go.
    std::string first;
    for (int i = 0; i < 5; ++i) first += wrong_try;
    first += right_try;
    std::vector<std::string> steps = {"greet", "recv:1", "raw:" + first};
    std::string hundred;
    for (int i = 0; i < 100; ++i) hundred += wrong_try;
    for (int i = 0; i < 10; ++i) steps.push_back("raw:" + hundred);
    steps.push_back("heartbeat");
    steps.push_back("recv:" + std::to_string(2 * 1006 + 1));
    ProgramRun guesser = run_sender(box, steps, 180s);
    ASSERT_EQ(guesser.status, 0) << guesser.err;
    std::vector<std::string> replies = received(guesser.out);
    ASSERT_EQ(replies.size(), 2u * 1006 + 2);
    EXPECT_EQ(replies[0].substr(0, 10), "0000000c99");
    for (size_t i = 1; i < 2 * 1006; i += 2) {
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

    // One connection alone first, as the machine closes it now; then 101 at
    // once. With a pause of 200 ms on the server's loop for each, the last
    // would be closed after 20 s.
    ProgramRun alone = run_program(storm_command(box, {"connect", "--port", "10000", "--conns", "1", "--hold", "60"}),
                                   120s);
    ASSERT_EQ(alone.status, 0) << alone.err;
    const long alone_ms = report_number(storm_report(alone.out), "last_close_ms");
    ASSERT_GE(alone_ms, 0) << alone.out;
    ProgramRun storm = run_program(storm_command(box, {"connect", "--port", "10000", "--conns", "101", "--hold", "60"}),
                                   120s);
    ASSERT_EQ(storm.status, 0) << storm.err;
    auto report = storm_report(storm.out);
    EXPECT_EQ(report_number(report, "connected"), 101) << storm.out;
    EXPECT_EQ(report_number(report, "closed"), 101) << storm.out;
    // Closed together, not one after another: the time of ten alone, and
    // two seconds for a busy machine.
    printf("one connection closed after %ld ms, the last of 101 after %ld ms\n", alone_ms,
           report_number(report, "last_close_ms"));
    EXPECT_LT(report_number(report, "last_close_ms"), 10 * alone_ms + 2000) << storm.out << alone.out;
    // Each refusal's line counts against the server's share of the log,
    // with the connection's up and down lines.
    EXPECT_GE(count_of(box.output(), "refused: multishow receiver"), 1u);
}

// Connections that never greet from one address, each re-opened as soon as
// it is closed, 70 of them, more than the box's 64 places: four are kept
// (until the silence check closes them), the others are closed at their
// accept in a few log lines, and senders from another address are
// answered meanwhile.
TEST_F(SenderStorms, ConnectionsThatDoNotGreetTakeFourPlacesFromOneAddress)
{
    TestRoot root;
    BoxProcess box(root);
    ASSERT_TRUE(wait_listening(box)) << box.output();
    ASSERT_TRUE(wait_startup_over(root)) << box.output();
    const size_t log_before = box.output().size();

    const auto storm_start = std::chrono::steady_clock::now();
    Program silent(storm_command(box, {"hold", "--port", "10000", "--conns", "70", "--every", "5", "--for", "6"}));
    // Once the box has closed one of them (today's limit of 64, or the one
    // of an address), a sender from elsewhere greets and hears the reply.
    ASSERT_TRUE(wait_until([&] {
        const std::string log = box.output().substr(log_before);
        return log.find("overflow!!!") != std::string::npos || log.find("have not greeted") != std::string::npos;
    }, 30s)) << box.output().substr(log_before, 16384);
    int answered = 0;
    for (int i = 0; i < 5; ++i) {
        ProgramRun sender = run_sender(box, {"--bind", "127.0.0.2", "greet", "recv:1"}, 30s);
        answered += sender.status == 0 && received(sender.out).size() == 1;
    }
    EXPECT_EQ(answered, 5) << box.output().substr(log_before, 16384);
    ASSERT_EQ(silent.wait(60s), 0) << silent.err();
    const double storm_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - storm_start).count();
    const long closed = report_number(storm_report(silent.out()), "closed");
    printf("%ld connections from one address closed\n", closed);
    EXPECT_GE(closed, 200) << silent.out();
    const std::string log = box.output().substr(log_before);
    const size_t lines = count_of(log, " connections from it have not greeted");
    printf("%zu lines of refusals in %.1f s, %zu bytes of log\n", lines, storm_s, log.size());
    EXPECT_LT(lines / storm_s, 25) << lines << " lines in " << storm_s << " s\n" << log.substr(0, 16384);
}

// Connections that send heartbeats and never greet, four from each of
// sixteen addresses (as many as one address may hold before a greeting),
// take the 63 places a greeted sender leaves, and none is re-opened. Kept
// as long as they sent a frame every nine seconds, they held every place
// for good: new senders were greeted 0 of 30 times in 25 s. Each is closed
// ten seconds after its accept, and a sender from elsewhere is greeted
// then; the greeted sender keeps its place throughout (30 s, past the 25 s
// the newcomers try in).
TEST_F(GreetingStorms, HeartbeatsWithoutAGreetingHoldAPlaceTenSeconds)
{
    TestRoot root;
    BoxProcess box(root);
    ASSERT_TRUE(wait_listening(box)) << box.output();
    ASSERT_TRUE(wait_startup_over(root)) << box.output();
    Program greeted(sender_command(box, {"--bind", "127.0.0.3", "--heartbeat", "2", "greet", "recv:1", "idle:30"}));
    ASSERT_TRUE(wait_until([&] { return !received(greeted.out()).empty(); }, 30s)) << greeted.out() << greeted.err();

    // A heartbeat every 250 ms on each, a byte at a time, for 30 s at most.
    const auto storm_start = std::chrono::steady_clock::now();
    Program beating(storm_command(box, {"drip", "--port", "10000", "--conns", "63", "--bind", "127.0.1.1",
                                        "--addresses", "16", "--every", "50", "--for", "30", kEcho + "*130"}));
    ASSERT_TRUE(wait_until([&] { return beating.out().find("opened=63") != std::string::npos; }, 30s))
        << beating.out() << beating.err();
    int tries = 0;
    double greeted_after = -1;
    while (greeted_after < 0 && std::chrono::steady_clock::now() - storm_start < 25s) {
        ProgramRun newcomer = run_sender(box, {"--bind", "127.0.0.2", "greet", "recv:1"}, 30s);
        ++tries;
        if (newcomer.status == 0 && received(newcomer.out).size() == 1)
            greeted_after = std::chrono::duration<double>(std::chrono::steady_clock::now() - storm_start).count();
        else
            std::this_thread::sleep_for(500ms);
    }
    printf("a new sender greeted %.1f s after the storm began, at its try %d\n", greeted_after, tries);
    EXPECT_GT(greeted_after, 0) << "new senders greeted 0 of " << tries << " in 25 s\n" << beating.out();
    // Not before the ten seconds the storm's connections had.
    EXPECT_GE(greeted_after, 9.9);

    ASSERT_EQ(beating.wait(60s), 0) << beating.err();
    const auto report = storm_report(beating.out());
    EXPECT_EQ(report_number(report, "closed"), 63) << beating.out();
    EXPECT_GE(report_number(report, "first_close_ms"), 9900) << beating.out();
    ASSERT_EQ(greeted.wait(60s), 0) << greeted.err();
    EXPECT_NE(greeted.out().find("open after 30 s"), std::string::npos) << greeted.out();
}

} // namespace
