/*
 * Tests the key-value config readers and rewriters against small files written into a fresh
 * temporary folder for each test. The readers (ReadConfig, ReadConfig2, ReadConfig1, ReadDNS) are
 * checked for which line they pick and how they bound the caller's buffer. The writers (AltConfig,
 * AddOrAltConfig, DeleteConfig, change_Config) are checked for the exact bytes they leave, the
 * file mode they keep and the inputs they refuse. Every function is also run against a missing
 * file, where it must log one line and return -1. A last test covers log_text, which escapes
 * outside text for log lines.
 */
#include "config/kv_config.h"
#include "config/config_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "common/temp_dir.h"

namespace {

// Each test gets its own TempDir, and SetUp stops the test before its body if the folder could not
// be made.
class KvConfig : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir_.made()); }

    // What fn logs.
    static std::string printed(const std::function<void()>& fn)
    {
        // Captures lines logged at DEBUG level while fn runs, so the returned string holds what
        // that call logged, line feeds included.
        LogCapture log(Logger::DEBUG, LogCapture::kEveryLine);
        fn();
        return log.messages();
    }

    TempDir dir_;
};

// Shared input for the lookup cases: keys that differ only in case or by a trailing blank, a
// repeated key, a CRLF line, an empty value and a last line with no line feed.
const char kWpa[] =
    "ctrl_interface=/var/run/wpa_supplicant\n"
    "network={\n"
    "ssid=\"Office\"\n"
    "psk=\"secret pass\"\n"
    "}\n"
    "Key=upper\n"
    "key =blank\n"
    "dup=first\n"
    "dup=second\n"
    "crlf=\"x\"\r\n"
    "plain=abc\n"
    "one=x\n"
    "empty=\n"
    "\n"
    "b=";

TEST_F(KvConfig, ReadsTheFirstLineWithExactlyThatKey)
{
    std::string file = dir_.write("wpa_supplicant.conf", kWpa);
    // unquote selects ReadConfig2 instead of ReadConfig, and value is compared only when result is
    // 1.
    struct Case {
        bool unquote;
        const char* key;
        int result;
        const char* value;
    } cases[] = {
        {false, "ssid", 1, "\"Office\""},
        {true, "ssid", 1, "Office"},
        {true, "psk", 1, "secret pass"},
        {false, "missing", 0, ""},
        {false, "key", 0, ""},  // "Key" differs in case, "key " has a blank
        {false, "Key", 1, "upper"},
        {false, "key ", 1, "blank"},
        {false, "dup", 1, "first"},
        {false, "crlf", 1, "\"x\""},
        {true, "crlf", 1, "x"},
        {true, "plain", 1, "b"},
        {true, "one", 1, ""},
        {true, "empty", 1, ""},
        {false, "empty", 1, ""},
        {false, "network", 1, "{"},
        {false, "b", 0, ""},  // "b=" without line feed is too short to be a key line
    };
    // ReadConfig2 drops the first and last byte of the value whether or not they are quotes, so
    // plain=abc gives b and one=x gives an empty string. The carriage return is removed before
    // that, so crlf gives x. A repeated key resolves to its first line (dup gives first), and
    // network={ yields {.
    for (const Case& c : cases) {
        char value[64];
        // Prefilling with '#' means a result without its terminating zero shows up as a mismatch
        // instead of passing by chance.
        memset(value, '#', sizeof value);
        int result = c.unquote ? ReadConfig2(file.c_str(), c.key, value, sizeof value)
                               : ReadConfig(file.c_str(), c.key, value, sizeof value);
        EXPECT_EQ(result, c.result) << c.key;
        if (result == 1) {
            EXPECT_STREQ(value, c.value) << c.key;
        }
    }
}

