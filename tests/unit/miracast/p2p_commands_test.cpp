// The group's address helpers that run outside programs: the ARP listing
// and the p2p_dhcpcd client, on the root's recording stand-ins.
#include "miracast/wpa_p2p/wpa_cli.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "common/search_path.h"
#include "common/source_dir.h"
#include "common/temp_dir.h"

namespace {

class GroupCommands : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string make_root = source_dir() + "/scripts/make-root " + root_.path();
        ASSERT_EQ(system(make_root.c_str()), 0);
    }
    std::string commands() const { return root_.read("commands.log"); }

    TempDir root_;
    ScopedEnv box_root_{"BOX_ROOT", root_.path()};
    ScopedEnv path_{"PATH", search_path_after(root_.path("bin"))};
};

TEST_F(GroupCommands, ArpListingGivesThePeersAddress)
{
    auto peer = std::make_shared<CP2pDevice>();
    snprintf(peer->dev_addr, sizeof(peer->dev_addr), "02:11:22:33:44:55");
    snprintf(peer->iface_addr, sizeof(peer->iface_addr), "02:11:22:33:44:55");
    // The peer reported one address for both: its interface address has the
    // fifth octet's top bit flipped.
    root_.write("stubs/arp.out", "? (192.168.100.9) at 02:11:22:33:66:77 [ether] on p2p0\n"
                                 "? (192.168.100.7) at 02:11:22:33:c4:55 [ether] on p2p0\n");
    ASSERT_EQ(arp_get_ip(peer, nullptr, 2, 10), 0);
    EXPECT_STREQ(peer->ip, "192.168.100.7");
    EXPECT_EQ(commands(), "arp -i p2p0 -a\n");

    // Not listed, or listed without a usable address: every pass is tried.
    auto other = std::make_shared<CP2pDevice>();
    snprintf(other->dev_addr, sizeof(other->dev_addr), "02:aa:bb:cc:dd:ee");
    root_.write("stubs/arp.out", "? (192.168.100.300) at 02:aa:bb:cc:dd:ee [ether] on p2p0\n"
                                 "? (192.168.100.9) at 02:11:22:33:66:77 [ether] on p2p0\n");
    root_.write("commands.log", "");
    EXPECT_EQ(arp_get_ip(other, nullptr, 3, 10), -1);
    EXPECT_STREQ(other->ip, "");
    EXPECT_EQ(commands(), "arp -i p2p0 -a\narp -i p2p0 -a\narp -i p2p0 -a\n");
}

TEST_F(GroupCommands, DhcpcdClientReplacesTheRunningOne)
{
    // A running p2p_dhcpcd (a child of this test).
    std::string program = root_.path("bin/p2p_dhcpcd");
    ASSERT_EQ(system(("cp /bin/sleep " + program).c_str()), 0);
    pid_t old = fork();
    ASSERT_GE(old, 0);
    if (old == 0) {
        execl(program.c_str(), program.c_str(), "60", static_cast<char*>(nullptr));
        _exit(127);
    }
    // It shows as p2p_dhcpcd once the exec is done.
    for (int i = 0; i < 3000; ++i) {
        std::string cmdline = TempDir::read_file("/proc/" + std::to_string(old) + "/cmdline");
        if (cmdline.find("p2p_dhcpcd") != std::string::npos) break;
        usleep(10000);
    }

    EXPECT_EQ(dhcpcd_spawn("p2p-p2p0-0"), 0);
    int status = 0;
    ASSERT_EQ(waitpid(old, &status, 0), old);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    const std::string r = root_.path();
    EXPECT_EQ(commands(), "ip addr flush dev p2p-p2p0-0\n"
                          "start-stop-daemon -S -x " + r + "/sbin/p2p_dhcpcd -p " + r + "/var/run/p2p_dhcpcd.pid -- -f " +
                              r + "/params/conf/etc/dhcpcd-p2p0.conf\n");

    // The daemon's start failing, or an interface name that is not one.
    root_.write("stubs/start-stop-daemon.rc", "1");
    EXPECT_EQ(dhcpcd_spawn("p2p-p2p0-0"), -1);
    root_.write("commands.log", "");
    EXPECT_EQ(dhcpcd_spawn("p2p0 up;reboot"), -1);
    EXPECT_EQ(commands(), "");
}

} // namespace
