/*
 * Tests the netutil IPv4 text check and the reachability checks built on ping and wpa_cli.
 * isValidIPv4 is fed a table of good and bad strings. checkConnect and checkWifiConnection run
 * against stub tools that StubTools writes into a temporary folder placed first on PATH. Each test
 * sets a stub's output with answer, calls the function, then reads the recorded arguments back
 * with args. Setting PROBE_FD makes the ping stub report whether that descriptor number is open
 * inside it.
 */
#include "netutil/netutil.h"

#include "common/search_path.h"
#include "common/temp_dir.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {

// Only four decimal numbers of 0 to 255 joined by single dots pass, and the first must not be
// zero; shell characters, blanks, newlines, signs, hex and wrong counts of numbers all give -1.
TEST(IsValidIPv4, OnlyAStrictDottedQuadWithAFirstNumberFrom1To255)
{
    struct Case {
        const char* text;
        int expected;
    } cases[] = {
        {"10.0.0.1", 0},
        {"192.168.118.1", 0},
        {"1.2.3.4", 0},
        {"255.255.255.255", 0},
        {"0.1.2.3", -1},
        {"1.2.3.256", -1},
        {"256.1.2.3", -1},
        {"1.2.3.4 $(reboot)", -1},
        {"1.2.3.4;reboot", -1},
        {"1.2.3.4`reboot`", -1},
        {"1.2.3.4\n", -1},
        {"1.2.3.4 ", -1},
        {" 1.2.3.4", -1},
        {"-1.2.3.4", -1},
        {"1.2.3.-4", -1},
        {"1.2.-0.4", -1},
        {"1.2.3", -1},
        {"1.2.3.4.5", -1},
        {"1..3.4", -1},
        {"", -1},
        {"a.b.c.d", -1},
        {"0x1.2.3.4", -1},
    };
    // The text is streamed in quotes so a failing case with a trailing blank or newline is visible
    // in the message.
    for (const Case& c : cases) EXPECT_EQ(isValidIPv4(c.text), c.expected) << '"' << c.text << '"';
    EXPECT_EQ(isValidIPv4(nullptr), -1);
}

// Stub tools first on PATH: each records its arguments, one per line, and
// prints the output file prepared by the test.
class StubTools : public ::testing::Test {
protected:
    // Each stub writes one argument per line, so an argument holding blanks or shell characters
    // stays a single line. The probe checks /proc of the stub's own process, which tells whether
    // the descriptor reached the child.
    void SetUp() override
    {
        for (const char* tool : {"ping", "wpa_cli"}) {
            std::string dir = bin.path();
            bin.write(tool,
                      "#!/bin/sh\n"
                      "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + dir + "/" + tool + ".args'\n"
                      "cat '" + dir + "/" + tool + ".out'\n"
                      "if [ -n \"$PROBE_FD\" ] && [ -e /proc/$$/fd/$PROBE_FD ]; then echo open > '" + dir + "/" +
                          tool + ".probe'; fi\n",
                      0755);
        }
    }
    // The stub cats this file, so it must be written before the call; without it the stub prints
    // nothing.
    void answer(const char* tool, const std::string& output) { bin.write(std::string(tool) + ".out", output); }
    // Holds only the last run's arguments, because each run overwrites the file.
    std::string args(const char* tool) { return bin.read(std::string(tool) + ".args"); }

    // Declared before path: the folder exists when PATH is built from it, and PATH is restored
    // before the folder is removed.
    TempDir bin;
    ScopedEnv path{"PATH", search_path_after(bin.path())};
};

// Contains "bytes from" reply lines; kPingNoReply has only the statistics, with 0 received.
const char* kPingReplies =
    "PING 10.0.0.1 (10.0.0.1) 56(84) bytes of data.\n"
    "64 bytes from 10.0.0.1: icmp_seq=1 ttl=64 time=0.045 ms\n"
    "64 bytes from 10.0.0.1: icmp_seq=3 ttl=64 time=0.051 ms\n"
    "\n--- 10.0.0.1 ping statistics ---\n"
    "3 packets transmitted, 2 received, 33% packet loss, time 2031ms\n"
    "rtt min/avg/max/mdev = 0.045/0.048/0.051/0.003 ms\n";

