// Where uevents come from: the netlink socket takes only what the kernel
// sent, and under a root every text sent to run/uevent reaches each
// subscriber once, whole and terminated.
#include "hotplug/uevent_source.h"

#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "common/child_process.h"
#include "common/temp_dir.h"

using namespace std::string_literals;

namespace {

bool readable(int fd, int timeout_ms = 5000)
{
    struct pollfd pfd = {fd, POLLIN, 0};
    return poll(&pfd, 1, timeout_ms) == 1;
}

int send_to_root(const std::string& root, const std::string& text)
{
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    std::string path = root + "/run/uevent";
    memcpy(addr.sun_path, path.c_str(), path.size());
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ssize_t sent = sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    close(fd);
    return sent == static_cast<ssize_t>(text.size()) ? 0 : -1;
}

// In a child of its own, in network and user namespaces of their own where
// no other uevent arrives: what the box's socket hears is what the test sent.
std::string forged_datagram_outcome()
{
    if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return "skip: no namespaces";
    int box = open_uevent_netlink();
    if (box < 0) return "no netlink socket";
    struct sockaddr_nl box_addr = {};
    socklen_t len = sizeof(box_addr);
    getsockname(box, reinterpret_cast<sockaddr*>(&box_addr), &len);
    if (box_addr.nl_groups != 0xFFFFFFFFu) return "not bound to every group";

    // Another process sends to the box's port directly.
    int forger = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
    struct sockaddr_nl self = {};
    self.nl_family = AF_NETLINK;
    if (forger < 0 || bind(forger, reinterpret_cast<sockaddr*>(&self), sizeof(self)) != 0) return "no forger";
    const std::string forged = "change@/devices/platform/display-subsystem/drm/card0\0ACTION=change\0"s;
    struct sockaddr_nl to = {};
    to.nl_family = AF_NETLINK;
    to.nl_pid = box_addr.nl_pid;
    if (sendto(forger, forged.data(), forged.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)) < 0)
        return std::string("skip: the kernel refuses it itself: ") + strerror(errno);
    if (!readable(box)) return "nothing arrived";
    char text[kUeventMaxSize + 1];
    std::string outcome;
    for (ssize_t n; (n = read_kernel_uevent(box, text, sizeof(text))) != -1;)
        outcome += n == 0 ? "dropped;" : "taken " + std::string(text, n) + ";";
    return outcome;
}

TEST(UeventSource, NetlinkTakesOnlyWhatTheKernelSent)
{
    ChildRun run = run_in_child(forged_datagram_outcome);
    ASSERT_TRUE(run.ok);
    if (run.output.rfind("skip:", 0) == 0) GTEST_SKIP() << run.output;
    EXPECT_EQ(run.output, "dropped;");
}

class RootRelay : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(root_.made());
        root_.write("run/.keep", "");
    }
    void TearDown() override { stop_root_uevent_relay(); }

    static std::string next(int fd)
    {
        if (!readable(fd)) return "(nothing)";
        char text[kUeventMaxSize + 1];
        ssize_t n = read_root_uevent(fd, text, sizeof(text));
        if (n < 0) return "(error)";
        // The text ends at its received length.
        EXPECT_EQ(text[n], '\0');
        return std::string(text, n);
    }

    TempDir root_;
    ScopedEnv box_root_{"BOX_ROOT", root_.path()};
};

TEST_F(RootRelay, EverySubscriberGetsEachTextOnce)
{
    int hdmi = subscribe_root_uevents();
    int udisk = subscribe_root_uevents();
    ASSERT_GE(hdmi, 0);
    ASSERT_GE(udisk, 0);
    EXPECT_TRUE(TempDir::file_exists(root_.path("run/uevent")));

    const std::string event = "remove@/devices/usb2/2-1/host0/target0:0:0/0:0:0:0/block/sda/sda1\0ACTION=remove\0"s;
    ASSERT_EQ(send_to_root(root_.path(), event), 0);
    EXPECT_EQ(next(hdmi), event);
    EXPECT_EQ(next(udisk), event);

    // A text longer than a uevent is cut to 2048 bytes.
    const std::string longer = "add@/" + std::string(3000, 'd');
    ASSERT_EQ(send_to_root(root_.path(), longer), 0);
    EXPECT_EQ(next(hdmi), longer.substr(0, kUeventMaxSize));
    EXPECT_EQ(next(udisk), longer.substr(0, kUeventMaxSize));

    // One gone: the other still gets the next one, and only once.
    unsubscribe_root_uevents(udisk);
    ASSERT_EQ(send_to_root(root_.path(), "add@/a"), 0);
    EXPECT_EQ(next(hdmi), "add@/a");
    char text[kUeventMaxSize + 1];
    EXPECT_EQ(read_root_uevent(hdmi, text, sizeof(text)), -1);
    unsubscribe_root_uevents(hdmi);
}

TEST_F(RootRelay, StoppedRelayTakesNothingAndStartsAgain)
{
    int first = subscribe_root_uevents();
    ASSERT_GE(first, 0);
    stop_root_uevent_relay();
    EXPECT_FALSE(TempDir::file_exists(root_.path("run/uevent")));
    EXPECT_EQ(send_to_root(root_.path(), "add@/a"), -1);
    unsubscribe_root_uevents(first);

    int again = subscribe_root_uevents();
    ASSERT_GE(again, 0);
    ASSERT_EQ(send_to_root(root_.path(), "add@/b"), 0);
    EXPECT_EQ(next(again), "add@/b");
    unsubscribe_root_uevents(again);
}

TEST(UeventSourceWithoutRoot, NoRelay)
{
    ScopedEnv no_root("BOX_ROOT", "");
    EXPECT_EQ(subscribe_root_uevents(), -1);
}

} // namespace
