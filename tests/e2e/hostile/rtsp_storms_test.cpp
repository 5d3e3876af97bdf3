// The restreaming RTSP server under hostile peers: clients sending an
// endless header line or a request body of megabytes are dropped at 64 KiB
// each, connections over the listener's cap are closed at once, and a real
// client is served meanwhile;
// connections whose request head trickles in, or that send nothing, are
// closed 10 s after their accept, and one address holds at most four of
// them; a client that stops reading holds back no other viewer, while one
// that only receives stays.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/media_tools.h"
#include "common/search_path.h"
#include "common/temp_dir.h"
#include "storm_peer.h"

using namespace e2e;
using namespace std::chrono_literals;

namespace {

class RtspStorms : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string why;
        if (!BoxProcess::available(&why)) GTEST_SKIP() << why;
        if (!installed("curl") || !installed("nsenter")) GTEST_SKIP() << "needs curl and nsenter";
        // A multishow sender of the RTSP kind serves its screen on port 554.
        root_.set_setting("multishow", "multishow_on", "1");
        root_.set_setting("multishow", "multishow_type", "2");
        root_.set_setting("multishow", "multishow_mode", "1");
        box_ = std::make_unique<BoxProcess>(root_);
        ASSERT_TRUE(wait_until([&] { return box_->listening(554); }, 60s)) << box_->output();
        ASSERT_TRUE(wait_startup_over(root_)) << box_->output();
    }

    // An RTSP OPTIONS from curl: the status code ("200"), or what went wrong.
    // The client has an address of its own (the storms come from others).
    std::string options()
    {
        ProgramRun run = run_program(box_->in_network({"curl", "-s", "--max-time", "30", "--interface",
                                                       "host!" + std::string(kClientAddress), "-o", "/dev/null",
                                                       "-w", "%{response_code}", "rtsp://127.0.0.1/live"}),
                                     60s);
        return run.out;
    }

    static constexpr const char* kClientAddress = "127.0.0.2";

    TestRoot root_;
    std::unique_ptr<BoxProcess> box_;
};

TEST_F(RtspStorms, EndlessHeaderLinesAndLongBodiesAreDroppedAndConnectionsCapped)
{
    ASSERT_EQ(options(), "200");
    const long rss_before = resident_kib(*box_);

    // 40 connections at a time from ten addresses, 200 in all, each sending
    // 16 MiB of one header line: kept whole, the 20 sessions alive at a time
    // hold over 320 MiB.
    Program storm(storm_command(*box_, {"send", "--port", "554", "--conns", "40", "--total", "200", "--for", "60",
                                        "--hold", "60", "--bind", "127.0.0.10", "--addresses", "10",
                                        "4f5054494f4e53202a20525453502f312e300d0a582d4c6f6e673a20",
                                        "61*16777216"}));
    // A client meanwhile is answered, once the server has a free place.
    EXPECT_TRUE(wait_until([&] { return options() == "200"; }, 60s));
    ASSERT_EQ(storm.wait(180s), 0) << storm.err();
    auto report = storm_report(storm.out());
    EXPECT_EQ(report_number(report, "connected"), 200) << storm.out();
    EXPECT_EQ(report_number(report, "closed"), 200) << storm.out();
    // Kept whole, the lines would be hundreds of megabytes; cut at 64 KiB,
    // 20 sessions hold little more than a megabyte.
    const long grown = resident_kib(*box_) - rss_before;
    printf("resident memory grew by %ld KiB\n", grown);
    EXPECT_LT(grown, 128 * 1024) << grown << " KiB more resident memory";

    // Requests whose bodies run to 60 MB: no request of this server needs more
    // than a few KiB, and each connection is dropped once its body is past
    // 64 KiB, long before the megabyte sent (kept, four would hold 240 MB).
    const std::string body_head = "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\nContent-Length: 60000000\r\n\r\n";
    ProgramRun bodies = run_program(storm_command(*box_, {"send", "--port", "554", "--conns", "4", "--total", "4",
                                                          "--for", "30", "--hold", "30", to_hex(body_head),
                                                          "62*1048576"}),
                                    90s);
    ASSERT_EQ(bodies.status, 0) << bodies.err;
    auto bodies_report = storm_report(bodies.out);
    EXPECT_EQ(report_number(bodies_report, "connected"), 4) << bodies.out;
    EXPECT_EQ(report_number(bodies_report, "closed"), 4) << bodies.out;
    EXPECT_TRUE(wait_until([&] { return options() == "200"; }, 60s));
}

