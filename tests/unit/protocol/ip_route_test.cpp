/*
 * Checks that ip_route_get, which fills a caller's buffer with the local source address toward a
 * destination, agrees with the src that iproute2's "ip route get" reports. The comparison runs in
 * a child set up by kLinks. The child prints key=value lines, which the parent reads back with
 * key_values and checks. If the child cannot be set up, the test is skipped. A second test needs
 * no setup and checks that loopback routes to itself.
 */
#include "protocol/ip_route.h"

#include "common/child_process.h"
#include "common/text_match.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// eth0 (with addresses on two subnets, the default route behind it) and its
// veth peer veth0 (a third subnet).
const char* kLinks =
    "ip link set lo up && ip link add veth0 type veth peer name eth0 && ip link set eth0 up && "
    "ip link set veth0 up && ip addr add 10.9.0.2/24 dev eth0 && ip addr add 10.20.0.2/24 dev eth0 && "
    "ip addr add 10.8.0.2/16 dev veth0 && ip route add default via 10.9.0.1 dev eth0";

const char* kDestinations[] = {"127.0.0.1", "10.9.0.77", "10.20.0.5", "10.8.3.4", "8.8.8.8", "203.0.113.9"};

// The source address iproute2 reports toward destination, or "error".
std::string iproute_source(const std::string& destination)
{
    std::string command = "ip -4 -o route get " + destination + " 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return "error";
    std::string text;
    char buffer[256];
    while (fgets(buffer, sizeof buffer, pipe)) text += buffer;
    int status = pclose(pipe);
    // Index 1 is the captured address. A failed command and output without a src field both give
    // "error".
    std::vector<std::string> match = text_match::search(text, " src ([0-9.]+)");
    if (status != 0 || match.empty()) return "error";
    return match[1];
}

std::string ours(const char* destination)
{
    // The buffer is pre-filled so that a failing call that still wrote into it can be told apart
    // from a clean failure.
    char local[46] = "untouched";
    int result = ip_route_get(destination, local);
    // Result 0 gives the address. A negative result with the buffer untouched gives "error". Any
    // other outcome gives "bad".
    return result == 0 ? std::string(local) : result < 0 && strcmp(local, "untouched") == 0 ? "error" : "bad";
}

std::string query_routes()
{
    std::string out;
    // Each destination gets an ours. and an iproute. line, so the parent can compare them key by
    // key.
    for (const char* destination : kDestinations)
        out += std::string("ours.") + destination + "=" + ours(destination) + "\n" + "iproute." + destination + "=" +
               iproute_source(destination) + "\n";
    // Without a default route nothing routes to the far address.
    if (system("ip route del default") != 0) return out;
    // If deleting the default route failed, this line and the ones after it are never printed, so
    // the parent's checks on them fail.
    out += "ours.unrouted=" + ours("8.8.8.8") + "\niproute.unrouted=" + iproute_source("8.8.8.8") + "\n";
    // A name under .invalid, which cannot resolve, so the call must fail without writing to the
    // buffer.
    out += "ours.unresolvable=" + ours("no-such-host.invalid") + "\n";
    out += "local=" + std::to_string(ip_local()) + "\n";
    return out;
}

TEST(IpRoute, SourceAddressIsTheOneIproute2Reports)
{
    ChildRun run = run_in_child(query_routes, kLinks);
    if (run.skipped) GTEST_SKIP() << "cannot make a network namespace with veth links here";
    ASSERT_TRUE(run.ok) << run.output;
    auto got = key_values(run.output);
    for (const char* destination : kDestinations) {
        // If iproute2 also failed, both sides would be "error" and would match, so its answer must
        // also differ from "error".
        std::string theirs = got[std::string("iproute.") + destination];
        EXPECT_NE("error", theirs) << destination;
        EXPECT_EQ(theirs, got[std::string("ours.") + destination]) << destination;
    }
    // The second subnet of eth0: not the interface's first address.
    EXPECT_EQ("10.20.0.2", got["ours.10.20.0.5"]);
    EXPECT_EQ("error", got["iproute.unrouted"]);
    EXPECT_EQ("error", got["ours.unrouted"]);
    EXPECT_EQ("error", got["ours.unresolvable"]);
    EXPECT_EQ("0", got["local"]);
}

TEST(IpRoute, LoopbackTowardItself)
{
    // Runs in the test process itself, without the child setup.
    char local[46] = "";
    ASSERT_EQ(0, ip_route_get("127.0.0.1", local));
    EXPECT_STREQ("127.0.0.1", local);
}

} // namespace
