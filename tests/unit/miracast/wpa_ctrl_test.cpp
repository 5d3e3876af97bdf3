// The supplicant's control-interface client against a stand-in supplicant
// socket: local socket names, replies and the event lines that come before
// them, ATTACH, and what a silent or vanished supplicant gives.
#include "miracast/wpa_p2p/wpa_ctrl.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "common/temp_dir.h"
#include "common/wait_until.h"
#include "fake_supplicant.h"

namespace {

using namespace std::chrono_literals;

class WpaCtrl : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir_.made());
        mkdir(dir_.path("tmp").c_str(), 0755);
        mkdir(dir_.path("clients").c_str(), 0755);
        root_ = std::make_unique<ScopedEnv>("BOX_ROOT", dir_.path());
        supplicant_ = std::make_unique<FakeSupplicant>(dir_.path("p2p0"));
        ASSERT_TRUE(supplicant_->bound());
    }
    void TearDown() override
    {
        for (wpa_ctrl* c : opened_) wpa_ctrl_close(c);
        supplicant_.reset();
        root_.reset();
    }

    wpa_ctrl* open(const char* cli_path = nullptr)
    {
        wpa_ctrl* c = wpa_ctrl_open2(dir_.path("p2p0").c_str(), cli_path);
        if (c) opened_.push_back(c);
        return c;
    }
    void close(wpa_ctrl* c)
    {
        std::erase(opened_, c);
        wpa_ctrl_close(c);
    }

    // The number that ends a local socket name ("...-7" gives 7).
    static int counter_of(const wpa_ctrl* c)
    {
        std::string path = c->local.sun_path;
        return std::atoi(path.substr(path.rfind('-') + 1).c_str());
    }

    TempDir dir_;
    std::unique_ptr<ScopedEnv> root_;
    std::unique_ptr<FakeSupplicant> supplicant_;
    std::vector<wpa_ctrl*> opened_;
};

// The event lines the client hands on while it waits for a reply.
std::vector<std::string> g_events;
void record_event(char* msg, size_t len)
{
    // Terminated where the length says.
    g_events.push_back(std::string(msg, len) + (msg[len] == '\0' ? "" : "<unterminated>"));
}

