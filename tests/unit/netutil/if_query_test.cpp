/*
 * Runs the interface queries against what the kernel really has. Loopback tests skip unless lo is
 * up with 127.0.0.1. The namespace test runs the queries in a child inside a fresh network
 * namespace built by a shell command string, then collects key=value lines and compares them as
 * one map. The name-server test takes its expectation from /etc/resolv.conf and skips when that
 * file has no usable IPv4 list.
 */
#include "netutil/netutil.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/child_process.h"

#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The queries below need a loopback interface that is up with 127.0.0.1.
bool loopback_ready()
{
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return false;
    bool ready = false;
    for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        // Entries without an address, of another family or of another interface are passed over.
        // lo's IPv4 entry sets readiness from its up flag and its address.
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET || strcmp(entry->ifa_name, "lo") != 0) continue;
        auto* address = reinterpret_cast<sockaddr_in*>(entry->ifa_addr);
        ready = (entry->ifa_flags & IFF_UP) && address->sin_addr.s_addr == htonl(INADDR_LOOPBACK);
    }
    freeifaddrs(list);
    return ready;
}

class Loopback : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Skipping in SetUp keeps the test body from running at all.
        if (!loopback_ready()) GTEST_SKIP() << "no loopback interface up with 127.0.0.1 here";
    }
};

const char* kMissing = "nosuchif0";

TEST_F(Loopback, CardIpFindsTheAddressOrAnswersMinusOne)
{
    char ip[16] = "";
    // Success here is 1, not 0 as in the other queries. The short name l is not taken as a prefix
    // of lo.
    EXPECT_EQ(getCardIp("lo", ip), 1);
    EXPECT_STREQ(ip, "127.0.0.1");
    EXPECT_EQ(getCardIp(kMissing, ip), -1);
    EXPECT_EQ(getCardIp("l", ip), -1);
}

TEST_F(Loopback, AddressAndNetmaskEitherOrBoth)
{
    char ip[16] = "";
    char mask[16] = "";
    EXPECT_EQ(get_ip_netmask("lo", ip, mask), 0);
    EXPECT_STREQ(ip, "127.0.0.1");
    EXPECT_STREQ(mask, "255.0.0.0");
    char only_mask[16] = "";
    EXPECT_EQ(get_ip_netmask("lo", nullptr, only_mask), 0);
    EXPECT_STREQ(only_mask, "255.0.0.0");
    // At least one output is needed: the mask alone works, but asking for neither fails.
    EXPECT_EQ(get_ip_netmask("lo", nullptr, nullptr), -1);
    EXPECT_EQ(get_ip_netmask(nullptr, ip, mask), -1);
    EXPECT_EQ(get_ip_netmask(kMissing, ip, mask), -1);
}

TEST_F(Loopback, FirstAddressOfAFamilyOnlyWhenTheTextFits)
{
    char buffer[16] = "";
    EXPECT_EQ(GetIP_v4_and_v6_linux(AF_INET, buffer, sizeof(buffer), "lo"), 0);
    EXPECT_STREQ(buffer, "127.0.0.1");
    EXPECT_EQ(link_check("lo"), 0);

    // "127.0.0.1" needs 10 bytes with its terminator.
    char small[16] = "untouched";
    // A size of 9 fails and leaves the buffer as it was, rather than writing a cut-off address.
    EXPECT_EQ(GetIP_v4_and_v6_linux(AF_INET, small, 9, "lo"), -1);
    EXPECT_STREQ(small, "untouched");
    EXPECT_EQ(GetIP_v4_and_v6_linux(AF_INET, small, 10, "lo"), 0);
    EXPECT_STREQ(small, "127.0.0.1");

    EXPECT_EQ(GetIP_v4_and_v6_linux(AF_INET, nullptr, 16, "lo"), -1);
    EXPECT_EQ(GetIP_v4_and_v6_linux(AF_INET, buffer, sizeof(buffer), kMissing), -1);
    EXPECT_EQ(link_check(kMissing), -1);
}