// The longest time between two video packets, by their timestamps, of what
// ffprobe listed ("pts_time" a line), counting the pairs that reach into
// from .. to (timestamps, s), and the time from the last packet to `to`;
// -1 with no packet before `to`.
double longest_gap(const std::string& listing, double from, double to)
{
    std::istringstream lines(listing);
    double longest = -1, last = -1;
    for (std::string line; std::getline(lines, line);) {
        char* end = nullptr;
        const double t = std::strtod(line.c_str(), &end);
        if (end == line.c_str()) continue; // "N/A"
        if (last >= 0 && t > from && last < to) longest = std::max(longest, t - last);
        last = t;
    }
    return last < 0 || last >= to ? longest : std::max(longest, to - last);
}

// A suite of its own, so that it runs beside the storms. The output is
// 1280 x 720, so that the encoder of the screen keeps its pace on a busy
// machine: what is measured is whether a stuck client holds the others up.
class RtspViewers : public RtspStorms {
protected:
    void SetUp() override
    {
        root_.set_setting("mpp", "video_hdmi_res", "1280x720P60");
        RtspStorms::SetUp();
    }
};

// Whether a line of `log` holds both parts.
bool line_with(const std::string& log, const std::string& a, const std::string& b)
{
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);)
        if (line.find(a) != std::string::npos && line.find(b) != std::string::npos) return true;
    return false;
}

