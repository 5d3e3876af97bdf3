/*
 * Tests the socket helpers: parsing text into an IPv4 address, and creating UDP socket pairs on
 * adjacent even/odd ports. Pairs come from a server call in random or list mode and from a client
 * call. The tests cover retries on busy or unbindable ports and a bounded failure when no
 * descriptors are left. They also exercise the port-range and multicast-range settings, which are
 * global and get restored afterwards. Tests that change process limits or need a private
 * loopback-only network run their body through run_in_child.
 */
#include "protocol/ip_route.h"
#include "protocol/sockpair.h"

#include "common/child_process.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

// Reads the address as AF_INET and renders it as "ip:port", with the port converted from network
// order. The cases below compare against this text.
std::string text_of(const sockaddr_storage& addr)
{
    char ip[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&addr)->sin_addr, ip, sizeof ip);
    return std::string(ip) + ":" + std::to_string(ntohs(reinterpret_cast<const sockaddr_in*>(&addr)->sin_port));
}

TEST(SocketAddress, TextBecomesAnIpv4AddressWithPortZero)
{
    struct Case {
        const char* text;
        int result;
        const char* address;
    } cases[] = {
        {"10.1.2.3", 0, "10.1.2.3:0"},
        {"255.255.255.255", 0, "255.255.255.255:0"},
        {"localhost", 0, "127.0.0.1:0"},
        {"", 0, "0.0.0.0:0"},
        {nullptr, 0, "0.0.0.0:0"},
    };
    for (const Case& c : cases) {
        sockaddr_storage addr;
        socklen_t len = 0;
        EXPECT_EQ(c.result, socket_addr_from(c.text, &addr, &len)) << (c.text ? c.text : "(null)");
        EXPECT_EQ(AF_INET, addr.ss_family);
        EXPECT_EQ(sizeof(sockaddr_in), len);
        EXPECT_EQ(c.address, text_of(addr)) << (c.text ? c.text : "(null)");
    }
}

// Asks the kernel which port fd is bound to and stores the socket type through type. The port is
// returned in host order, so it compares directly with the ports the pair functions report.
int bound_port(int fd, int* type)
{
    sockaddr_in addr = {};
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    len = sizeof *type;
    getsockopt(fd, SOL_SOCKET, SO_TYPE, type, &len);
    return ntohs(addr.sin_port);
}

// The first port must be even and within 50000..55000, which allows (55000-50000)/2+1 = 2501
// pairs. More than 500 distinct values in 1000 draws shows the choice is spread out.
TEST(PortPairs, ThousandRandomServerPairsAreEvenInRangeAndBound)
{
    std::set<int> seen;
    for (int i = 0; i < 1000; ++i) {
        int sockets[2] = {-1, -1};
        unsigned short ports[2] = {};
        ASSERT_EQ(0, sockpair_create_srv(SOCKPAIR_MODE_RANDOM, "127.0.0.1", sockets, ports)) << i;
        EXPECT_EQ(0, ports[0] % 2) << ports[0];
        EXPECT_GE(ports[0], 50000);
        EXPECT_LE(ports[0], 55000);
        EXPECT_EQ(ports[0] + 1, ports[1]);
        int type = 0;
        EXPECT_EQ(ports[0], bound_port(sockets[0], &type));
        EXPECT_EQ(SOCK_DGRAM, type);
        EXPECT_EQ(ports[1], bound_port(sockets[1], &type));
        EXPECT_EQ(SOCK_DGRAM, type);
        // Only the first socket is checked for close-on-exec.
        EXPECT_TRUE(fcntl(sockets[0], F_GETFD) & FD_CLOEXEC);
        seen.insert(ports[0]);
        close(sockets[0]);
        close(sockets[1]);
    }
    // 2501 pairs to draw from: a thousand draws spread widely.
    EXPECT_GT(seen.size(), 500u);
}

// The upper bound 65534 leaves room for the odd partner 65535.
TEST(PortPairs, ClientPairsAreEvenAndAdjacentWithinThePortRange)
{
    for (int i = 0; i < 200; ++i) {
        int sockets[2] = {-1, -1};
        unsigned short ports[2] = {};
        ASSERT_EQ(0, sockpair_create("127.0.0.1", sockets, ports));
        EXPECT_EQ(0, ports[0] % 2);
        EXPECT_GE(ports[0], 50000);
        EXPECT_LE(ports[0], 65534);
        EXPECT_EQ(ports[0] + 1, ports[1]);
        int type = 0;
        EXPECT_EQ(ports[1], bound_port(sockets[1], &type));
        close(sockets[0]);
        close(sockets[1]);
    }
}

TEST(PortPairs, AnAddressThatCannotBeBoundGivesUpAfterBoundedAttempts)
{
    int sockets[2] = {-1, -1};
    unsigned short ports[2] = {};
    // TEST-NET-1: never an address of this machine.
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(-1, sockpair_create_srv(SOCKPAIR_MODE_RANDOM, "192.0.2.1", sockets, ports));
    EXPECT_EQ(-1, sockpair_create("192.0.2.1", sockets, ports));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
    EXPECT_EQ(-1, sockets[0]);
}

