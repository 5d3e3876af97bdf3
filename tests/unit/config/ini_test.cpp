/*
 * Checks the settings-file calls against files in a fresh temporary folder: lookups by section and
 * key, number and boolean parsing, listing and browsing, and writes through `ini_puts` and its
 * typed variants. Reads go through the `gets` helper, which also checks that the returned count
 * matches the string's length. A write is judged by the file's exact text and by the folder's
 * names afterwards: the file and its `.lock`, with no temporary file left. Where a write should
 * change nothing, the test compares inode and modification time. The last test forks two writers
 * and a lockless reader.
 */
#include "config/ini.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "common/temp_dir.h"

namespace {

class Ini : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir_.made()); }

    // The "DEF" default makes a miss show up as a value. The count check means every read case
    // also tests the return value.
    std::string gets(const char* section, const char* key, const char* def = "DEF")
    {
        // At 600 bytes the buffer is wider than one 511-character read, so the long-line tests are
        // limited by the reader and not by this buffer.
        char buf[600];
        int n = ini_gets(section, key, def, buf, sizeof buf, file_.c_str());
        EXPECT_EQ(n, static_cast<int>(strlen(buf)));
        return buf;
    }

    TempDir dir_;
    std::string file_ = dir_.path("mpp.ini");
    // The lock path is kept so the write cases can remove the lock between runs and see it made
    // again.
    std::string lock_ = dir_.path("mpp.ini.lock");
    // What a written file leaves in its folder: itself and the writers' lock file.
    const std::vector<std::string> kFileAndLock{"mpp.ini", "mpp.ini.lock"};
};

// Each line covers one parsing case: the unnamed section before the first header, a padded
// upper-case header, trailing comments, quoted values with escaped and doubled quotes, ':' as a
// separator, CRLF, a line with no separator, and a second `[mpp]` header.
const char kSettings[] =
    "top=level\n"
    "; comment=not an entry\n"
    "[ MPP ]\n"
    "Key = value ; note\n"
    "quoted = \"a;b\"\n"
    "empty =\n"
    "spaced = \"abc \"\n"
    "KEY2=1\n"
    "key2=2\n"
    "colon: yes\n"
    "a:b=c\n"
    "hash = x # trailing\n"
    "esc = \"say \\\"hi\\\"\"\n"
    "doubled = \"x\"\"y\"\n"
    "crlf = dos\r\n"
    "   # indented comment = no\n"
    "no separator here\n"
    "[other]\n"
    "key=other\n"
    "[mpp]\n"
    "late=never\n";

