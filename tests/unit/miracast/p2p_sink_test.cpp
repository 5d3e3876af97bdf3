#include "miracast/sink_hooks.h"
#include "miracast/wpa_p2p/wpa_cli.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/temp_dir.h"
#include "fake_supplicant.h"
#include "common/wait_until.h"
#include "main.h"
#include "mirror_ctrl.h"

namespace {

using namespace std::chrono_literals;

const std::string kPhone = "02:11:22:33:44:55";
const std::string kLaptop = "02:aa:bb:cc:dd:ee";

std::string found(const std::string& addr, const std::string& name)
{
    return "P2P-DEVICE-FOUND " + addr + " p2p_dev_addr=" + addr +
           " pri_dev_type=10-0050F204-5 name='" + name + "' config_methods=0x188 dev_capab=0x25 group_capab=0x0";
}

// One sink instance in a root of its own, with its supplicant faked.
class P2pSink : public ::testing::Test {
protected:
    void SetUp() override
    {
        setenv("BOX_ROOT", root_.path().c_str(), 1);
        mkdir(root_.path("var").c_str(), 0755);
        mkdir(root_.path("var/run").c_str(), 0755);
        mkdir(root_.path("var/run/wpa_supplicant").c_str(), 0755);
        mkdir(root_.path("tmp").c_str(), 0755);
        ctx_ = std::make_shared<CMirrorCtrl>();
        ctx_->dec_ch_num = 1;
        ctx_->miracast_sink_num = 1;
        spMirrorCtrlPtr = ctx_;
        supplicant_ = std::make_unique<FakeSupplicant>(root_.path("var/run/wpa_supplicant/p2p0"));
        ASSERT_TRUE(supplicant_->bound());
    }

    void run(int mode, int windows = 1)
    {
        ctx_->miracast_type = mode;
        ctx_->dec_ch_num = windows;
        sink_ = std::thread([windows] { miracast_run(windows, 3); });
        ASSERT_TRUE(wait_until([this] { return supplicant_->attached(); }, 15s));
    }

    void TearDown() override
    {
        if (sink_.joinable()) {
            miracast_quit();
            sink_.join();
        }
        sink_hooks() = SinkHooks{};
        supplicant_.reset();
        spMirrorCtrlPtr.reset();
        unsetenv("BOX_ROOT");
    }

