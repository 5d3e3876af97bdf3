/*
 * Checks the logger through its output hook. SetUp points the output at capture, which stores each
 * written line in g_lines, and the tests match copies from lines() with text_match::whole. The
 * tests cover the line layout (date, time with zone, thread id, level, message, then file, line
 * and function), level filtering, the cutting of long messages, and the printf-style format that
 * folds line ends. TearDown puts back the output, time zone and level, so each test starts alike.
 */
#include "log/Logging.h"

#include <gtest/gtest.h>

#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "log/CurrentThread.h"
#include "common/text_match.h"

namespace {

std::mutex g_lock;
std::vector<std::string> g_lines;

// Each call of the output stores one entry of exactly len bytes, so the text is not read up to a
// terminator.
void capture(const char* text, size_t len)
{
    std::lock_guard<std::mutex> guard(g_lock);
    g_lines.emplace_back(text, len);
}

class Logging : public ::testing::Test {
protected:
    void SetUp() override
    {
        Logger::setOutput(capture);
        std::lock_guard<std::mutex> guard(g_lock);
        g_lines.clear();
    }
    void TearDown() override
    {
        Logger::setOutput(nullptr);
        Logger::setTimeZone(TimeZone());
        // Level 1 lets all four levels through, as the first case of the level test shows.
        Logger::setLogLevel(1);
    }
    static std::vector<std::string> lines()
    {
        std::lock_guard<std::mutex> guard(g_lock);
        return g_lines;
    }
};

TEST_F(Logging, LineCarriesCstTimeThreadLevelFileLineAndFunction)
{
    // 28800 seconds is eight hours, which is the offset the hour check at the end expects.
    Logger::setTimeZone(TimeZone(28800, "CST"));
    Logger::setLogLevel(1);
    int line = __LINE__ + 1;
    LOG_ERROR << "value " << 42 << " " << -7L << " " << 1.5;
    ASSERT_EQ(lines().size(), 1u);
    const std::string text = lines()[0];
    // Groups: m[1] is the date, m[2] the hour, m[3] the thread id, m[4] the line and m[5] the
    // function.
    const std::vector<std::string> m =
        text_match::whole(text, R"((\d{8}) (\d\d):\d\d:\d\d\.\d{6} CST (\d+) ERROR value 42 -7 1\.5 - )"
                                R"(logging_test\.cpp:(\d+) (\S+)\n)");
    ASSERT_FALSE(m.empty()) << text;
    EXPECT_EQ(std::stoi(m[3]), CurrentThread::tid());
    EXPECT_EQ(std::stoi(m[4]), line);
    EXPECT_EQ(m[5], "TestBody");

    // The hour is UTC + 8.
    time_t now = time(nullptr);
    struct tm utc;
    gmtime_r(&now, &utc);
    int hour = std::stoi(m[2]);
    // The modulo wraps past midnight: at 20 UTC the expected hour is (20 + 8) % 24 = 4.
    EXPECT_TRUE(hour == (utc.tm_hour + 8) % 24 || hour == (utc.tm_hour + 9) % 24) << text;
}

TEST_F(Logging, LevelDecidesWhatIsWrittenButErrorsAlwaysAre)
{
    struct Case {
        int level;
        size_t expected; // of debug, info, warn, error
    } cases[] = {{1, 4}, {2, 3}, {3, 2}, {4, 1}, {5, 1}};
    for (const Case& c : cases) {
        // SetUp is run again to clear the lines between cases, since TearDown runs only once,
        // after the loop.
        SetUp();
        Logger::setLogLevel(c.level);
        LOG_DEBUG << "debug";
        LOG_INFO << "info";
        LOG_WARN << "warn";
        LOG_ERROR << "error";
        EXPECT_EQ(lines().size(), c.expected) << "level " << c.level;
    }
}

TEST_F(Logging, LongMessageIsCutButKeepsItsTag)
{
    std::string huge(20000, 'x');
    LOG_ERROR << huge;
    ASSERT_EQ(lines().size(), 1u);
    // 20000 bytes go in, yet the line stays under 4200 bytes and still ends with the source tag
    // and a newline.
    EXPECT_LT(lines()[0].size(), 4200u);
    EXPECT_NE(lines()[0].find(" - logging_test.cpp:"), std::string::npos);
    EXPECT_EQ(lines()[0].back(), '\n');
}

// A line in printf form, as the console lines of before were written: the
// same words on one line, whatever line ends the format had.
TEST_F(Logging, PrintfFormWritesTheSameWordsOnOneLine)
{
    LOG_ERROR.format("\n\n------HID_ModInit open %s failed...\n\n", "/dev/hidraw0");
    LOG_ERROR.format("arp buffer:\n %s\n", "192.168.1.2");
    LOG_ERROR.format("Report Item Parse:\r");
    LOG_ERROR.format("%s", "");
    LOG_ERROR.format("warrning!!!, parameter size %d not enough, valuestring length:%d.\n", 32, 40);
    // Leading and trailing line ends are dropped, and an inner newline becomes a space, so "arp
    // buffer:\n %s\n" yields two spaces before the address.
    const char* const expected[] = {
        "------HID_ModInit open /dev/hidraw0 failed...",
        "arp buffer:  192.168.1.2",
        "Report Item Parse:",
        "",
        "warrning!!!, parameter size 32 not enough, valuestring length:40.",
    };
    ASSERT_EQ(lines().size(), std::size(expected));
    for (size_t i = 0; i < std::size(expected); ++i) {
        const std::vector<std::string> m = text_match::whole(lines()[i], R"(\S+ \S+ \S+ \d+ ERROR (.*) - logging_test\.cpp:\d+ \S+\n)");
        ASSERT_FALSE(m.empty()) << lines()[i];
        EXPECT_EQ(m[1], expected[i]);
    }
}

TEST_F(Logging, PrintfFormIsCutWhereTheLineEnds)
{
    const std::string huge(20000, 'x');
    LOG_ERROR.format("%s", huge.c_str());
    ASSERT_EQ(lines().size(), 1u);
    EXPECT_LT(lines()[0].size(), LogStream::kCapacity + 200);
    EXPECT_NE(lines()[0].find(" - logging_test.cpp:"), std::string::npos);
    // After text already streamed, only what is left of the buffer is filled.
    LogStream stream;
    stream << std::string(LogStream::kCapacity - 10, 'y');
    stream.format("%s%s", huge.c_str(), "z");
    // Ten bytes were free: nine x's are written and one byte stays unused, so the "z" never
    // arrives. A later format on the full stream adds nothing.
    EXPECT_EQ(stream.avail(), 1u);
    EXPECT_EQ(stream.text().substr(LogStream::kCapacity - 10), std::string(9, 'x'));
    stream.format("%s", "more");
    EXPECT_EQ(stream.avail(), 1u);
}

} // namespace
