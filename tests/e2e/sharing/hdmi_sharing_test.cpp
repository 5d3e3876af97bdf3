// With hdmi_cam on, start-up runs the HDMI video-sharing server: a local
// client in the box's network is answered on 127.0.0.1:10100.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "box_harness.h"
#include "common/program.h"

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

} // namespace

namespace {

TEST_F(HdmiSharingServer, WithHdmiCamOnItAnswersALocalClient)
{
    TestRoot root;
    root.set_setting("mpp", "hdmi_cam", "1");
    BoxProcess box(root);
    // A greeting from a shell client in the box's network: answer type 3 with 00 00 00 01.
    std::string answer;
    bool answered = wait_until(
        [&] {
            std::vector<std::string> client =
                box.in_network({"timeout", "10", "bash", "-c",
                                "exec 3<>/dev/tcp/127.0.0.1/10100 && printf '\\0\\0\\0\\1\\2' >&3 && "
                                "head -c 36 <&3 | od -An -v -tx1 | tr -d ' \\n'"});
            answer = run_program(client, std::chrono::seconds(20)).out;
            if (!answer.empty()) return true;
            std::this_thread::sleep_for(500ms); // not listening yet: try again a little later
            return false;
        },
        60s);
    ASSERT_TRUE(answered) << box.output();
    EXPECT_EQ(answer, "0000002003000000" "00000001" + std::string(48, '0'));
}

} // namespace