    TempDir root_;
    std::shared_ptr<CMirrorCtrl> ctx_;
    std::unique_ptr<FakeSupplicant> supplicant_;
    std::thread sink_;
};

TEST_F(P2pSink, SingleSinkAdvertisesListensAndNegotiates)
{
    run(1);
    ASSERT_TRUE(supplicant_->wait_for("P2P_LISTEN 31536000"));
    EXPECT_EQ(supplicant_->count("WFD_SUBELEM_SET 0 000600111c4400c8"), 1u);
    EXPECT_EQ(supplicant_->count("P2P_GROUP_ADD"), 0u);

    // A phone showing a PIN, intent 7: we display its PIN and leave it the
    // group owner's role to negotiate (intent 1).
    supplicant_->event(found(kPhone, "Phone"));
    supplicant_->event("P2P-PROV-DISC-SHOW-PIN " + kPhone + " 12345670 p2p_dev_addr=" + kPhone +
                       " pri_dev_type=10-0050F204-5 name='Phone' config_methods=0x188");
    supplicant_->event("P2P-GO-NEG-REQUEST " + kPhone + " dev_passwd_id=1 go_intent=7");
    EXPECT_TRUE(supplicant_->wait_for("P2P_CONNECT " + kPhone + " 12345670 display go_intent=1"));

    // A push-button laptop that insists on owning the group (intent 15).
    supplicant_->event(found(kLaptop, "Laptop"));
    supplicant_->event("P2P-PROV-DISC-PBC-REQ " + kLaptop + " p2p_dev_addr=" + kLaptop +
                       " pri_dev_type=1-0050F204-1 name='Laptop' config_methods=0x188");
    supplicant_->event("P2P-GO-NEG-REQUEST " + kLaptop + " dev_passwd_id=4 go_intent=15");
    EXPECT_TRUE(supplicant_->wait_for("P2P_CONNECT " + kLaptop + " pbc go_intent=14"));

    // A failed negotiation returns to listening; a peer never found is not
    // answered.
    supplicant_->event("P2P-GO-NEG-REQUEST 02:00:00:00:00:01 dev_passwd_id=4 go_intent=3");
    supplicant_->event("P2P-GO-NEG-FAILURE status=1");
    ASSERT_TRUE(supplicant_->wait_for("P2P_LISTEN 31536000", 2));
    for (const std::string& command : supplicant_->commands())
        EXPECT_EQ(command.find("02:00:00:00:00:01"), std::string::npos) << command;

    // Quitting removes the group and ends the instance.
    miracast_quit();
    sink_.join();
    EXPECT_EQ(supplicant_->count("P2P_GROUP_REMOVE p2p0"), 1u);
}

// As client, the box counts the group owner's link when the address the
// supplicant names is the owner's device address, or its interface address
// by either rule (top bit of the fifth octet flipped, or its low digit 3
// above); a link counted keeps the box from listening when the group goes.
TEST_F(P2pSink, AsClientTheOwnersLinkIsKnownByEitherAddressRule)
{
    run(1);
    ASSERT_TRUE(supplicant_->wait_for("P2P_LISTEN 31536000"));
    // Events are handled in order: the answer to another peer's request
    // shows that every line before it was seen.
    supplicant_->event(found(kLaptop, "Laptop"));
    size_t marks = 0;
    const auto group_removed_listens = [&] {
        const size_t before = supplicant_->count("P2P_LISTEN 31536000");
        supplicant_->event("P2P-GROUP-REMOVED p2p-p2p0-0 client reason=REQUESTED");
        supplicant_->event("P2P-GO-NEG-REQUEST " + kLaptop + " dev_passwd_id=4 go_intent=3");
        EXPECT_TRUE(supplicant_->wait_for("P2P_CONNECT " + kLaptop + " pbc go_intent=1", ++marks));
        return supplicant_->count("P2P_LISTEN 31536000") == before + 1;
    };

    supplicant_->event(found(kPhone, "Phone"));
    supplicant_->event("P2P-PROV-DISC-PBC-REQ " + kPhone + " p2p_dev_addr=" + kPhone);
    supplicant_->event("P2P-GO-NEG-REQUEST " + kPhone + " dev_passwd_id=4 go_intent=15");
    ASSERT_TRUE(supplicant_->wait_for("P2P_CONNECT " + kPhone + " pbc go_intent=14"));
    // Not yet client: a link is not counted.
    supplicant_->event("CTRL-EVENT-CONNECTED - Connection to " + kPhone + " completed [id=0 id_str=]");
    EXPECT_TRUE(group_removed_listens());
    supplicant_->event("P2P-GO-NEG-SUCCESS role=client freq=2437 ht40=0 peer_dev=" + kPhone +
                       " peer_iface=02:11:22:33:c4:55 wps_method=PBC");

    struct Case {
        std::string address;
        bool owner;
    };
    for (const Case& c : std::vector<Case>{{kPhone, true},
                                           {"02:11:22:33:c4:55", true},
                                           {"02:11:22:33:47:55", true},
                                           {"02:11:22:33:44:56", false},
                                           {"02:11:22:33:41:55", false}}) {
        supplicant_->event("CTRL-EVENT-CONNECTED - Connection to " + c.address + " completed [id=0 id_str=]");
        EXPECT_EQ(group_removed_listens(), !c.owner) << c.address;
        // Its link going down is known by the same rules.
        supplicant_->event("CTRL-EVENT-DISCONNECTED bssid=" + c.address + " reason=3 locally_generated=1");
        EXPECT_TRUE(group_removed_listens()) << c.address;
    }
    // A disconnect with nothing counted leaves the count at 0, not below.
    supplicant_->event("CTRL-EVENT-DISCONNECTED bssid=" + kPhone + " reason=3 locally_generated=1");
    supplicant_->event("CTRL-EVENT-CONNECTED - Connection to " + kPhone + " completed [id=0 id_str=]");
    EXPECT_FALSE(group_removed_listens());
}

TEST_F(P2pSink, FullScreenAdmitsOnlyWhenTheLockAllows)
{
    // One window, one source shown, the screen locked: the request is dropped.
    ctx_->media_num = 1;
    ctx_->screen_lock = 1;
    int quits = 0;
    sink_hooks().notify_quit = [this, &quits](bool) {
        ++quits;
        ctx_->media_num = 0;
    };
    run(1);
    ASSERT_TRUE(supplicant_->wait_for("P2P_LISTEN 31536000"));
    supplicant_->event(found(kLaptop, "Laptop"));
    supplicant_->event("P2P-GO-NEG-REQUEST " + kLaptop + " dev_passwd_id=4 go_intent=3");
    // Events are handled in order: this one's answer shows the request was seen.
    supplicant_->event("P2P-GO-NEG-FAILURE status=1");
    ASSERT_TRUE(supplicant_->wait_for("P2P_LISTEN 31536000", 2));
    EXPECT_EQ(supplicant_->count("P2P_CONNECT " + kLaptop + " pbc go_intent=1"), 0u);

    // Unlocked: the shown source is asked to end, and once it has, the
    // request is answered.
    ctx_->screen_lock = 0;
    supplicant_->event("P2P-GO-NEG-REQUEST " + kLaptop + " dev_passwd_id=4 go_intent=3");
    EXPECT_TRUE(supplicant_->wait_for("P2P_CONNECT " + kLaptop + " pbc go_intent=1"));
    miracast_quit();
    sink_.join();
    EXPECT_EQ(quits, 1);
}

TEST_F(P2pSink, FullWindowsAdmitOnceTheOldestSourceEnded)
{
    // Four windows all in use, one of them by a Miracast source, which is
    // as many as the single-sink mode allows: the oldest source is asked to
    // end, and once its window is free the request is answered, whatever the
    // oldest source was.
    ctx_->media_num = 4;
    ctx_->miracast_num = 1;
    ctx_->miracast_sink_num = 1;
    ctx_->screen_lock = 0;
    std::atomic<int> oldest_ended{0};
    sink_hooks().notify_quit = [this, &oldest_ended](bool oldest_only) {
        if (oldest_only) ++oldest_ended;
        ctx_->media_num = 3;
    };
    run(1, 4);
    ASSERT_TRUE(supplicant_->wait_for("P2P_LISTEN 31536000"));
    supplicant_->event(found(kLaptop, "Laptop"));
    supplicant_->event("P2P-GO-NEG-REQUEST " + kLaptop + " dev_passwd_id=4 go_intent=3");
    EXPECT_TRUE(supplicant_->wait_for("P2P_CONNECT " + kLaptop + " pbc go_intent=1"));
    EXPECT_EQ(oldest_ended.load(), 1);
}

TEST_F(P2pSink, GroupOwnerModeAdmitsByWps)
{
    snprintf(ctx_->pin_code, sizeof(ctx_->pin_code), "%s", "87654321");
    run(2);
    ASSERT_TRUE(supplicant_->wait_for("P2P_GROUP_ADD"));
    EXPECT_EQ(supplicant_->count("P2P_LISTEN 31536000"), 0u);
    supplicant_->event(found(kLaptop, "Laptop"));
    supplicant_->event("P2P-PROV-DISC-PBC-REQ " + kLaptop + " p2p_dev_addr=" + kLaptop);
    EXPECT_TRUE(supplicant_->wait_for("WPS_PBC"));
    supplicant_->event(found(kPhone, "Phone"));
    supplicant_->event("P2P-PROV-DISC-SHOW-PIN " + kPhone + " 12345670 p2p_dev_addr=" + kPhone);
    EXPECT_TRUE(supplicant_->wait_for("WPS_PIN " + kPhone + " 87654321"));
}

} // namespace
