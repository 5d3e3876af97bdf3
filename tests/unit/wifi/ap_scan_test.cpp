// The scan for networks a station can join: which networks are listed, in
// which order, and how their names reach the web's list.
#include "wifi/ap_scan.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "wifi_fixture.h"

namespace {

// The names of a filled list up to the count the scan returned, and every
// entry after them still zero.
std::vector<std::string> names_of(const tagWifiStaSSIDList& list, int count)
{
    // Names are cut at the first zero byte but never read past kSsidEntrySize, so a name that
    // fills its whole slot without a terminator stays inside that slot.
    std::vector<std::string> names;
    for (int i = 0; i < count && i < kSsidListEntries; ++i)
        names.emplace_back(list.ssid[i], strnlen(list.ssid[i], kSsidEntrySize));
    // A negative count, as from a failed scan, starts the check at entry 0. Every entry past the
    // reported ones must still be zero, which shows the scan writes nothing beyond the count it
    // returns.
    for (int i = count < 0 ? 0 : count; i < kSsidListEntries; ++i)
        for (char c : list.ssid[i]) EXPECT_EQ(c, 0) << "entry " << i;
    return names;
}

// Sets the fake scan output, zeroes the list and runs the real scan, so names_of's zero check sees
// only what scan_ap_list wrote.
int scan(WifiFixture& wifi, const std::string& text, tagWifiStaSSIDList& list)
{
    wifi.scan(text);
    // Without this, leftovers from an earlier case in the same test could pass or fail the
    // trailing-zero check.
    memset(&list, 0, sizeof(list));
    return scan_ap_list(&list);
}

// The recorded scan is read once, through the fixture's fake iw.
TEST(ApScan, RecordedScanListsNamedStrongNetworksStrongestFirst)
{
    WifiFixture wifi;
    ASSERT_TRUE(wifi.made());
    tagWifiStaSSIDList list;
    int count = scan(wifi, fixture_text("iw_scan_office.txt"), list);
    EXPECT_EQ(count, 4);
    // Far-Away (-73 dBm) and the hidden network are left out; the escaped
    // UTF-8 name is decoded.
    EXPECT_EQ(names_of(list, count), (std::vector<std::string>{"Guest", "Meeting-Room", "Lab",
                                                               "\xe4\xbc\x9a\xe8\xae\xae\xe5\xae\xa4-5G"}));
    // The fake records its arguments, which shows exactly one scan ran, on sta0.
    EXPECT_EQ(wifi.iw_args(), "dev sta0 scan\n");
}

// All 35 signals are at -54 dBm or stronger, well above the listing threshold, so only the
// 30-entry limit drops networks.
TEST(ApScan, ThirtyFiveNetworksGiveTheThirtyStrongest)
{
    WifiFixture wifi;
    ASSERT_TRUE(wifi.made());
    std::string text;
    std::vector<std::string> expected;
    // Network k is heard at -(20 + k) dBm, written weakest first.
    for (int k = 34; k >= 0; --k) {
        char mac[18];
        // The 18-byte buffer holds the 17 characters of an address plus the terminator. The last
        // byte k keeps every block's address distinct.
        snprintf(mac, sizeof(mac), "02:00:00:00:00:%02x", k);
        text += bss(mac, 5180, "-" + std::to_string(20 + k) + ".00", "net" + std::to_string(k));
    }
    for (int k = 0; k < 30; ++k) expected.push_back("net" + std::to_string(k));
    tagWifiStaSSIDList list;
    int count = scan(wifi, text, list);
    EXPECT_EQ(count, 30);
    EXPECT_EQ(names_of(list, count), expected);
}

TEST(ApScan, WhichNetworksAreListed)
{
    WifiFixture wifi;
    ASSERT_TRUE(wifi.made());
    // 63 bytes is the longest name kept whole, so it tests the slot's edge.
    const std::string sixty_three(63, 'n');
    struct Case {
        const char* what;
        std::string scan;
        std::vector<std::string> names;
    } cases[] = {
        {"-69 dBm is listed, -70 is not",
         bss("02:00:00:00:00:01", 5180, "-70.00", "weak") + bss("02:00:00:00:00:02", 5180, "-69.00", "strong"),
         {"strong"}},
        {"-69.5 rounds to -70", bss("02:00:00:00:00:01", 5180, "-69.50", "edge"), {}},
        {"the box's own network", bss("02:00:00:00:00:01", 5180, "-20.00", "Box_0A1B2C"), {}},
        {"a hidden network", bss("02:00:00:00:00:01", 5180, "-20.00", ""), {}},
        {"escapes decoded", bss("02:00:00:00:00:01", 5180, "-40.00", "Room\\x41\\x20B\\x5c"), {"RoomA B\\"}},
        {"an incomplete or non-hex escape stays", bss("02:00:00:00:00:01", 5180, "-40.00", "a\\xg1\\x4"), {"a\\xg1\\x4"}},
        {"a name filling its 63-byte slot", bss("02:00:00:00:00:01", 5180, "-40.00", sixty_three), {sixty_three}},
        {"a longer name is cut to 63 bytes", bss("02:00:00:00:00:01", 5180, "-40.00", sixty_three + "xyz"), {sixty_three}},
        // After a dropped network: no channel line and no signal line, so signal 0.
        {"a network without signal and channel lines",
         bss("02:00:00:00:00:01", 5180, "-90.00", "dropped") + "BSS 02:00:00:00:00:02(on sta0)\n\tSSID: plain\n",
         {"plain"}},
        {"a BSS line without an address", "BSS \n\tsignal: -40.00 dBm\n\tSSID: nameless\n", {}},
        {"a short SSID line", "BSS 02:00:00:00:00:01(on sta0)\n\tsignal: -40.00 dBm\nSSID: \n", {}},
        {"lines without their number are skipped",
         "BSS 02:00:00:00:00:01(on sta0)\n\tsignal: -40.00 dBm\n\tsignal: none\n\tDS Parameter set: channel x\n"
         "\tSSID: ok\n",
         {"ok"}},
        {"nothing heard", "", {}},
    };
    // One fixture serves every case; scan() replaces the fake output and zeroes the list each
    // time.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        tagWifiStaSSIDList list;
        int count = scan(wifi, c.scan, list);
        EXPECT_EQ(count, static_cast<int>(c.names.size()));
        EXPECT_EQ(names_of(list, count), c.names);
    }
}