TEST_F(Loopback, Ipv6LoopbackIsNeverTheAnswer)
{
    char buffer[INET6_ADDRSTRLEN] = "untouched";
    // lo has only ::1 for IPv6, so this failure shows the loopback address is never returned, and
    // the buffer stays as it was.
    EXPECT_EQ(GetIP_v4_and_v6_linux(AF_INET6, buffer, sizeof(buffer), "lo"), -1);
    EXPECT_STREQ(buffer, "untouched");
}

TEST_F(Loopback, MacAddressInBothForms)
{
    char mac[18] = "";
    EXPECT_EQ(get_mac_addr("lo", mac), 0);
    // Loopback has an all-zero hardware address. The colon form needs 18 bytes and the plain form
    // 13, each counting its terminator.
    EXPECT_STREQ(mac, "00:00:00:00:00:00");
    char plain[13] = "";
    EXPECT_EQ(get_mac_addr1("lo", plain), 0);
    EXPECT_STREQ(plain, "000000000000");
    EXPECT_EQ(get_mac_addr(kMissing, mac), -1);
    EXPECT_EQ(get_mac_addr1(nullptr, plain), -1);
    EXPECT_EQ(get_mac_addr1("lo", nullptr), -1);
}

TEST_F(Loopback, LinkStatusOfLoopbackIsUp)
{
    EXPECT_EQ(get_netlink_status("lo"), 1);
    EXPECT_EQ(get_netlink_status(kMissing), -1);
    // A name longer than the kernel's 15-character interface-name limit also answers -1.
    EXPECT_EQ(get_netlink_status("an-interface-name-too-long"), -1);
}

// Runs `body` in a child process inside a network namespace of its own,
// after the shell `setup` made its interfaces there. The child answers with
// "key=value" lines; returns them, or nothing (with `skipped` set) when no
// namespace can be made here.
std::map<std::string, std::string> in_new_netns(const char* setup, std::string (*body)(), bool& skipped)
{
    ChildRun run = run_in_child(body, setup);
    skipped = run.skipped;
    return key_values(run.output);
}

// eth0 and its veth peer veth0, both up; eth0 has a default route and
// IPv6 addresses of every scope.
const char* kTwoLinks =
    "ip link set lo up && ip link add veth0 type veth peer name eth0 && "
    "ip link set eth0 address 02:00:00:aa:bb:cc && ip link set eth0 up && ip link set veth0 up && "
    "ip addr add 10.9.0.2/24 dev eth0 && ip addr add 10.8.0.2/16 dev veth0 && "
    "ip -6 addr add 2001:db8::5/64 dev eth0 nodad && ip -6 addr add fec0::7/64 dev eth0 nodad && "
    "ip route add default via 10.9.0.1 dev eth0";

// Runs in the child. Each query's outcome becomes one key=value line, and text_if writes
// code:text, dropping the text when the code is negative.
std::string query_two_links()
{
    std::string out;
    auto put = [&](const char* key, const std::string& value) { out += std::string(key) + "=" + value + "\n"; };
    char text[64];
    // text is read only after the query has run, because the call is the argument and is evaluated
    // before the lambda body.
    auto text_if = [&](int result) { return std::to_string(result) + ":" + (result >= 0 ? text : ""); };

    // text_if reads text as a C string, so it has to start out terminated.
    strcpy(text, "");
    put("cardip.eth0", text_if(getCardIp("eth0", text)));
    put("cardip.veth0", text_if(getCardIp("veth0", text)));
    char mask[16] = "";
    // The netmask outcome is written whole, address and mask included, since both are outputs of
    // the call.
    int result = get_ip_netmask("veth0", text, mask);
    put("netmask.veth0", std::to_string(result) + ":" + text + "/" + mask);
    put("ipv4.eth0", text_if(GetIP_v4_and_v6_linux(AF_INET, text, sizeof(text), "eth0")));
    put("ipv6.eth0", text_if(GetIP_v4_and_v6_linux(AF_INET6, text, sizeof(text), "eth0")));
    // Calls expected to fail record only their code, since nothing in text belongs to them.
    put("ipv6.veth0", std::to_string(GetIP_v4_and_v6_linux(AF_INET6, text, sizeof(text), "veth0")));
    put("gateway.eth0", text_if(GetIPV4Gateway("eth0", text, sizeof(text), nullptr)));
    put("gateway.veth0", std::to_string(GetIPV4Gateway("veth0", text, sizeof(text), nullptr)));
    put("listed.eth0", std::to_string(InterfaceChk("eth0")));
    put("listed.wlan0", std::to_string(InterfaceChk("wlan0")));
    put("mac.eth0", text_if(get_mac_addr("eth0", text)));
    put("mac1.eth0", text_if(get_mac_addr1("eth0", text)));
    put("carrier.eth0", std::to_string(get_netlink_status("eth0")));
    // The peer going down takes eth0's carrier away.
    if (system("ip link set veth0 down") != 0) return out;
    put("carrier.eth0.peer_down", std::to_string(get_netlink_status("eth0")));
    put("link.veth0.down", std::to_string(link_check("veth0")));
    // The expected values show link_check still answering 0 for eth0 with its carrier gone, yet -1
    // for veth0 once it is set down.
    put("link.eth0.peer_down", std::to_string(link_check("eth0")));
    return out;
}

