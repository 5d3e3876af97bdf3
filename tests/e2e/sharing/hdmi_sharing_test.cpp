// With hdmi_cam on, start-up runs the HDMI video-sharing server: a local
// client in the box's network is answered on 127.0.0.1:10100; at most four
// clients at a time, a further one closed as it connects; a client that
// floods the server with requests gets a few log lines a second, the rest
// counted in one line.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "box_harness.h"
#include "common/program.h"
#include "e2e/hostile/net_storm_peer.h"

using namespace e2e;

namespace {

class HdmiSharingServer : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string why;
        if (!BoxProcess::available(&why)) GTEST_SKIP() << why;
        if (!installed("nsenter") || !installed("bash")) GTEST_SKIP() << "nsenter and bash are needed";
    }
};

// A greeting from a shell client in the box's network; the answer as hex
// (empty when none came).
std::string greet(const BoxProcess& box)
{
    std::vector<std::string> client =
        box.in_network({"timeout", "10", "bash", "-c",
                        "exec 3<>/dev/tcp/127.0.0.1/10100 && printf '\\0\\0\\0\\1\\2' >&3 && "
                        "head -c 36 <&3 | od -An -v -tx1 | tr -d ' \\n'"});
    return run_program(client, std::chrono::seconds(20)).out;
}

// Answer type 3 with 00 00 00 01.
const std::string kGreetingAnswer = "0000002003000000" "00000001" + std::string(48, '0');

TEST_F(HdmiSharingServer, WithHdmiCamOnItAnswersAtMostFourLocalClientsAndFloodsCostAFewLogLines)
{
    TestRoot root;
    root.set_setting("mpp", "hdmi_cam", "1");
    BoxProcess box(root);
    std::string answer;
    bool answered = wait_until(
        [&] {
            answer = greet(box);
            if (!answer.empty()) return true;
            std::this_thread::sleep_for(500ms); // not listening yet: try again a little later
            return false;
        },
        60s);
    ASSERT_TRUE(answered) << box.output();
    EXPECT_EQ(answer, kGreetingAnswer);

    // Twelve clients at once, held for four seconds: the first four stay,
    // the other eight are closed as they connect.
    ProgramRun crowd = run_program(storm_command(box, {"connect", "--port", "10100", "--conns", "12", "--hold", "4"}),
                                   60s);
    ASSERT_EQ(crowd.status, 0) << crowd.err;
    auto report = storm_report(crowd.out);
    EXPECT_EQ(report_number(report, "connected"), 12) << crowd.out;
    EXPECT_EQ(report_number(report, "closed"), 8) << crowd.out;
    // Gone, they leave their places to the next.
    EXPECT_TRUE(wait_until([&] { return greet(box) == kGreetingAnswer; }, 60s)) << box.output();

    // A megabyte of greetings, each answered: a few log lines a second, and
    // one with the count of the rest once the client is gone.
    const size_t log_before = box.output().size();
    ProgramRun flood = run_program(
        storm_command(box, {"send", "--port", "10100", "--hold", "5", "0000000102*209715"}), 120s);
    ASSERT_EQ(flood.status, 0) << flood.err;
    EXPECT_EQ(report_number(storm_report(flood.out), "sent"), 5 * 209715) << flood.out;
    ASSERT_TRUE(wait_until([&] { return box.output().find("lines not logged", log_before) != std::string::npos; },
                           60s))
        << box.output().substr(log_before, 8192);
    const std::string log = box.output().substr(log_before);
    // One line a greeting is some 23 MB.
    EXPECT_LT(log.size(), 128u * 1024) << log.substr(0, 8192);
    EXPECT_LT(count_of(log, " EN_HDMI_VS_MSG_ID_GREETING "), 1000u) << log.substr(0, 8192);
}

} // namespace