TEST_F(WpaCtrl, LocalSocketsAreNumberedPerProcessAndAStaleOneIsReplaced)
{
    const std::string pid = std::to_string(getpid());
    wpa_ctrl* first = open(dir_.path("clients").c_str());
    ASSERT_NE(first, nullptr);
    const int n = counter_of(first);
    EXPECT_EQ(std::string(first->local.sun_path),
              dir_.path("clients") + "/wpa_ctrl_" + pid + "-" + std::to_string(n));
    // Without a folder of its own the socket goes to the box's /tmp.
    wpa_ctrl* second = open();
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(std::string(second->local.sun_path), dir_.path("tmp") + "/wpa_ctrl_" + pid + "-" + std::to_string(n + 1));

    // Closing removes the socket file.
    const std::string second_path = second->local.sun_path;
    EXPECT_TRUE(TempDir::file_exists(second_path));
    close(second);
    EXPECT_FALSE(TempDir::file_exists(second_path));

    // A socket file left under the next name (an earlier process with the
    // same id) is removed and the name taken.
    const std::string stale = dir_.path("clients") + "/wpa_ctrl_" + pid + "-" + std::to_string(n + 2);
    int left = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", stale.c_str());
    ASSERT_EQ(bind(left, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(left);
    ASSERT_TRUE(TempDir::file_exists(stale));
    wpa_ctrl* third = open(dir_.path("clients").c_str());
    ASSERT_NE(third, nullptr);
    EXPECT_EQ(std::string(third->local.sun_path), stale);
    // It works: the supplicant answers on it.
    char reply[64];
    size_t len = sizeof reply;
    ASSERT_EQ(wpa_ctrl_request(third, "PING", 4, reply, &len, nullptr), 0);
    EXPECT_EQ(std::string(reply, len), "PONG\n");

    // No supplicant there: nothing is opened, and nothing left behind.
    const auto files = [&] {
        auto entries = std::filesystem::directory_iterator(dir_.path("clients"));
        return std::distance(begin(entries), end(entries));
    };
    const auto before = files();
    EXPECT_EQ(wpa_ctrl_open2(dir_.path("nobody").c_str(), dir_.path("clients").c_str()), nullptr);
    EXPECT_EQ(files(), before);
}

TEST_F(WpaCtrl, EventLinesBeforeTheReplyGoToTheCallback)
{
    wpa_ctrl* c = open();
    ASSERT_NE(c, nullptr);
    supplicant_->script("STATUS", "wpa_state=INACTIVE\np2p_device_address=02:00:00:00:01:00\n",
                        {"<3>P2P-DEVICE-FOUND 02:11:22:33:44:55 p2p_dev_addr=02:11:22:33:44:55",
                         "<2>CTRL-EVENT-SCAN-STARTED "});
    g_events.clear();
    char reply[256];
    size_t len = sizeof reply;
    ASSERT_EQ(wpa_ctrl_request(c, "STATUS", 6, reply, &len, record_event), 0);
    EXPECT_EQ(std::string(reply, len), "wpa_state=INACTIVE\np2p_device_address=02:00:00:00:01:00\n");
    EXPECT_EQ(g_events, (std::vector<std::string>{
                            "<3>P2P-DEVICE-FOUND 02:11:22:33:44:55 p2p_dev_addr=02:11:22:33:44:55",
                            "<2>CTRL-EVENT-SCAN-STARTED "}));

    // Without a callback the events are passed over all the same.
    len = sizeof reply;
    ASSERT_EQ(wpa_ctrl_request(c, "STATUS", 6, reply, &len, nullptr), 0);
    EXPECT_EQ(len, 56u);

    // An event that fills the buffer is cut at its last byte.
    supplicant_->script("PING", "PONG\n", {"<3>P2P-GROUP-STARTED p2p-p2p0-0 client"});
    g_events.clear();
    char small[16];
    len = sizeof small;
    ASSERT_EQ(wpa_ctrl_request(c, "PING", 4, small, &len, record_event), 0);
    EXPECT_EQ(std::string(small, len), "PONG\n");
    EXPECT_EQ(g_events, std::vector<std::string>{"<3>P2P-GROUP-ST"});

    // An empty reply is a reply.
    supplicant_->script("LIST_NETWORKS", "");
    len = sizeof reply;
    ASSERT_EQ(wpa_ctrl_request(c, "LIST_NETWORKS", 13, reply, &len, nullptr), 0);
    EXPECT_EQ(len, 0u);
}

TEST_F(WpaCtrl, AttachTakesOnlyOkAndThenEventsWait)
{
    struct Case {
        std::string reply;
        int result;
    };
    for (const Case& c : std::vector<Case>{{"OK\n", 0}, {"FAIL\n", -1}, {"OK", -1}, {"OK\nOK\n", -1}}) {
        supplicant_->script("ATTACH", c.reply);
        supplicant_->script("DETACH", c.reply);
        wpa_ctrl* conn = open();
        ASSERT_NE(conn, nullptr);
        EXPECT_EQ(wpa_ctrl_attach(conn), c.result) << c.reply;
        EXPECT_EQ(wpa_ctrl_detach(conn), c.result) << c.reply;
        close(conn);
    }

    supplicant_->script("ATTACH", "OK\n");
    wpa_ctrl* monitor = open();
    ASSERT_NE(monitor, nullptr);
    ASSERT_EQ(wpa_ctrl_attach(monitor), 0);
    EXPECT_EQ(wpa_ctrl_pending(monitor), 0);
    supplicant_->event("P2P-GROUP-REMOVED p2p-p2p0-0 GO reason=REQUESTED");
    ASSERT_TRUE(wait_until([&] { return wpa_ctrl_pending(monitor) == 1; }));
    char buf[128];
    size_t len = sizeof buf;
    ASSERT_EQ(wpa_ctrl_recv(monitor, buf, &len), 0);
    EXPECT_EQ(std::string(buf, len), "<3>P2P-GROUP-REMOVED p2p-p2p0-0 GO reason=REQUESTED");
    EXPECT_EQ(wpa_ctrl_pending(monitor), 0);
}

TEST_F(WpaCtrl, AVanishedSupplicantFailsTheRequest)
{
    wpa_ctrl* c = open();
    ASSERT_NE(c, nullptr);
    supplicant_.reset(); // its socket is gone
    char reply[64];
    size_t len = sizeof reply;
    EXPECT_EQ(wpa_ctrl_request(c, "PING", 4, reply, &len, nullptr), -1);
}

// A suite of its own: it waits out the ten seconds a reply is given.
class WpaCtrlSilence : public WpaCtrl {};

TEST_F(WpaCtrlSilence, ASupplicantThatNeverAnswersTimesOutAfterTenSeconds)
{
    wpa_ctrl* c = open();
    ASSERT_NE(c, nullptr);
    // Events keep coming, but no reply: they do not end the wait early.
    supplicant_->script("P2P_FIND", std::nullopt, {"<3>CTRL-EVENT-SCAN-STARTED "});
    g_events.clear();
    char reply[64];
    size_t len = sizeof reply;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(wpa_ctrl_request(c, "P2P_FIND", 8, reply, &len, record_event), -2);
    const auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_GE(waited, 10s);
    EXPECT_LT(waited, 60s);
    EXPECT_EQ(g_events, std::vector<std::string>{"<3>CTRL-EVENT-SCAN-STARTED "});
}

} // namespace
