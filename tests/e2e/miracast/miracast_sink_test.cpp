// The Miracast sink of the running box against a stand-in P2P supplicant:
// advertised and listening once start-up is done, started again after the
// in-process quit command, and ended with the box on SIGTERM; as the owner
// of its own group, that group made again when it goes down.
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

// With miracast_type 2 the box owns a group from the start. When the
// supplicant reports its own p2p0 address disconnected (written in lower
// case, where the box reads its own in upper case), the group went down and
// is made again; a disconnect of an address that is neither the box's nor a
// known peer's changes nothing.
TEST(MiracastSink, OwnGroupThatGoesDownIsMadeAgain)
{
    TestRoot root;
    root.set_setting("mpp", "miracast_on", "1");
    root.set_setting("mpp", "miracast_type", "2");
    mkdir(root.path("/var/run/wpa_supplicant").c_str(), 0755);
    FakeSupplicant supplicant(root.path("/var/run/wpa_supplicant/p2p0"));
    ASSERT_TRUE(supplicant.bound());

    NamespaceOptions options;
    options.links.push_back("p2p0,mac=02:ab:cd:ef:0a:5b");
    BoxProcess box(root, options);
    ASSERT_TRUE(supplicant.wait_for("P2P_GROUP_ADD")) << box.output();
    ASSERT_TRUE(supplicant.attached());

    supplicant.event("CTRL-EVENT-DISCONNECTED bssid=02:ab:cd:ef:0a:5c reason=3 locally_generated=1");
    supplicant.event("CTRL-EVENT-DISCONNECTED bssid=02:ab:cd:ef:0a:5b reason=3 locally_generated=1");
    // Events are handled in turn: once a push-button request after them is
    // answered (WPS_PBC, as the group's owner does), both have been.
    supplicant.event("P2P-PROV-DISC-PBC-REQ 02:11:22:33:44:55 p2p_dev_addr=02:11:22:33:44:55"
                     " pri_dev_type=1-0050F204-1 name='Late Source' config_methods=0x188 dev_capab=0x25"
                     " group_capab=0x0");
    ASSERT_TRUE(supplicant.wait_for("WPS_PBC")) << box.output();
    EXPECT_EQ(supplicant.count("P2P_GROUP_ADD"), 2u) << box.output();
}

} // namespace