// The defaults are base 50000 and count 50000. An odd base moves up one and the count drops one,
// so 40001+100 and 40002+99 both end at 40101. The defaults are restored before the multicast
// checks so later tests see them.
TEST(PortPairs, RangeSettingsRoundTheBaseUpToEven)
{
    unsigned short base = 0, count = 0;
    sockpair_get_port_range(&base, &count);
    EXPECT_EQ(50000, base);
    EXPECT_EQ(50000, count);
    sockpair_set_port_range(40001, 100);
    sockpair_get_port_range(&base, &count);
    EXPECT_EQ(40002, base);
    EXPECT_EQ(99, count);
    sockpair_set_port_range(40000, 100);
    sockpair_get_port_range(&base, &count);
    EXPECT_EQ(40000, base);
    EXPECT_EQ(100, count);
    int sockets[2];
    unsigned short ports[2];
    ASSERT_EQ(0, sockpair_create("127.0.0.1", sockets, ports));
    EXPECT_GE(ports[0], 40000);
    EXPECT_LT(ports[1], 40100);
    close(sockets[0]);
    close(sockets[1]);
    sockpair_set_port_range(50000, 50000);

    // The sentinel "untouched" shows that the getter writes an empty string by default. The
    // 60-character input comes back cut to 45 characters, which fits this 46-byte buffer with its
    // terminator.
    char text[46] = "untouched";
    int n = 0;
    sockpair_get_multicast_range(text, &n);
    EXPECT_STREQ("", text);
    EXPECT_EQ(250, n);
    sockpair_set_multicast_range("239.1.2.3", 10);
    sockpair_get_multicast_range(text, &n);
    EXPECT_STREQ("239.1.2.3", text);
    EXPECT_EQ(10, n);
    std::string long_text(60, '9');
    sockpair_set_multicast_range(long_text.c_str(), 250);
    sockpair_get_multicast_range(text, &n);
    EXPECT_EQ(long_text.substr(0, 45), text);
    sockpair_set_multicast_range("", 250);
}

// In a child process, the soft descriptor limit is lowered to the lowest free descriptor, so no
// socket can be opened. Both calls must then fail with -1 rather than retry, and the test process
// keeps its own limit.
TEST(PortPairs, OutOfDescriptorsFailsAtOnce)
{
    ChildRun run = run_in_child([] {
        rlimit none;
        getrlimit(RLIMIT_NOFILE, &none);
        none.rlim_cur = static_cast<rlim_t>(lowest_free_descriptor());
        setrlimit(RLIMIT_NOFILE, &none);
        int sockets[2];
        unsigned short ports[2];
        int server = sockpair_create_srv(SOCKPAIR_MODE_RANDOM, "127.0.0.1", sockets, ports);
        int client = sockpair_create("127.0.0.1", sockets, ports);
        return "server=" + std::to_string(server) + " client=" + std::to_string(client);
    });
    EXPECT_TRUE(run.ok);
    EXPECT_EQ("server=-1 client=-1", run.output);
}

// A network namespace with loopback only: ports here are nobody else's.
std::string busy_ports_and_list_mode()
{
    std::string out;
    // The descriptor is never closed, so the port stays busy for the rest of the child's run.
    auto udp_on = [](int port) {
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr = {};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 ? fd : -1;
    };
    // A fifth of the RTP ports taken: those draws must be drawn again.
    std::set<int> taken;
    // Takes the 500 even ports 50000..50998. Random draws that hit them must be retried, so
    // neither failures nor hits on taken ports are expected.
    for (int port = 50000; port < 51000; port += 2)
        if (udp_on(port) >= 0) taken.insert(port);
    int hits = 0, failures = 0;
    for (int i = 0; i < 200; ++i) {
        int sockets[2];
        unsigned short ports[2];
        if (sockpair_create_srv(SOCKPAIR_MODE_RANDOM, "127.0.0.1", sockets, ports) != 0) {
            ++failures;
            continue;
        }
        if (taken.count(ports[0])) ++hits;
        close(sockets[0]);
        close(sockets[1]);
    }
    out += "taken=" + std::to_string(taken.size()) + "\nfailures=" + std::to_string(failures) +
           "\nbusy_drawn=" + std::to_string(hits) + "\n";

    // The fixed list with its first port taken: the next one, then each
    // after it, until every one is busy.
    udp_on(54320);
    // List mode begins at 54320, which is busy, so it moves to 54322. None of the returned sockets
    // is closed, so each later call moves on. Nine pairs up to 54338/54339 succeed and the tenth
    // call gives -1.
    out += "list=";
    for (int i = 0; i < 10; ++i) {
        int sockets[2];
        unsigned short ports[2];
        int result = sockpair_create_srv(SOCKPAIR_MODE_LIST, "127.0.0.1", sockets, ports);
        out += result == 0 ? std::to_string(ports[0]) + "/" + std::to_string(ports[1]) + " " : "-1";
    }
    out += "\n";
    int sockets[2];
    unsigned short ports[2];
    // A host name that cannot be resolved must make the server call fail with -1.
    out += "unresolvable=" + std::to_string(sockpair_create_srv(SOCKPAIR_MODE_RANDOM, "no-such-host.invalid", sockets,
                                                                 ports)) + "\n";
    return out;
}

TEST(PortPairs, BusyPortsAreDrawnAgainAndTheListMovesOn)
{
    // The child runs in a new network namespace with only loopback brought up. The test skips when
    // the namespace cannot be made.
    ChildRun run = run_in_child(busy_ports_and_list_mode, "ip link set lo up");
    if (run.skipped) GTEST_SKIP() << "cannot make a network namespace here";
    EXPECT_TRUE(run.ok);
    // Splits the child's output lines of the form key=value into a map keyed by name.
    auto got = key_values(run.output);
    EXPECT_EQ("500", got["taken"]);
    EXPECT_EQ("0", got["failures"]);
    EXPECT_EQ("0", got["busy_drawn"]);
    EXPECT_EQ("54322/54323 54324/54325 54326/54327 54328/54329 54330/54331 54332/54333 54334/54335 "
              "54336/54337 54338/54339 -1",
              got["list"]);
    EXPECT_EQ("-1", got["unresolvable"]);
}

} // namespace