TEST_F(KvConfig, ReadStaysInsideTheCallersBuffer)
{
    // The psk value is 1502 bytes (1500 p between two quotes), far longer than any buffer below.
    std::string file = dir_.write("wpa_supplicant.conf", "psk=\"" + std::string(1500, 'p') + "\"\nshort=\"abcdefghij\"\n");
    char value[300];
    memset(value, '#', sizeof value);
    // With a size of 256 the value is cut to 255 bytes plus the terminating zero: the opening
    // quote and 254 p with no closing quote. Byte 256 keeps its '#'.
    EXPECT_EQ(ReadConfig(file.c_str(), "psk", value, 256), 1);
    EXPECT_EQ(std::string(value), "\"" + std::string(254, 'p'));
    EXPECT_EQ(value[256], '#');

    memset(value, '#', sizeof value);
    // ReadConfig2 unquotes abcdefghij and then cuts it to 4 bytes plus the zero for a size of 5,
    // leaving value[5] untouched.
    EXPECT_EQ(ReadConfig2(file.c_str(), "short", value, 5), 1);
    EXPECT_STREQ(value, "abcd");
    EXPECT_EQ(value[5], '#');
    // A zero size or a null buffer is refused with -1, even though the key exists.
    EXPECT_EQ(ReadConfig(file.c_str(), "short", value, 0), -1);
    EXPECT_EQ(ReadConfig(file.c_str(), "short", nullptr, 8), -1);
}

TEST_F(KvConfig, MissingFileIsReportedOnTheConsole)
{
    // The path is never created, so every call below finds no file.
    std::string file = dir_.path("none.conf");
    char value[8];
    int entries_count = 0;
    char entries[2][kDnsEntrySize];
    struct Case {
        std::function<int()> call;
        std::string line;
    } cases[] = {
        {[&] { return ReadConfig(file.c_str(), "ssid", value, sizeof value); }, "ReadConfig OPEN " + file + " ssid FALID\n"},
        {[&] { return ReadConfig2(file.c_str(), "psk", value, sizeof value); }, "ReadConfig OPEN " + file + " psk FALID\n"},
        {[&] { return ReadConfig1(file.c_str(), "x=1"); }, "ReadConfig1 OPEN " + file + " x=1 FALID\n"},
        {[&] { return ReadDNS(file.c_str(), "nameserver ", entries, &entries_count, 2); },
         "ReadDNS OPEN " + file + " nameserver  FALID\n"},
        {[&] { return AltConfig(file.c_str(), "ssid", "x"); }, "AltConfig OPEN " + file + " ssid FALID\n"},
        {[&] { return AddOrAltConfig(file.c_str(), "k", "v"); }, "AddOrAltConfig OPEN " + file + " k FALID\n"},
        {[&] { return DeleteConfig(file.c_str(), "k"); }, "DeleteConfig OPEN " + file + " k FALID\n"},
        {[&] { return change_Config(file.c_str(), "ssid=", "x"); }, "change_Config OPEN " + file + " ssid= FALID\n"},
    };
    // Each call must log exactly one line naming the reporting function, the path and the key or
    // line it was given, and then return -1. ReadConfig2 reports under ReadConfig, and ReadDNS's
    // key keeps its trailing blank, which gives two spaces before FALID.
    for (const Case& c : cases) {
        int result = 0;
        EXPECT_EQ(printed([&] { result = c.call(); }), c.line);
        EXPECT_EQ(result, -1) << c.line;
    }
    // None of the functions creates the missing file, or any temporary file, when the open fails.
    EXPECT_TRUE(dir_.names().empty());
}

TEST_F(KvConfig, MatchesWholeLines)
{
    // The second line ends in CRLF, the third is empty, and the last is a single } with no line
    // feed.
    std::string file = dir_.write("dhcpcd.conf", "interface eth0\nstatic ip_address=1\r\n\nx\n}");
    // ReadConfig1 returns 1 when some line equals the given text as a whole and 0 when none does,
    // so a mere prefix such as interface does not match.
    EXPECT_EQ(ReadConfig1(file.c_str(), "interface eth0"), 1);
    EXPECT_EQ(ReadConfig1(file.c_str(), "x"), 1);
    EXPECT_EQ(ReadConfig1(file.c_str(), "}"), 0);  // one character: skipped
    EXPECT_EQ(ReadConfig1(file.c_str(), ""), 0);   // the empty line is skipped too
    EXPECT_EQ(ReadConfig1(file.c_str(), "interface"), 0);
    EXPECT_EQ(ReadConfig1(file.c_str(), "static ip_address=1"), 0);  // its carriage return stays
}