const char* kPingNoReply =
    "PING 10.0.0.9 (10.0.0.9) 56(84) bytes of data.\n"
    "\n--- 10.0.0.9 ping statistics ---\n"
    "3 packets transmitted, 0 received, 100% packet loss, time 2047ms\n";

TEST_F(StubTools, CheckConnectSucceedsOnAReplyLineAndFailsWithoutOne)
{
    answer("ping", kPingReplies);
    EXPECT_EQ(checkConnect("10.0.0.1", 3), 0);
    // Count, a one-second wait, then "--" so a host beginning with '-' cannot be read as an
    // option.
    EXPECT_EQ(args("ping"), "-c\n3\n-W\n1\n--\n10.0.0.1\n");
    answer("ping", kPingNoReply);
    EXPECT_EQ(checkConnect("10.0.0.9", 3), -1);
    EXPECT_EQ(checkConnect(nullptr, 3), -1);
}

TEST_F(StubTools, CheckConnectPassesTheHostAsOneArgumentWithoutAShell)
{
    answer("ping", kPingNoReply);
    std::string marker = bin.path() + "/injected";
    // Each host would run touch if it went through a shell; the stub must instead record it as one
    // intact argument and the marker must never appear.
    for (std::string host : {"1.2.3.4; touch " + marker, "$(touch " + marker + ")", "`touch " + marker + "`",
                             "1.2.3.4 | touch " + marker, std::string("-f")}) {
        SCOPED_TRACE(host);
        EXPECT_EQ(checkConnect(host.c_str(), 1), -1);
        EXPECT_EQ(args("ping"), "-c\n1\n-W\n1\n--\n" + host + "\n");
        EXPECT_FALSE(std::filesystem::exists(marker));
    }
}

// The first block shows the probe works at all, using descriptor 1, which the stub does have.
TEST_F(StubTools, PingKeepsNoneOfTheBoxsDescriptors)
{
    answer("ping", kPingReplies);
    {
        // The probe sees a descriptor the tool does have.
        ScopedEnv probe("PROBE_FD", "1");
        EXPECT_EQ(checkConnect("10.0.0.1", 1), 0);
        EXPECT_EQ(bin.read("ping.probe"), "open\n");
        // Removed so the later check sees only what the second run writes.
        std::filesystem::remove(bin.path() + "/ping.probe");
    }
    int leak[2];
    // A pipe without close-on-exec, so only checkConnect itself can keep it from reaching ping.
    ASSERT_EQ(pipe(leak), 0);  // not closed on exec
    ScopedEnv probe("PROBE_FD", std::to_string(leak[1]));
    EXPECT_EQ(checkConnect("10.0.0.1", 1), 0);
    EXPECT_FALSE(std::filesystem::exists(bin.path() + "/ping.probe"));
    close(leak[0]);
    close(leak[1]);
}

// An empty folder as PATH makes ping impossible to find.
TEST(CheckConnect, FailsWhenPingCannotBeRun)
{
    TempDir empty;
    ScopedEnv path("PATH", empty.path());
    EXPECT_EQ(checkConnect("127.0.0.1", 1), -1);
}

// Only wpa_state=COMPLETED in the output of "wpa_cli stat" counts; another state or no output
// gives -1.
TEST_F(StubTools, WifiConnectionIsCompletedOnlyWhenTheSupplicantSaysSo)
{
    answer("wpa_cli", "bssid=00:11:22:33:44:55\nssid=room\nwpa_state=COMPLETED\nip_address=10.0.0.7\n");
    EXPECT_EQ(checkWifiConnection(), 0);
    EXPECT_EQ(args("wpa_cli"), "stat\n");
    answer("wpa_cli", "wpa_state=SCANNING\n");
    EXPECT_EQ(checkWifiConnection(), -1);
    answer("wpa_cli", "");
    EXPECT_EQ(checkWifiConnection(), -1);
}

} // namespace