TEST(NetworkNamespace, QueriesSeeTheInterfacesTheKernelHas)
{
    bool skipped = false;
    std::map<std::string, std::string> got = in_new_netns(kTwoLinks, query_two_links, skipped);
    // Without permission to make namespaces or veth links, the child reports skipped and nothing
    // is compared.
    if (skipped) GTEST_SKIP() << "cannot make a network namespace with veth links here";
    // The MAC set in lowercase comes back in uppercase. IPv6 answers with the global address, not
    // the fec0:: one or the link-local one.
    std::map<std::string, std::string> expected = {
        {"cardip.eth0", "1:10.9.0.2"},
        {"cardip.veth0", "1:10.8.0.2"},
        {"netmask.veth0", "0:10.8.0.2/255.255.0.0"},
        {"ipv4.eth0", "0:10.9.0.2"},
        {"ipv6.eth0", "0:2001:db8::5"},   // not the site-local or link-local one
        {"ipv6.veth0", "-1"},             // only link-local there
        {"gateway.eth0", "0:10.9.0.1"},
        {"gateway.veth0", "-1"},          // a direct route only
        {"listed.eth0", "0"},
        {"listed.wlan0", "-1"},
        {"mac.eth0", "0:02:00:00:AA:BB:CC"},
        {"mac1.eth0", "0:020000AABBCC"},
        {"carrier.eth0", "1"},
        {"carrier.eth0.peer_down", "0"},
        {"link.veth0.down", "-1"},
        {"link.eth0.peer_down", "0"},
    };
    // The map is compared whole, so a missing or extra key fails the test just as a wrong value
    // does.
    EXPECT_EQ(got, expected);
}

// The IPv4 name servers of the resolver file, in order, up to three.
std::vector<std::string> resolver_name_servers(bool& all_ipv4)
{
    std::vector<std::string> servers;
    all_ipv4 = true;
    std::ifstream file("/etc/resolv.conf");
    std::string line;
    // The count is checked after getline, so reading stops once three servers have been kept.
    while (std::getline(file, line) && servers.size() < 3) {
        std::istringstream words(line);
        std::string keyword, address;
        // Lines with another keyword, or without an address, are passed over.
        if (!(words >> keyword >> address) || keyword != "nameserver") continue;
        in_addr parsed;
        // One non-IPv4 entry marks the whole list as unusable and the test then skips, though the
        // entry is still kept in its place.
        if (inet_pton(AF_INET, address.c_str(), &parsed) != 1) all_ipv4 = false;
        servers.push_back(address);
    }
    return servers;
}

TEST(NameServers, AreTheResolversServersInOrder)
{
    bool all_ipv4 = false;
    std::vector<std::string> expected = resolver_name_servers(all_ipv4);
    if (expected.empty() || !all_ipv4) GTEST_SKIP() << "no IPv4-only name servers in /etc/resolv.conf";
    // Three slots of 16 bytes, each with room for a dotted IPv4 address and its terminator.
    char dns[3][16] = {};
    // The return value is the number of servers filled, compared with the count read from the
    // file.
    ASSERT_EQ(get_dns_from_resovlh(dns), static_cast<int>(expected.size()));
    for (size_t i = 0; i < expected.size(); i++) EXPECT_EQ(dns[i], expected[i]);
    EXPECT_EQ(get_dns_from_resovlh(nullptr), -1);
}

} // namespace