// A client that stops reading holds back no other: a viewer over UDP sees
// its stream go on while the stuck client's buffers fill and its backlog
// grows (a send waiting on the stuck one stopped it for good), and the
// stuck one is dropped alone once what was sent to it has not gone for
// 10 s. A client that only receives over TCP (no keep-alive, no RTCP)
// stays past the 65 s silence limit: the media sent to it count.
TEST_F(RtspViewers, AStuckClientHoldsBackNoViewerAndOneThatOnlyReceivesStays)
{
    if (!have_ffmpeg() || !installed("gst-launch-1.0")) GTEST_SKIP() << "needs ffmpeg, ffprobe and gst-launch-1.0";
    // A noisy picture cast to the box: its stream runs at hundreds of KB a
    // second, so a client that does not read fills its buffers in seconds.
    TempDir dir;
    const std::string clip = dir.path("noise.h264");
    ASSERT_TRUE(make_stream(clip, "h264", "testsrc2=s=320x180:r=10,noise=alls=60:allf=t", 100, 10,
                            {"-preset", "ultrafast"}));
    Program caster(sender_command(*box_, {"--name", "noise", "--cap", "3,1,7", "--heartbeat", "2", "--fps", "10",
                                          "--loop", "--video", clip, "hello", "vstart", "video"}));
    const std::string url = "rtsp://127.0.0.1/live";
    ASSERT_TRUE(wait_until(
        [&] {
            ProgramRun probe = run_program(box_->in_network({"ffprobe", "-v", "error", "-rtsp_transport", "tcp",
                                                             "-show_entries", "stream=codec_name", "-of", "csv=p=0",
                                                             url}),
                                           30s);
            if (probe.out.find("h264") != std::string::npos) return true;
            std::this_thread::sleep_for(500ms); // no stream headers yet: ask again a little later
            return false;
        },
        90s))
        << box_->output();

    // The viewer first. Its pictures are timed as they arrive (on the wall
    // clock), not as the box stamps them (when they were taken): a picture
    // held up on its way counts as late.
    const size_t started_before = count_of(box_->output(), "Start ...");
    Program viewer(box_->in_network({"ffprobe", "-v", "error", "-rtsp_transport", "udp",
                                     "-use_wallclock_as_timestamps", "1", "-select_streams", "v", "-show_entries",
                                     "packet=pts_time", "-of", "csv=p=0", "-read_intervals", "%+40", url}));
    ASSERT_TRUE(wait_until([&] { return count_of(box_->output(), "Start ...") >= started_before + 1; }, 60s))
        << box_->output();
    const auto received_from = std::chrono::steady_clock::now();
    const std::string received = dir.path("received.h264");
    Program receiver(box_->in_network(with_own_home(
        dir.path("home"), {"gst-launch-1.0", "-q", "rtspsrc", "location=" + url, "protocols=tcp", "do-rtcp=false",
                           "do-rtsp-keep-alive=false", "!", "rtph264depay", "!", "filesink", "location=" + received})));
    ASSERT_TRUE(wait_until([&] { return count_of(box_->output(), "Start ...") >= started_before + 2; }, 60s))
        << box_->output();
    // From an address of its own, asks for the stream over TCP, reads the
    // replies and then nothing more, with a receive buffer of a few KB.
    const std::string stuck_address = "127.0.0.3";
    Program stuck(storm_command(
        *box_, {"stall", "--port", "554", "--bind", stuck_address, "--for", "30", "--hold", "60",
                to_hex("DESCRIBE " + url + " RTSP/1.0\r\nCSeq: 1\r\n\r\nSETUP " + url +
                       "/track0 RTSP/1.0\r\nCSeq: 2\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n"
                       "PLAY " + url + " RTSP/1.0\r\nCSeq: 3\r\nSession: 1\r\n\r\n")}));
    ASSERT_TRUE(wait_until([&] { return stuck.out().find("replied=1") != std::string::npos; }, 60s))
        << stuck.out() << stuck.err();
    const auto stopped_reading = std::chrono::steady_clock::now();
    const double stopped_reading_wall =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();

    // Its buffers fill within seconds; 10 s later it is dropped by its send
    // time-out, not at 65 s by the one of silence. A sender that waited on
    // it would hang the box's stream: that fails here, within 40 s.
    const bool dropped = wait_until([&] { return line_with(box_->output(), stuck_address, ",errcode 110 "); }, 40s);
    const double after = std::chrono::duration<double>(std::chrono::steady_clock::now() - stopped_reading).count();
    ASSERT_TRUE(dropped) << "the stuck client was not dropped within 40 s\n" << box_->output();
    printf("the stuck client was dropped %.1f s after it stopped reading\n", after);
    EXPECT_GE(after, 8.0);
    EXPECT_LE(after, 30.0);

    // The viewer's stream went on while the stuck client was there (and a
    // second after). A send waiting on the stuck client stands the stream
    // still for most of that time; a busy machine holds the viewer up for a
    // second or two.
    ASSERT_EQ(viewer.wait(120s), 0) << viewer.err();
    const double gap = longest_gap(viewer.out(), stopped_reading_wall, stopped_reading_wall + after + 1);
    printf("longest gap of the UDP viewer while the stuck client was there: %.3f s\n", gap);
    EXPECT_GE(gap, 0) << viewer.out();
    EXPECT_LT(gap, after / 2) << "the viewer's stream stood still";
    ASSERT_EQ(stuck.wait(120s), 0) << stuck.err();
    const long unread = report_number(storm_report(stuck.out()), "unread");
    printf("the stuck client held %ld bytes unread\n", unread);
    EXPECT_GE(unread, 1024) << "the stuck client was sent nothing after it stopped reading";

    // The receiving one is still served past 65 s.
    std::this_thread::sleep_until(received_from + 70s);
    ASSERT_TRUE(receiver.running()) << receiver.err();
    // (Its size alone: read whole, tens of MB, the file took minutes of a
    // busy machine's time in the test's unoptimised code.)
    const auto size = [&] {
        std::error_code error;
        const uintmax_t bytes = std::filesystem::file_size(received, error);
        return error ? 0 : bytes;
    };
    const uintmax_t at_70s = size();
    EXPECT_TRUE(wait_until([&] { return size() > at_70s; }, 20s)) << "nothing received after 70 s";
    EXPECT_EQ(count_of(box_->output(), ",errcode 110 "), 1u) << box_->output();
}

