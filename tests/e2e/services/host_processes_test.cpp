// A box run under a root leaves the processes of the system it runs on
// alone: the Miracast sink ends the DHCP client and DNS server it finds
// running by name, and only those of the root are the box's.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "box_harness.h"
#include "common/program.h"
#include "common/temp_dir.h"
#include "program_processes.h"
#include "unit/miracast/fake_supplicant.h"

using namespace e2e;

namespace {

constexpr uint32_t kMiracastQuitCommand = 22;

// Whether a process of this machine runs the program file `path`.
bool runs(const std::string& path) { return !pids_running(path).empty(); }

TEST(HostProcesses, TheMiracastSinkEndsOnlyTheRootsOwnDhcpClient)
{
    TestRoot root;
    root.set_setting("mpp", "miracast_on", "1");
    mkdir(root.path("/var/run/wpa_supplicant").c_str(), 0755);
    FakeSupplicant supplicant(root.path("/var/run/wpa_supplicant/p2p0"));
    ASSERT_TRUE(supplicant.bound());
    BoxProcess box(root);
    ASSERT_TRUE(supplicant.wait_for("P2P_LISTEN 31536000")) << box.output();

    // Two copies of one program named udhcpc, both where the box sees them:
    // one of the system's (outside the root), one of the root's.
    TempDir host;
    ASSERT_TRUE(host.made());
    const std::string system_copy = host.path("udhcpc");
    const std::string root_copy = root.path("/usr/sbin/udhcpc");
    std::filesystem::create_directories(root.path("/usr/sbin"));
    for (const std::string& copy : {system_copy, root_copy}) std::filesystem::copy_file("/bin/sleep", copy);
    Program system_client(box.in_namespaces({system_copy, "300"}));
    Program root_client(box.in_namespaces({root_copy, "300"}));
    ASSERT_TRUE(wait_until([&] { return runs(system_copy) && runs(root_copy); }, 30s))
        << system_client.err() << root_client.err();

    // The next sink instance ends the DHCP client before it starts.
    ASSERT_TRUE(root.send_command(kMiracastQuitCommand, 0));
    ASSERT_TRUE(supplicant.wait_for("P2P_LISTEN 31536000", 2)) << box.output();
    EXPECT_TRUE(wait_until([&] { return !runs(root_copy); }, 30s)) << box.output();
    EXPECT_TRUE(runs(system_copy)) << box.output();
}

} // namespace