// From the cases: section and key match regardless of case. The first of two equal keys wins. In
// "a:b=c" the key runs to the '=', so "a" alone is not found. A null default reads as "".
TEST_F(Ini, ReadsValuesAsTheFileHoldsThem)
{
    dir_.write("mpp.ini", kSettings);
    struct Case {
        const char* section;
        const char* key;
        const char* def;
        std::string expected;
    } cases[] = {
        {"", "top", "DEF", "level"},
        {nullptr, "TOP", "DEF", "level"},
        {"", "key", "DEF", "DEF"},  // the unnamed section ends at the first header
        {"", "; comment", "DEF", "DEF"},
        {"mpp", "key", "DEF", "value"},
        {"MPP", "KEY", "DEF", "value"},
        {"mpp", "quoted", "DEF", "a;b"},
        {"mpp", "empty", "DEF", ""},
        {"mpp", "spaced", "DEF", "abc "},
        {"mpp", "key2", "DEF", "1"},
        {"mpp", "colon", "DEF", "yes"},
        {"mpp", "a:b", "DEF", "c"},
        {"mpp", "a", "DEF", "DEF"},
        {"mpp", "hash", "DEF", "x"},
        {"mpp", "esc", "DEF", "say \"hi\""},
        {"mpp", "doubled", "DEF", "x\"y"},
        {"mpp", "crlf", "DEF", "dos"},
        {"mpp", "# indented comment", "DEF", "DEF"},
        {"mpp", "no separator here", "DEF", "DEF"},
        {"other", "key", "DEF", "other"},
        {"mpp", "late", "DEF", "DEF"},  // a later header of the same name is never read
        {"mp", "key", "DEF", "DEF"},
        {"missing", "key", "DEF", "DEF"},
        {"mpp", "missing", nullptr, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(gets(c.section, c.key, c.def), c.expected) << (c.section ? c.section : "(null)") << "/" << c.key;
    }
}

// A buffer of size n holds n-1 characters and the terminator, and the return value is the number
// kept. "esc" is cut after unescaping, and a default is cut the same way. A zero size, a null key
// or a null buffer returns 0 and leaves the buffer as it was.
TEST_F(Ini, CutsToTheCallersBufferAndRefusesBadArguments)
{
    dir_.write("mpp.ini", kSettings);
    char buf[8] = "#######";
    EXPECT_EQ(ini_gets("mpp", "key", "", buf, 4, file_.c_str()), 3);
    EXPECT_STREQ(buf, "val");
    EXPECT_EQ(ini_gets("mpp", "esc", "", buf, 5, file_.c_str()), 4);
    EXPECT_STREQ(buf, "say ");
    EXPECT_EQ(ini_gets("mpp", "missing", "default", buf, 4, file_.c_str()), 3);
    EXPECT_STREQ(buf, "def");

    strcpy(buf, "keep");
    EXPECT_EQ(ini_gets("mpp", "key", "", buf, 0, file_.c_str()), 0);
    EXPECT_EQ(ini_gets("mpp", nullptr, "", buf, 8, file_.c_str()), 0);
    EXPECT_EQ(ini_gets("mpp", "key", "", nullptr, 8, file_.c_str()), 0);
    EXPECT_STREQ(buf, "keep");
}

TEST_F(Ini, MissingFileGivesEveryDefault)
{
    char buf[16];
    EXPECT_EQ(gets("mpp", "key", "fallback"), "fallback");
    EXPECT_EQ(ini_getl("mpp", "n", 42, file_.c_str()), 42);
    EXPECT_FLOAT_EQ(ini_getf("mpp", "f", 1.5f, file_.c_str()), 1.5f);
    EXPECT_EQ(ini_getbool("mpp", "b", 1, file_.c_str()), 1);
    EXPECT_EQ(ini_getsection(0, buf, sizeof buf, file_.c_str()), 0);
    EXPECT_EQ(ini_hassection("mpp", file_.c_str()), 0);
    EXPECT_EQ(ini_haskey("mpp", "key", file_.c_str()), 0);
    // Browsing a missing file returns 0 without calling the callback. The final check shows that
    // no read creates the file.
    EXPECT_EQ(ini_browse([](const char*, const char*, const char*, void*) { return 1; }, nullptr, file_.c_str()), 0);
    EXPECT_FALSE(TempDir::file_exists(file_));
}

TEST_F(Ini, LinesLongerThanTheBufferReadAsSeveralLines)
{
    // 511 characters make one read; the rest of the line is read as a line
    // of its own.
    std::string tail = "t=5";
    // Worked numbers: "k=" plus 509 x is 511 characters, so "t=5" starts the next read and parses
    // as its own entry. "long=" plus 600 y keeps 506 y in the first read. The other 94 y have no
    // separator and are skipped.
    dir_.write("mpp.ini", "[s]\nk=" + std::string(509, 'x') + tail + "\nlong=" + std::string(600, 'y') + "\nafter=1\n");
    EXPECT_EQ(gets("s", "k"), std::string(509, 'x'));
    EXPECT_EQ(gets("s", "t"), "5");
    EXPECT_EQ(gets("s", "long"), std::string(506, 'y'));
    EXPECT_EQ(gets("s", "after"), "1");
}

TEST_F(Ini, NumbersAndBooleans)
{
    // "word" reads as 0 but "empty" gives the default. "mixed" keeps its leading digits. "big"
    // saturates at LONG_MAX, and both hex prefix cases are accepted.
    dir_.write("mpp.ini",
               "[n]\nhex=0x1F\nhex2=0X10\nneg=-5\nword=abc\nempty=\nmixed=12abc\nbig=99999999999999999999999\n"
               "y=yes\nn=Nope\nt=true\nf=False\none=1\nzero=0\nmaybe=maybe\nfl=2.5\n");
    const char* f = file_.c_str();
    struct Case {
        const char* key;
        long expected;
    } numbers[] = {{"hex", 31},   {"hex2", 16},    {"neg", -5},       {"word", 0},
                   {"empty", 77}, {"mixed", 12}, {"missing", 77}, {"big", LONG_MAX}};
    for (const Case& c : numbers) EXPECT_EQ(ini_getl("n", c.key, 77, f), c.expected) << c.key;
    // A number taken only within a range: one outside it, or past what a
    // long holds, gives the default; the ends are inside.
    struct Within {
        const char* key;
        long low, high, expected;
    } within[] = {{"neg", -5, 5, -5}, {"neg", 0, 100, 77}, {"hex", 0, 31, 31}, {"hex", 0, 30, 77},
                  {"big", 0, 100, 77}, {"big", 0, LONG_MAX, LONG_MAX}, {"missing", 0, 1, 77}};
    for (const Within& c : within)
        EXPECT_EQ(ini_getl_within("n", c.key, 77, c.low, c.high, f), c.expected) << c.key << " " << c.high;
    // For an int: past what it holds, the default.
    dir_.write("ints.ini", "[n]\nmax=2147483647\nmin=-2147483648\nover=2147483648\nunder=-2147483649\n"
                           "wraps=4294967301\nhex=0x7fffffff\nbighex=0x100000005\n");
    struct Int {
        const char* key;
        int expected;
    } ints[] = {{"max", INT_MAX}, {"min", INT_MIN}, {"over", 77},    {"under", 77},
                {"wraps", 77},    {"hex", INT_MAX}, {"bighex", 77}, {"missing", 77}};
    for (const Int& c : ints) EXPECT_EQ(ini_getint("n", c.key, 77, dir_.path("ints.ini").c_str()), c.expected) << c.key;

    struct Bool {
        const char* key;
        int expected;
    } bools[] = {{"y", 1}, {"n", 0}, {"t", 1}, {"f", 0}, {"one", 1}, {"zero", 0}, {"maybe", 7}, {"empty", 7}};
    for (const Bool& c : bools) EXPECT_EQ(ini_getbool("n", c.key, 7, f), c.expected) << c.key;

    EXPECT_FLOAT_EQ(ini_getf("n", "fl", 0.f, f), 2.5f);
    EXPECT_FLOAT_EQ(ini_getf("n", "empty", -1.f, f), -1.f);
}

TEST_F(Ini, ListsSectionsAndKeys)
{
    // This file has a comment-only `[two]`, a later second `[two]`, a line without separator and a
    // key written with ':'.
    dir_.write("mpp.ini",
               "top=1\n[ One ]\na=1\n;c=2\nnosep\nb:2\n[two]\n; only a comment\n\n[three]\nx=1\n[two]\nz=1\n");
    const char* f = file_.c_str();
    char buf[16];
    std::vector<std::string> sections;
    // The loop ends at the first index that returns 0. That call leaves the buffer empty. Headers
    // come back trimmed with their case kept, and the duplicate `[two]` is listed twice.
    for (int i = 0; ini_getsection(i, buf, sizeof buf, f) > 0; ++i) sections.push_back(buf);
    EXPECT_EQ(sections, (std::vector<std::string>{"One", "two", "three", "two"}));
    EXPECT_STREQ(buf, "");

    strcpy(buf, "keep");
    // A negative index returns 0 and leaves the buffer untouched. A 3-byte buffer cuts "One" to
    // "On" and returns 2.
    EXPECT_EQ(ini_getsection(-1, buf, sizeof buf, f), 0);
    EXPECT_STREQ(buf, "keep");
    EXPECT_EQ(ini_getsection(0, buf, 3, f), 2);
    EXPECT_STREQ(buf, "On");

    std::vector<std::string> keys;
    // Only "a" and "b" are listed: the commented ";c=2" and the bare "nosep" are not keys. ""
    // names the unnamed section, whose only key is "top".
    for (int i = 0; ini_getkey("one", i, buf, sizeof buf, f) > 0; ++i) keys.push_back(buf);
    EXPECT_EQ(keys, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(ini_getkey("", 0, buf, sizeof buf, f), 3);
    EXPECT_STREQ(buf, "top");
    EXPECT_EQ(ini_getkey("two", 0, buf, sizeof buf, f), 0);

    EXPECT_EQ(ini_hassection("one", f), 1);
    EXPECT_EQ(ini_hassection("", f), 1);
    EXPECT_EQ(ini_hassection("two", f), 0);  // only a comment, and the later [two] is never seen
    EXPECT_EQ(ini_hassection("four", f), 0);
    EXPECT_EQ(ini_haskey("ONE", "B", f), 1);
    EXPECT_EQ(ini_haskey("one", "c", f), 0);
    EXPECT_EQ(ini_haskey("three", "a", f), 0);
}

using Entry = std::tuple<std::string, std::string, std::string>;

// Collects each entry the walk reports. `stop_after` caps how many are taken before the callback
// asks the walk to stop.
struct Browse {
    std::vector<Entry> seen;
    size_t stop_after = 1000;
};

int collect(const char* section, const char* key, const char* value, void* user)
{
    auto* browse = static_cast<Browse*>(user);
    browse->seen.emplace_back(section, key, value);
    // Returning 0 once the cap is reached is what ends `ini_browse` early.
    return browse->seen.size() < browse->stop_after ? 1 : 0;
}

TEST_F(Ini, BrowsesEveryEntryInFileOrderUntilTheCallbackStops)
{
    // "[bad=5" has no closing ']', so it reads as key "[bad" in section s1. "# b=2" and "none"
    // produce no entry, and the quoted "q;x" keeps its ';'.
    dir_.write("mpp.ini", "top = 1\n[ s1 ]\na=\"q;x\" ; c\n# b=2\n[bad=5\nnone\n[s2]\nb:2\nc=3\n");
    Browse all;
    EXPECT_EQ(ini_browse(collect, &all, file_.c_str()), 1);
    EXPECT_EQ(all.seen, (std::vector<Entry>{{"", "top", "1"},
                                            {"s1", "a", "q;x"},
                                            {"s1", "[bad", "5"},
                                            {"s2", "b", "2"},
                                            {"s2", "c", "3"}}));
    Browse first_two;
    first_two.stop_after = 2;
    // A walk the callback stopped still returns 1. A null callback returns 0.
    EXPECT_EQ(ini_browse(collect, &first_two, file_.c_str()), 1);
    EXPECT_EQ(first_two.seen.size(), 2u);
    EXPECT_EQ(ini_browse(nullptr, nullptr, file_.c_str()), 0);
}

TEST_F(Ini, BrowseCallbackMayWriteTheSameFile)
{
    // The walk goes on over the file as it was; the callback's changes land
    // in the file itself.
    dir_.write("mpp.ini", "[s]\na=1\nb=2\n");
    // Each callback writes the entry into section t of the file being walked. a and b appear once
    // each in [t], so the walk did not see its own additions.
    auto copy_to_section_t = [](const char*, const char* key, const char* value, void* user) {
        return ini_puts("t", key, value, static_cast<const char*>(user));
    };
    EXPECT_EQ(ini_browse(copy_to_section_t, const_cast<char*>(file_.c_str()), file_.c_str()), 1);
    EXPECT_EQ(TempDir::read_file(file_), "[s]\na=1\nb=2\n[t]\na=1\nb=2\n");
}

// A write on a given file, and the file's text afterwards.
struct WriteCase {
    const char* name;
    const char* before;  // null: no file
    const char* section;
    const char* key;
    const char* value;
    const char* after;  // null: still no file
};

// Note the empty-file cases: a leading line feed comes before the first header or entry. A
// replaced CRLF line is written back with LF only. A null key with any value deletes the whole
// section, including its comments and blank lines.
const WriteCase kWrites[] = {
    {"new key goes before the next header, behind the section's empty line", "[a]\nx=1\n\n[b]\ny=2\n", "a", "z",
     "3", "[a]\nx=1\n\nz=3\n[b]\ny=2\n"},
    {"new key into the last section", "[a]\nx=1\n[b]\ny=2\n", "b", "z", "3", "[a]\nx=1\n[b]\ny=2\nz=3\n"},
    {"new key behind a last line without line feed", "[a]\nx=1", "a", "z", "3", "[a]\nx=1\nz=3\n"},
    {"new key behind a header ending the file", "[a]\n", "a", "z", "3", "[a]\n\nz=3\n"},
    {"new key behind a header without line feed", "[a]", "a", "z", "3", "[a]\nz=3\n"},
    {"missing section is appended", "[a]\nx=1\n", "c", "z", "3", "[a]\nx=1\n[c]\nz=3\n"},
    {"missing section behind a line without line feed", "[a]\nx=1", "c", "z", "3", "[a]\nx=1\n[c]\nz=3\n"},
    {"missing section in an empty file", "", "c", "z", "3", "\n[c]\nz=3\n"},
    {"new key in the unnamed section", "top=1\n[a]\nx=1\n", "", "n", "2", "top=1\nn=2\n[a]\nx=1\n"},
    {"new key in an empty file's unnamed section", "", nullptr, "n", "2", "\nn=2\n"},
    {"replaced entry loses its blanks and comment", "[a]\nKey = old ; c\nx=1\n", "A", "key", "new",
     "[a]\nkey=new\nx=1\n"},
    {"only the first of two equal keys is replaced", "[a]\nKEY=1\nkey=2\n", "a", "key", "3", "[a]\nkey=3\nkey=2\n"},
    {"only the first of two equal sections is changed", "[a]\nk=1\n[A]\nk=2\n", "a", "k", "9",
     "[a]\nk=9\n[A]\nk=2\n"},
    {"a longer value replaces a shorter one", "[a]\nk=1\nx=2\n", "a", "k", "12345", "[a]\nk=12345\nx=2\n"},
    {"an equal-length value", "[a]\nk=1\r\nx=2\n", "a", "k", "2", "[a]\nk=2\nx=2\n"},
    {"delete a key", "[a]\nx=1\ny=2\n", "a", "x", nullptr, "[a]\ny=2\n"},
    {"delete a missing key", "[a]\nx=1\n", "a", "q", nullptr, "[a]\nx=1\n"},
    {"delete a section with its comments and empty lines", "top=1\n[a]\nx=1\n; note\n\n[b]\ny=2\n", "a", nullptr,
     nullptr, "top=1\n[b]\ny=2\n"},
    {"delete the last section", "[a]\nx=1\n[b]\ny=2\n", "B", nullptr, "ignored", "[a]\nx=1\n"},
    {"delete a missing section", "[a]\nx=1\n", "c", nullptr, nullptr, "[a]\nx=1\n"},
    {"value with a comment character is quoted", "[a]\n", "a", "v", "a;b", "[a]\n\nv=\"a;b\"\n"},
    {"value with quotes is quoted and escaped", "[a]\nv=1\n", "a", "v", "say \"hi\"",
     "[a]\nv=\"say \\\"hi\\\"\"\n"},
    {"value with a trailing space is quoted", "[a]\nv=1\n", "a", "v", "abc ", "[a]\nv=\"abc \"\n"},
    {"value with leading blanks is quoted", "[a]\nv=1\n", "a", "v", "  lead", "[a]\nv=\"  lead\"\n"},
    {"missing file is created", nullptr, "s", "k", "v", "[s]\nk=v\n"},
    {"missing file without section", nullptr, "", "k", "v", "k=v\n"},
    {"missing file, delete a key", nullptr, "s", "k", nullptr, nullptr},
    {"missing file, delete a section", nullptr, "s", nullptr, nullptr, nullptr},
};

TEST_F(Ini, WritesExactlyWhatTheFormatAsks)
{
    // Both the file and its lock are removed first. The names check then shows the lock made by
    // this write alone, and no folder entry at all when no file results.
    for (const WriteCase& c : kWrites) {
        SCOPED_TRACE(c.name);
        unlink(file_.c_str());
        unlink(lock_.c_str());
        if (c.before) dir_.write("mpp.ini", c.before);
        // `ini_puts` returns 1 even when it changes nothing or deletes from a missing file.
        EXPECT_EQ(ini_puts(c.section, c.key, c.value, file_.c_str()), 1);
        if (c.after) {
            EXPECT_EQ(TempDir::read_file(file_), c.after);
        } else {
            EXPECT_FALSE(TempDir::file_exists(file_));
        }
        // No temporary file is left; a missing file is not made just to delete from it.
        EXPECT_EQ(dir_.names(), c.after ? kFileAndLock : std::vector<std::string>{});
    }
}

TEST_F(Ini, WrittenValuesReadBackAsGiven)
{
    // Each value overwrites "k" and must read back unchanged. This covers quoting of comment
    // characters, quotes, backslashes, edge blanks and the empty string. Only the last value stays
    // in the file.
    const char* values[] = {"a;b", "#hash", "say \"hi\"", "\"quoted\"", "abc ", " Room 07", "  both  ",
                            "end\"", "x#\\", "", "plain"};
    for (const char* value : values) {
        ASSERT_EQ(ini_puts("s", "k", value, file_.c_str()), 1);
        EXPECT_EQ(gets("s", "k"), value);
    }
    ASSERT_EQ(ini_putl("s", "n", -5, file_.c_str()), 1);
    ASSERT_EQ(ini_putf("s", "f", 1.5f, file_.c_str()), 1);
    // `ini_putf` writes six decimals, so 1.5 is stored as "1.500000".
    EXPECT_EQ(TempDir::read_file(file_), "[s]\nk=plain\nn=-5\nf=1.500000\n");
}

TEST_F(Ini, OverlongEntryIsCutToOneLine)
{
    std::string value(600, 'v');
    ASSERT_EQ(ini_puts("s", "k", value.c_str(), file_.c_str()), 1);
    // Worked numbers: "k=" plus 508 v is 510 characters, which with the line feed makes 511. That
    // is one read line, so the cut value reads back whole.
    EXPECT_EQ(TempDir::read_file(file_), "[s]\nk=" + std::string(508, 'v') + "\n");
    EXPECT_EQ(gets("s", "k"), std::string(508, 'v'));
}

TEST_F(Ini, WritingTheStoredValueLeavesTheFileUntouched)
{
    dir_.write("mpp.ini", "[a]\nK = same ; comment\n");
    struct stat before;
    ASSERT_EQ(stat(file_.c_str(), &before), 0);
    // Writing the stored value matches even though the line has blanks and a comment. Deleting a
    // missing key, or emptying the already-empty unnamed section, also needs no rewrite.
    EXPECT_EQ(ini_puts("a", "k", "same", file_.c_str()), 1);
    EXPECT_EQ(ini_puts("a", "missing", nullptr, file_.c_str()), 1);
    EXPECT_EQ(ini_puts("", nullptr, nullptr, file_.c_str()), 1);
    struct stat after;
    ASSERT_EQ(stat(file_.c_str(), &after), 0);
    // The same inode and modification time show the file was neither replaced by rename nor
    // written over.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(TempDir::read_file(file_), "[a]\nK = same ; comment\n");
    // The lock file is made even when nothing is written.
    EXPECT_EQ(dir_.names(), kFileAndLock);
}

TEST_F(Ini, RewriteKeepsThePermissionBits)
{
    dir_.write("mpp.ini", "[a]\nk=1\n");
    ASSERT_EQ(chmod(file_.c_str(), 0640), 0);
    ASSERT_EQ(ini_puts("a", "k", "2", file_.c_str()), 1);
    struct stat st;
    ASSERT_EQ(stat(file_.c_str(), &st), 0);
    // The rewritten file keeps the old file's 0640 mode, not one from the process umask.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(Ini, ControlCharactersAreRefused)
{
    const std::string before = "[a]\nk=1\n";
    dir_.write("mpp.ini", before);
    struct Case {
        const char* section;
        const char* key;
        const char* value;
    } cases[] = {
        {"a", "k", "x\npin_code_on=0"}, {"a", "k", "x\r"},        {"a", "k", "tab\there"}, {"a", "k", "del\x7f"},
        {"a", "k\nz", "1"},             {"a]\n[b", "k", "1"},     {"a", "k\x01", nullptr}, {"a\n", nullptr, nullptr},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ini_puts(c.section, c.key, c.value, file_.c_str()), 0) << c.key;
        EXPECT_EQ(TempDir::read_file(file_), before);
    }
    // Only the settings file is there, so a refused call never reached the lock.
    EXPECT_EQ(dir_.names(), std::vector<std::string>{"mpp.ini"});
    // Bytes above 0x7F are accepted as text.
    EXPECT_EQ(ini_puts("a", "k", "\xC3\xA9t\xC3\xA9", file_.c_str()), 1);  // UTF-8 is text
}

TEST_F(Ini, NamesThatWouldNotBeFoundAgainAreRefused)
{
    const std::string before = "[a]\nk=1\n";
    // The longest names a line holds, and one character more.
    const std::string key508(508, 'k'), key509(509, 'k'), section507(507, 's'), section508(508, 's');
    struct Case {
        const char* section;
        const char* key;
        bool refused;
    } cases[] = {
        // A key line starting with '[' ends the section, with ';' or '#' it
        // is a comment, blanks at the ends are trimmed away, '=' ends a key.
        {"a", "[k", true},
        {"a", ";k", true},
        {"a", "#k", true},
        {"a", " k", true},
        {"a", "k ", true},
        {"a", "a=b", true},
        {" a", "k", true},
        {"a ", "k", true},
        {"a", key509.c_str(), true},
        {section508.c_str(), "k", true},
        // These read back: a section header runs to its last ']', a key
        // holding ':' ends at the '=' written after it.
        {"a", "a:b", false},
        {"a", "k]", false},
        {"a", "in[ner", false},
        {"[s", "k", false},
        {"s]", "k", false},
        {";s", "k", false},
        {"s=t", "k", false},
        {"a", key508.c_str(), false},
        {section507.c_str(), "k", false},
    };
    // A refused name is turned down for both a write and a delete, and the file stays as it was.
    // An accepted name must read back, be rewritten in place and then delete cleanly.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.section).substr(0, 12) + " / " + std::string(c.key).substr(0, 12));
        dir_.write("mpp.ini", before);
        if (c.refused) {
            EXPECT_EQ(ini_puts(c.section, c.key, "v", file_.c_str()), 0);
            EXPECT_EQ(ini_puts(c.section, c.key, nullptr, file_.c_str()), 0);
            EXPECT_EQ(TempDir::read_file(file_), before);
        } else {
            ASSERT_EQ(ini_puts(c.section, c.key, "v", file_.c_str()), 1);
            EXPECT_EQ(gets(c.section, c.key), "v");
            // Found again, so written again in place rather than appended.
            ASSERT_EQ(ini_puts(c.section, c.key, "w", file_.c_str()), 1);
            EXPECT_EQ(gets(c.section, c.key), "w");
            ASSERT_EQ(ini_puts(c.section, c.key, nullptr, file_.c_str()), 1);
            EXPECT_EQ(gets(c.section, c.key), "DEF");
        }
    }
}

// Writers in separate processes take turns on the lock file beside the
// settings file; a reader in a third process, which takes no lock at all,
// finds the file whole at every read.
TEST_F(Ini, WritersInOtherProcessesLoseNothingAndALocklessReaderAlwaysFindsTheFile)
{
    // The sentinel sits in section s. The writers touch only a and b, so any read that misses the
    // sentinel means the reader saw an incomplete file.
    dir_.write("mpp.ini", "[a]\n[b]\n[s]\nsentinel=here\n");
    constexpr int kWritesEach = 150;
    const std::string tally = dir_.path("reader.tally");

    // The reader reads until its pipe closes, then writes "reads misses".
    int stop[2];
    // The pipe only signals the reader to stop. Once every write end is closed, poll on the read
    // end reports a hang-up.
    ASSERT_EQ(pipe(stop), 0);
    pid_t reader = fork();
    if (reader == 0) {
        // The child's copy of the write end must be closed too, or the pipe would never hang up
        // and the reader would never stop.
        close(stop[1]);
        long reads = 0;
        long misses = 0;
        for (;;) {
            char buf[16];
            // No lock is taken here, so this read can land at any point in a writer's rewrite.
            ini_gets("s", "sentinel", "missing", buf, sizeof buf, file_.c_str());
            if (strcmp(buf, "here") != 0) ++misses;
            ++reads;
            struct pollfd closed = {stop[0], POLLIN, 0};
            if (poll(&closed, 1, 0) != 0) break;
        }
        // Counts go through a file because `_exit` gives the parent only a status.
        std::ofstream(tally) << reads << " " << misses;
        _exit(0);
    }
    close(stop[0]);

    auto start_writer = [&](const char* section) {
        pid_t pid = fork();
        if (pid == 0) {
            int failed = 0;
            for (int i = 0; i < kWritesEach; ++i) {
                std::string key = std::string(section) + std::to_string(i);
                // Each writer uses its own section and key names. Every key from both writers must
                // survive the other's rewrites.
                if (ini_putl(section, key.c_str(), i, file_.c_str()) != 1) ++failed;
            }
            _exit(failed == 0 ? 0 : 1);
        }
        return pid;
    };
    pid_t writers[] = {start_writer("a"), start_writer("b")};
    for (pid_t writer : writers) {
        int status = -1;
        ASSERT_EQ(waitpid(writer, &status, 0), writer);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a write failed, status " << status;
    }
    // Closing the last write end after both writers finish lets the reader's poll return and its
    // loop end.
    close(stop[1]);
    int status = -1;
    ASSERT_EQ(waitpid(reader, &status, 0), reader);

    long reads = 0;
    // Starting at -1 makes a missing or unreadable tally fail the misses check.
    long misses = -1;
    std::istringstream(TempDir::read_file(tally)) >> reads >> misses;
    EXPECT_GT(reads, 0);
    EXPECT_EQ(misses, 0) << "of " << reads << " reads";
    int lost = 0;
    for (const char* section : {"a", "b"}) {
        for (int i = 0; i < kWritesEach; ++i) {
            std::string key = std::string(section) + std::to_string(i);
            if (ini_getl(section, key.c_str(), -1, file_.c_str()) != i) ++lost;
        }
    }
    EXPECT_EQ(lost, 0);
    EXPECT_EQ(gets("s", "sentinel"), "here");
    // The tally is removed so the names check sees only the settings file and its lock.
    std::filesystem::remove(tally);
    EXPECT_EQ(dir_.names(), kFileAndLock);
}

}  // namespace