// Twenty connections from five addresses, all the places the server has:
// ten write a request head a byte every 2 s, ten send nothing. Each is
// closed 10 s after its accept, and a client is answered then, while a byte
// a minute would have held a place for good, and silence for 65 s.
// Then connections that send nothing from one address, each re-opened as
// soon as it is closed: four of them are kept, the others are closed at
// their accept (in a few log lines), and a client is answered meanwhile.
TEST_F(RtspStorms, TricklingAndSilentConnectionsHoldAPlaceTenSecondsAndOneAddressHoldsFour)
{
    const std::string head = to_hex("OPTIONS rtsp://127.0.0.1/live RTSP/1.0\r\nCSeq: 1\r\n\r\n");
    Program drip(storm_command(*box_, {"drip", "--port", "554", "--conns", "10", "--bind", "127.0.0.10", "--addresses",
                                       "3", "--every", "2000", "--for", "60", head}));
    Program silent(storm_command(
        *box_, {"connect", "--port", "554", "--conns", "10", "--bind", "127.0.0.20", "--addresses", "3", "--hold", "60"}));
    // Once both have connected, a client comes after them and finds every
    // place taken...
    ASSERT_TRUE(wait_until([&] { return drip.out().find("opened=10") != std::string::npos; }, 30s)) << drip.out();
    ASSERT_TRUE(wait_until([&] { return silent.out().find("opened=10") != std::string::npos; }, 30s)) << silent.out();
    ASSERT_TRUE(wait_until([&] { return options() != "200"; }, 30s)) << box_->output();
    // (The line may come just after the close the client saw.)
    EXPECT_TRUE(wait_until([&] {
        return box_->output().find("rtsp_server_listen: 20 sessions, a new client refused") != std::string::npos;
    }, 10s)) << box_->output();
    // ... until they are closed.
    EXPECT_TRUE(wait_until([&] { return options() == "200"; }, 40s)) << box_->output();
    ASSERT_EQ(drip.wait(90s), 0) << drip.err();
    ASSERT_EQ(silent.wait(90s), 0) << silent.err();
    for (const Program* storm : {&drip, &silent}) {
        auto report = storm_report(storm->out());
        EXPECT_EQ(report_number(report, "connected"), 10) << storm->out();
        EXPECT_EQ(report_number(report, "closed"), 10) << storm->out();
        EXPECT_GE(report_number(report, "first_close_ms"), 9900) << storm->out();
        EXPECT_LE(report_number(report, "last_close_ms"), 30000) << storm->out();
    }

    // 24 from one address for 8 s, each re-opened 5 ms after it is closed.
    const size_t log_before = box_->output().size();
    Program one_address(
        storm_command(*box_, {"hold", "--port", "554", "--conns", "24", "--every", "5", "--for", "8"}));
    ASSERT_TRUE(wait_until([&] { return box_->output().find("rtsp_server_listen:", log_before) != std::string::npos; },
                           30s))
        << box_->output().substr(log_before);
    int answered = 0;
    for (int i = 0; i < 5; ++i) answered += options() == "200";
    EXPECT_EQ(answered, 5) << box_->output().substr(log_before, 16384);
    ASSERT_EQ(one_address.wait(60s), 0) << one_address.err();
    auto report = storm_report(one_address.out());
    const long refused = report_number(report, "closed");
    printf("%ld connections from one address closed\n", refused);
    EXPECT_GE(refused, 200) << one_address.out();
    // A few lines a second, and the count of the rest.
    ASSERT_TRUE(wait_until([&] {
        return options() == "200" &&
               box_->output().find("refused clients ", log_before) != std::string::npos;
    }, 30s)) << box_->output().substr(log_before, 16384);
    const std::string log = box_->output().substr(log_before);
    const size_t lines = count_of(log, " connections without a request, a new one refused");
    printf("%zu lines of refusals, %zu bytes of log\n", lines, log.size());
    EXPECT_LT(lines, 100u) << log.substr(0, 16384);
}

} // namespace
