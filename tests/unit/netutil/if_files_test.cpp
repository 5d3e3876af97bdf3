/*
 * Checks the route, operstate and device-list readers against files that the test writes under a
 * temporary root. BOX_ROOT points at that root, so each case controls exactly what the library
 * reads. The gateway cases share one route table, whose hex fields are in the kernel's in-memory
 * byte order.
 */
#include "netutil/netutil.h"

#include "common/temp_dir.h"

#include <gtest/gtest.h>

namespace {

// Columns as the kernel writes them; addresses in memory order.
const char* kRoutes =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
    "veth0\t00000000\t0101A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n"
    "eth0\t0000A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
    "eth0\t00000000\t0100A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
    "eth0\t00000000\t0200A8C0\t0003\t0\t0\t200\t00000000\t0\t0\t0\n"
    "wlan0\t0076A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n";

class BoxRootFiles : public ::testing::Test {
protected:
    TempDir root;
    // Members are built in declaration order, so the directory exists before BOX_ROOT names it. On
    // teardown the variable is restored before the directory is removed.
    ScopedEnv box_root{"BOX_ROOT", root.path()};
};

TEST_F(BoxRootFiles, GatewayComesFromTheFirstGatewayRouteOfExactlyThatInterface)
{
    root.write("proc/net/route", kRoutes);
    char gateway[16] = "";
    unsigned int raw = 0;
    ASSERT_EQ(GetIPV4Gateway("eth0", gateway, sizeof(gateway), &raw), 0);
    EXPECT_STREQ(gateway, "192.168.0.1");
    // raw is the route's hex gateway read as a number, and in memory it holds 192.168.0.1. Of
    // eth0's two gateway routes, the one with metric 100 is listed before the one with metric 200,
    // and it is the one taken.
    EXPECT_EQ(raw, 0x0100A8C0u);

    // veth0's route is listed first but must not answer for eth0, nor eth0's for veth0.
    ASSERT_EQ(GetIPV4Gateway("veth0", gateway, sizeof(gateway), nullptr), 0);
    EXPECT_STREQ(gateway, "192.168.1.1");
}

TEST_F(BoxRootFiles, GatewayIsNotFoundForDirectRoutesUnknownNamesOrNoFile)
{
    char gateway[16] = "unchanged";
    unsigned int raw = 7;
    // Failures leave both outputs as they were, which is checked after the loop.
    EXPECT_EQ(GetIPV4Gateway("eth0", gateway, sizeof(gateway), &raw), -1);  // no file yet
    root.write("proc/net/route", kRoutes);
    // wlan0 has only a direct route. The partial and header names must not match eth0 or veth0 by
    // substring.
    for (const char* name : {"wlan0", "eth", "th0", "Iface", "eth1"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(GetIPV4Gateway(name, gateway, sizeof(gateway), &raw), -1);
    }
    EXPECT_STREQ(gateway, "unchanged");
    EXPECT_EQ(raw, 7u);
}

TEST_F(BoxRootFiles, GatewayTextThatDoesNotFitIsNotWritten)
{
    root.write("proc/net/route", kRoutes);
    char gateway[16] = "unchanged";
    EXPECT_EQ(GetIPV4Gateway("eth0", gateway, 11, nullptr), -1);
    EXPECT_STREQ(gateway, "unchanged");
    EXPECT_EQ(GetIPV4Gateway("eth0", gateway, 12, nullptr), 0);
    EXPECT_STREQ(gateway, "192.168.0.1");
}

TEST_F(BoxRootFiles, OperstateUpIsOneDownIsZeroAnythingElseIsMinusOne)
{
    struct Case {
        const char* content;
        int expected;
    } cases[] = {{"up\n", 1},        {"down\n", 0},           {"dormant\n", -1}, {"lowerlayerdown\n", -1},
                 {"unknown\n", -1}, {"notpresent\n", -1}, {"", -1},           {"upward\n", -1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content);
        root.write("sys/class/net/wlan0/operstate", c.content);
        // Only the exact word up counts as up. "upward" shows that a prefix is not enough, and an
        // empty file is neither up nor down.
        EXPECT_EQ(interface_up_chk("wlan0"), c.expected);
    }
    EXPECT_EQ(interface_up_chk("sta0"), -1);  // no such file
    EXPECT_EQ(interface_up_chk(nullptr), -1);
}

TEST_F(BoxRootFiles, InterfaceListTakesNamesBeforeTheColonAndAliasesWithTheirSuffix)
{
    // Even lo is unknown before the file exists, so the list comes only from proc/net/dev under
    // the root.
    EXPECT_EQ(InterfaceChk("lo"), -1);  // no file
    root.write("proc/net/dev",
               "Inter-|   Receive                            |  Transmit\n"
               " face |bytes    packets errs drop fifo frame|bytes    packets\n"
               "    lo:    3267      29    0    0    0     0     3267      29\n"
               "  eth0:123456789 1000 0    0    0     0    42      1\n"
               "eth0:1: 0 0 0 0 0 0 0 0\n"
               "  veth0: 0 0 0 0 0 0 0 0\n");
    struct Case {
        const char* name;
        int expected;
    } cases[] = {{"lo", 0},     {"eth0", 0},  {"eth0:1", 0}, {"veth0", 0},  {"eth", -1},
                 {"wlan0", -1}, {"face", -1}, {"Inter-", -1}, {"eth0:", -1}, {"", -1}};
    // eth0 matches even though its counter is glued to its colon. The alias keeps its :1, and a
    // bare eth0: matches nothing.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(InterfaceChk(c.name), c.expected);
    }
}

} // namespace
