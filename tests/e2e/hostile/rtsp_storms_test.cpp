// The restreaming RTSP server under hostile peers: clients sending an
// endless header line are dropped at 64 KiB each, connections over the
// listener's cap are closed at once, and a real client is served meanwhile.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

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
    std::string options()
    {
        ProgramRun run = run_program(box_->in_network({"curl", "-s", "--max-time", "30", "-o", "/dev/null", "-w",
                                                       "%{response_code}", "rtsp://127.0.0.1/live"}),
                                     60s);
        return run.out;
    }

    TestRoot root_;
    std::unique_ptr<BoxProcess> box_;
};

TEST_F(RtspStorms, EndlessHeaderLinesAreDroppedAndConnectionsCapped)
{
    ASSERT_EQ(options(), "200");
    const long rss_before = resident_kib(*box_);

    // 40 connections at a time, 200 in all, each sending 16 MiB of one
    // header line: kept whole, the 20 sessions alive at a time hold over
    // 320 MiB.
    Program storm(storm_command(*box_, {"send", "--port", "554", "--conns", "40", "--total", "200", "--for", "60",
                                        "--hold", "60", "4f5054494f4e53202a20525453502f312e300d0a582d4c6f6e673a20",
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

    // 30 idle connections at once: 20 are kept (16 clients and a margin),
    // the rest closed at once; then they leave, and a client is served.
    ProgramRun idle = run_program(storm_command(*box_, {"connect", "--port", "554", "--conns", "30", "--hold", "15"}), 60s);
    ASSERT_EQ(idle.status, 0) << idle.err;
    auto idle_report = storm_report(idle.out);
    EXPECT_EQ(report_number(idle_report, "connected"), 30) << idle.out;
    EXPECT_EQ(report_number(idle_report, "closed"), 10) << idle.out;
    EXPECT_NE(box_->output().find("rtsp_server_listen: 20 sessions, a new client refused"), std::string::npos);
    EXPECT_TRUE(wait_until([&] { return options() == "200"; }, 60s));
}

} // namespace