TEST_F(KvConfig, CollectsNameServersUpToTheCapacity)
{
    // The commented line must not count, since only lines that start with the key are collected;
    // the 40-digit entry checks truncation.
    std::string file = dir_.write("resolv.conf", "# nameserver 9.9.9.9\nnameserver 8.8.8.8\nsearch lan\nnameserver " +
                                                     std::string(40, '1') + "\nnameserver 4.4.4.4\nnameserver 5.5.5.5\n");
    char entries[3][kDnsEntrySize];
    int count = 0;
    EXPECT_EQ(ReadDNS(file.c_str(), "nameserver ", entries, &count, 3), 0);
    ASSERT_EQ(count, 3);
    EXPECT_STREQ(entries[0], "8.8.8.8");
    // The 40-digit entry comes back cut to its first 31 digits.
    EXPECT_EQ(std::string(entries[1]), std::string(31, '1'));
    EXPECT_STREQ(entries[2], "4.4.4.4");

    count = 2;
    EXPECT_EQ(ReadDNS(file.c_str(), "nameserver ", entries, &count, 3), 0);
    EXPECT_EQ(count, 3);
    EXPECT_STREQ(entries[2], "8.8.8.8");
}

// One rewrite case: the file text before, the edit to run on its path, and the exact text expected
// after; name labels failures.
struct RewriteCase {
    const char* name;
    const char* before;
    std::function<int(const char* file)> edit;
    const char* after;
};

TEST_F(KvConfig, RewritesEveryMatchingLineAndKeepsTheRest)
{
    // AltConfig writes key="value" for every line whose key matches exactly, without escaping
    // quotes inside the value. It ends each replaced line with a bare line feed even on CRLF
    // input, and writes the text back byte for byte when no line matches. AddOrAltConfig writes
    // the value unquoted and, when nothing matches, appends a line, first adding a line feed if
    // the file lacks a final one.
    const RewriteCase cases[] = {
        {"AltConfig replaces every line with the key", "a=1\nssid=\"Old\"\nssid=x\n",
         [](const char* f) { return AltConfig(f, "ssid", "New"); }, "a=1\nssid=\"New\"\nssid=\"New\"\n"},
        {"AltConfig without the key writes the text back", "Ssid=1\nssid =2\nx\n\nss",
         [](const char* f) { return AltConfig(f, "ssid", "New"); }, "Ssid=1\nssid =2\nx\n\nss"},
        {"AltConfig on CRLF lines", "a=1\r\nssid=\"o\"\r\n", [](const char* f) { return AltConfig(f, "ssid", "N"); },
         "a=1\r\nssid=\"N\"\n"},
        {"AltConfig keeps a quote inside the value", "ssid=\"o\"\n",
         [](const char* f) { return AltConfig(f, "ssid", "p\"q"); }, "ssid=\"p\"q\"\n"},
        {"AddOrAltConfig replaces without quotes", "k=1\na=2\nk=3\n",
         [](const char* f) { return AddOrAltConfig(f, "k", "v"); }, "k=v\na=2\nk=v\n"},
        {"AddOrAltConfig appends", "a=1\n", [](const char* f) { return AddOrAltConfig(f, "k", "v"); }, "a=1\nk=v\n"},
        {"AddOrAltConfig appends on a line of its own", "a=1",
         [](const char* f) { return AddOrAltConfig(f, "k", "v"); }, "a=1\nk=v\n"},
        {"AddOrAltConfig into an empty file", "", [](const char* f) { return AddOrAltConfig(f, "k", "v"); },
         "k=v\n"},
        {"DeleteConfig drops every line with the key", "k=1\na=2\nk=3\nk\nk=",
         [](const char* f) { return DeleteConfig(f, "k"); }, "a=2\nk\nk="},
        {"change_Config replaces lines starting with the prefix", "ssid=a\nssidx=b\n#ssid=c\nssid=d\n",
         [](const char* f) { return change_Config(f, "ssid=", "x"); }, "ssid=x\nssidx=b\n#ssid=c\nssid=x\n"},
        {"change_Config appends on a line of its own", "a=1",
         [](const char* f) { return change_Config(f, "ssid=", "x"); }, "a=1\nssid=x\n"},
    };
    // DeleteConfig keeps k without '=' and the final k= that has no line feed. change_Config
    // matches lines that start with the prefix, so ssidx=b and #ssid=c stay. After each edit the
    // folder must hold only x.conf, so no temporary file is left behind.
    for (const RewriteCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::string file = dir_.write("x.conf", c.before);
        EXPECT_EQ(c.edit(file.c_str()), 0);
        EXPECT_EQ(TempDir::read_file(file), c.after);
        EXPECT_EQ(dir_.names(), std::vector<std::string>{"x.conf"});
    }
}

