// The Miracast sink of the running box against a stand-in P2P supplicant:
// advertised and listening once start-up is done, started again after the
// in-process quit command, and ended with the box on SIGTERM.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <memory>
#include <string>

#include "box_harness.h"
#include "unit/miracast/fake_supplicant.h"

using namespace e2e;
using namespace std::chrono_literals;

namespace {

constexpr uint32_t kMiracastQuit = 22;

TEST(MiracastSink, AdvertisesListensRestartsOnQuitAndEndsWithTheBox)
{
    TestRoot root;
    root.set_setting("mpp", "miracast_on", "1");
    mkdir(root.path("/var/run/wpa_supplicant").c_str(), 0755);
    FakeSupplicant supplicant(root.path("/var/run/wpa_supplicant/p2p0"));
    ASSERT_TRUE(supplicant.bound());

    BoxProcess box(root);
    ASSERT_TRUE(supplicant.wait_for("P2P_LISTEN 31536000")) << box.output();
    EXPECT_EQ(supplicant.count("WFD_SUBELEM_SET 0 000600111c4400c8"), 1u);

    // The quit command ends this sink instance (its group removed), and the
    // Miracast thread starts the next one.
    ASSERT_TRUE(root.send_command(kMiracastQuit, 0));
    EXPECT_TRUE(supplicant.wait_for("P2P_GROUP_REMOVE p2p0")) << box.output();
    EXPECT_TRUE(supplicant.wait_for("P2P_LISTEN 31536000", 2)) << box.output();

    // SIGTERM still ends the box, not just the sink.
    ASSERT_TRUE(box.signal(SIGTERM));
    int status = box.wait_exit(30s);
    ASSERT_NE(status, -1) << box.output();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << box.output();
}

} // namespace
