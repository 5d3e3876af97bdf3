// Channel selection on scan texts: the counting rules, the scores at 20 and
// 80 MHz, and the scan's time limit.
#include "wifi/channel_select.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>

#include "wifi_fixture.h"

namespace {

// Sets the global bandwidth that the channel code reads. The destructor puts back 20 at the end of
// each scope, so a case run at 80 or 160 does not leak into later cases or tests.
struct BandwidthGuard {
    explicit BandwidthGuard(int mhz) { g_cur_bandwidth_ = mhz; }
    ~BandwidthGuard() { g_cur_bandwidth_ = 20; }
};

// Copying into a std::map compares counts by content, in channel order, whatever order
// ChannelCounts iterates in.
std::map<int, int> sorted(const ChannelCounts& counts) { return {counts.begin(), counts.end()}; }

// The candidates are 36, 40, 44, 48, 149, 153, 157 and 161. -1 comes back when no strong network
// is counted on any candidate. Otherwise the lowest score wins, and ties go to the earlier
// candidate.
TEST(ChannelSelect, ScansTheNamedInterfaceAndPicksTheLeastDisturbedCandidate)
{
    struct Case {
        const char* what;
        std::string scan;
        int bandwidth;
        int expected;
    } cases[] = {
        {"nothing heard at all", "", 20, -1},
        {"no strong network on a candidate",
         bss("00:00:00:00:00:01", 5180, "-71.00", "a") + bss("00:00:00:00:00:02", 2412, "-30.00", "b") +
             bss("00:00:00:00:00:03", 5260, "-40.00", "c") + bss("00:00:00:00:00:04", 5825, "-40.00", "d"),
         20, -1},
        // 36 and 40 score 1, the rest 0: the first free candidate in order.
        {"one network on 36", bss("00:00:00:00:00:01", 5180, "-50.00", "a"), 20, 44},
        // 36:0 40:1 44:1 48:1 149:2 153:2 157:0 161:0.
        {"149 twice and 44",
         bss("00:00:00:00:00:01", 5745, "-60.00", "a") + bss("00:00:00:00:00:02", 5745, "-62.00", "b") +
             bss("00:00:00:00:00:03", 5220, "-64.00", "c"),
         20, 36},
        // 149, 153, 157 and 161 score 1 each; 36 wins.
        {"80 MHz: one network on 161", bss("00:00:00:00:00:01", 5805, "-50.00", "a"), 80, 36},
        // Every candidate of the lower block is disturbed at 80 MHz.
        {"80 MHz: one network on 44", bss("00:00:00:00:00:01", 5220, "-50.00", "a"), 80, 149},
        // At 20 MHz 36, 40 and 48 are disturbed by 40 and 44, 44 by both.
        {"20 MHz: networks on 40 and 44",
         bss("00:00:00:00:00:01", 5200, "-50.00", "a") + bss("00:00:00:00:00:02", 5220, "-50.00", "b"), 20, 149},
        // A bandwidth without a row scores every candidate 0: candidate order.
        {"unknown bandwidth", bss("00:00:00:00:00:01", 5180, "-50.00", "a"), 160, 36},
        // Only the box's own network is heard: not a neighbour.
        {"own network only", bss("00:00:00:00:00:01", 5180, "-20.00", "Box_0A1B2C"), 20, -1},
        // Meeting-Room and a hidden network on 36, a UTF-8 name on 149.
        {"recorded office scan", fixture_text("iw_scan_office.txt"), 20, 44},
    };
    // Each case gets a fresh fixture. The guard is made after the scan text is set and is undone
    // when the iteration ends.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WifiFixture wifi;
        ASSERT_TRUE(wifi.made());
        wifi.scan(c.scan);
        BandwidthGuard bandwidth(c.bandwidth);
        EXPECT_EQ(find_optimal_channel("sta0"), c.expected);
        EXPECT_EQ(wifi.iw_args(), "dev sta0 scan\n");
    }
}