TEST_F(KvConfig, RewriteKeepsThePermissionBits)
{
    std::string file = dir_.write("wpa_supplicant.conf", "psk=\"old\"\n");
    // The mode is set to 0600 before the rewrite, so the check shows that AltConfig carries the
    // old mode over to the replaced file instead of giving it a default one.
    ASSERT_EQ(chmod(file.c_str(), 0600), 0);
    ASSERT_EQ(AltConfig(file.c_str(), "psk", "new secret"), 0);
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    // Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the
    // file-type bits.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(TempDir::read_file(file), "psk=\"new secret\"\n");
}

TEST_F(KvConfig, ControlCharactersAreRefused)
{
    const std::string before = "ssid=\"o\"\n";
    std::string file = dir_.write("wpa_supplicant.conf", before);
    const char* f = file.c_str();
    // Each key or value carries a control byte (line feed, carriage return, tab or DEL) in a
    // different place; a line feed in a value would otherwise write an extra line into the file.
    std::function<int()> calls[] = {
        [&] { return AltConfig(f, "ssid", "x\"\nnetwork={"); },
        [&] { return AltConfig(f, "ssid", "tab\t"); },
        [&] { return AltConfig(f, "ssid\r", "x"); },
        [&] { return AddOrAltConfig(f, "k", "v\r\nctrl_interface=/tmp"); },
        [&] { return AddOrAltConfig(f, "k\n", "v"); },
        [&] { return change_Config(f, "ssid=", "a\x7f"); },
        [&] { return change_Config(f, "\nssid=", "a"); },
    };
    // Every refused call returns -1 and leaves the file byte for byte as it was. The check after
    // the loop shows that no temporary file is left either.
    for (auto& call : calls) {
        EXPECT_EQ(call(), -1);
        EXPECT_EQ(TempDir::read_file(file), before);
    }
    EXPECT_EQ(dir_.names(), std::vector<std::string>{"wpa_supplicant.conf"});
}

// Outside text made fit for a log line: control bytes and the backslash
// written as escapes, and a line cut to a length never ends inside one.
TEST(LogText, ControlBytesAreEscapedAndAnEscapeIsNeverCut)
{
    const size_t all = std::string::npos;
    // The second text is built with an explicit length of 11, so its zero byte and the z after it
    // are kept; npos as max means no limit.
    struct Case {
        std::string text;
        size_t max;
        std::string written;
        size_t shown; // bytes of the text
    } cases[] = {
        {"plain", all, "plain", 5},
        {std::string("a\x1b[2J\nb\\\x7f\0z", 11), all, "a\\x1b[2J\\x0ab\\\\\\x7f\\x00z", 11},
        {"ab\x01" "c", 5, "ab", 2},
        {"ab\x01" "c", 6, "ab\\x01", 3},
        {"ab\\c", 3, "ab", 2},
        {"abcdef", 4, "abcd", 4},
        {"\n", 0, "", 0},
    };
    // Control bytes become \x and two lowercase hex digits, and a backslash becomes two
    // backslashes. max bounds the output bytes, and an escape that would not fit whole is left
    // out. For ab\x01c, max 5 stops at ab with 2 text bytes shown, while 6 fits the 4-byte escape
    // and shows 3. For ab\c, max 3 stops at ab because the doubled backslash would need 4.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.written);
        // Seeded with 99 so that a call which leaves shown unset fails the check.
        size_t shown = 99;
        EXPECT_EQ(log_text(c.text, c.max, &shown), c.written);
        EXPECT_EQ(shown, c.shown);
        if (c.max == all) {
            EXPECT_EQ(log_text(c.text), c.written);
        }
    }
}

}  // namespace