// The fixture's own network name is given decoded, while the recorded scan prints it escaped. The
// UTF-8 network dropping out shows the comparison is made on the decoded name.
TEST(ApScan, OwnNetworkWithAnEscapedNameIsNotListed)
{
    WifiFixture wifi("\xe4\xbc\x9a\xe8\xae\xae\xe5\xae\xa4-5G");
    ASSERT_TRUE(wifi.made());
    tagWifiStaSSIDList list;
    int count = scan(wifi, fixture_text("iw_scan_office.txt"), list);
    EXPECT_EQ(names_of(list, count), (std::vector<std::string>{"Guest", "Meeting-Room", "Lab"}));
}

TEST(ApScan, ANameWithALineBreakStaysOnItsLogLine)
{
    WifiFixture wifi;
    ASSERT_TRUE(wifi.made());
    LogCapture log;
    tagWifiStaSSIDList list;
    // iw prints the name's line break (and its tab) escaped; the list has it decoded.
    int count = scan(wifi, bss("02:00:00:00:00:01", 5180, "-40.00", "Lobby\\x0a2 FAKE\\x09ERROR"), list);
    EXPECT_EQ(names_of(list, count), std::vector<std::string>{"Lobby\n2 FAKE\tERROR"});
    // The log entry keeps the name exactly as iw printed it, escapes and all.
    EXPECT_TRUE(log.contains(" SSID:Lobby\\x0a2 FAKE\\x09ERROR,signal -40")) << log.str();
    // A raw line break in the log would split this entry across two lines.
    EXPECT_FALSE(log.contains("\n2 FAKE")) << log.str();
}

TEST(ApScan, ScanThatCannotRunListsNothing)
{
    WifiFixture wifi;
    ASSERT_TRUE(wifi.made());
    // A null list fails with -1 before any scan is tried.
    EXPECT_EQ(scan_ap_list(nullptr), -1);
    // With PATH pointing nowhere, iw cannot be started: the result is 0 networks, and names_of
    // confirms the list was left all zero.
    ScopedEnv no_programs("PATH", "/nonexistent");
    tagWifiStaSSIDList list;
    memset(&list, 0, sizeof(list));
    EXPECT_EQ(scan_ap_list(&list), 0);
    names_of(list, 0);
}

} // namespace