// parse_iw_scan rounds each signal to the nearest dBm and counts it at -70 or stronger. The
// station list works differently: it needs -69 or better.
TEST(ChannelSelect, CountsStrongNetworksOnCandidatesOnly)
{
    WifiFixture wifi;
    ASSERT_TRUE(wifi.made());
    struct Case {
        const char* what;
        std::string scan;
        std::map<int, int> counts;
    } cases[] = {
        {"-70 dBm is counted", bss("00:00:00:00:00:01", 5180, "-70.00", "a"), {{36, 1}}},
        {"-70.49 rounds to -70", bss("00:00:00:00:00:01", 5180, "-70.49", "a"), {{36, 1}}},
        {"-70.50 rounds to -71", bss("00:00:00:00:00:01", 5180, "-70.50", "a"), {}},
        {"the strongest signal line of a block counts",
         "BSS 00:00:00:00:00:01(on sta0)\n\tfreq: 5180\n\tsignal: -80.00 dBm\n\tsignal: -60.00 dBm\n", {{36, 1}}},
        {"2.4 GHz", bss("00:00:00:00:00:01", 2412, "-30.00", "a"), {}},
        {"channel 52 (5260 MHz)", bss("00:00:00:00:00:01", 5260, "-30.00", "a"), {}},
        {"channel 165 (5825 MHz)", bss("00:00:00:00:00:01", 5825, "-30.00", "a"), {}},
        {"5745 MHz counts for 149", bss("00:00:00:00:00:01", 5745, "-30.00", "a"), {{149, 1}}},
        {"a fractional frequency", bss("00:00:00:00:00:01", 0, "-30.00", "a") + "\tfreq: 5805.0\n", {{161, 1}}},
        {"no frequency line", bss("00:00:00:00:00:01", 0, "-30.00", "a"), {}},
        {"no signal line", bss("00:00:00:00:00:01", 5180, "", "a"), {}},
        {"the own network, whatever its signal", bss("00:00:00:00:00:01", 5180, "-10.00", "Box_0A1B2C"), {}},
        {"a name close to the own one", bss("00:00:00:00:00:01", 5180, "-10.00", "Box_0A1B2C2"), {{36, 1}}},
        {"lines without their number are skipped",
         "BSS 00:00:00:00:00:01(on sta0)\n\tfreq: 5180\n\tsignal: -50.00 dBm\n\tSSID: freq: signal: x\n"
         "\tfreq: none\n\tsignal: none\n",
         {{36, 1}}},
        {"two blocks on one channel",
         bss("00:00:00:00:00:01", 5240, "-50.00", "a") + bss("00:00:00:00:00:02", 5240, "-55.00", "b"), {{48, 2}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(sorted(parse_iw_scan(c.scan)), c.counts);
    }
}

// With the own name set to the UTF-8 network, that network's entry on 149 drops out, leaving the
// two networks on 36.
TEST(ChannelSelect, OwnNetworkIsRecognisedAlsoByItsDecodedName)
{
    // iw prints every byte outside printable ASCII escaped.
    WifiFixture wifi("\xe4\xbc\x9a\xe8\xae\xae\xe5\xae\xa4-5G");
    ASSERT_TRUE(wifi.made());
    EXPECT_EQ(sorted(parse_iw_scan(fixture_text("iw_scan_office.txt"))), (std::map<int, int>{{36, 2}}));
}

// A channel's score is the sum of the counts over its overlap list for the current bandwidth. At
// 20 MHz, 40 scores 3 (36's 1 plus 44's 2), and 161 scores 0 because 157 has no count. At 80 MHz,
// each channel of 36 to 48 scores 3 (1 + 2), and each of 149 to 161 scores 153's 1.
TEST(ChannelSelect, InterferenceTablesAndPriorities)
{
    ChannelCounts counts = {{36, 1}, {44, 2}, {153, 1}, {165, 5}};
    struct Row {
        int bandwidth;
        std::map<int, int> scores;
    } rows[] = {
        {20, {{36, 1}, {40, 3}, {44, 2}, {48, 2}, {149, 1}, {153, 1}, {157, 1}, {161, 0}}},
        {40, {{36, 1}, {40, 3}, {44, 2}, {48, 2}, {149, 1}, {153, 1}, {157, 1}, {161, 0}}},
        {80, {{36, 3}, {40, 3}, {44, 3}, {48, 3}, {149, 1}, {153, 1}, {157, 1}, {161, 1}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.bandwidth);
        BandwidthGuard bandwidth(row.bandwidth);
        for (const auto& [channel, score] : row.scores) EXPECT_EQ(calculate_interference(channel, counts), score) << channel;
        // A channel without an overlap list scores its own count.
        EXPECT_EQ(calculate_interference(165, counts), 5);
    }
    // Candidates rank 0 to 7 in order; any other channel, such as 165 or 1, ranks 8.
    std::map<int, int> priorities = {{36, 0}, {40, 1}, {44, 2}, {48, 3}, {149, 4}, {153, 5}, {157, 6}, {161, 7}, {165, 8}, {1, 8}};
    for (const auto& [channel, priority] : priorities) EXPECT_EQ(get_priority(channel), priority) << channel;
}

// The fake prints its text and then stays silent. find_optimal_channel must stop the scan and
// decide from what it has already read.
TEST(ChannelSelect, ScanThatHangsIsCutAtItsTimeLimit)
{
    WifiFixture wifi;
    ASSERT_TRUE(wifi.made());
    struct Case {
        const char* what;
        std::string printed_before_hanging;
        int expected;
    } cases[] = {
        {"nothing printed", "", -1},
        {"one network printed, then silence", bss("00:00:00:00:00:01", 5180, "-50.00", "a"), 44},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case resets the same fixture's fake to a new hanging scan.
        wifi.hanging_scan(c.printed_before_hanging);
        auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(find_optimal_channel("sta0"), c.expected);
        // The fake scan would run for a minute; the limit is four seconds.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
    }
}

} // namespace
