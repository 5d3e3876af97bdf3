// Every call site of the logger writes a first burst of lines freely, then
// one line a second, and tells what it held back in one line once quiet;
// while a thread works for a peer, the plain lines count against that
// peer's share instead.
#include "log/LogSite.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/log_capture.h"
#include "common/text_match.h"
#include "log/LogFormatSites.h"
#include "log/Logging.h"

namespace {

constexpr int64_t kSecond = 1000 * 1000 * 1000;
constexpr int kBurst = 40; // lines a site writes before it keeps to one a second

size_t count_of(const std::string& text, const std::string& part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

// Lines admitted of `tries` at `now`.
int admitted(LogSite& site, int tries, int64_t now)
{
    int n = 0;
    for (int i = 0; i < tries; ++i) n += site.admit("f", now);
    return n;
}

TEST(LogSite, WritesABurstThenOneLineASecondAndABurstAgainOnceQuiet)
{
    // Times of their own, past every other clock reading of the process.
    const int64_t t0 = LogSite::now_nanos() + 1000 * kSecond;
    LogSite site("here.cpp", 7, Logger::DEBUG);
    EXPECT_EQ(admitted(site, 1000, t0), kBurst);
    EXPECT_EQ(admitted(site, 1000, t0 + kSecond / 2), 0);
    EXPECT_EQ(admitted(site, 1000, t0 + kSecond), 1);
    EXPECT_EQ(admitted(site, 1000, t0 + 11 * kSecond), 10);
    // A minute of lines every 10 ms: one a second.
    int minute = 0;
    for (int64_t at = t0 + 12 * kSecond; at < t0 + 72 * kSecond; at += kSecond / 100) minute += site.admit("f", at);
    EXPECT_EQ(minute, 60);
    // Quiet for as long as the burst lasts: the whole burst again.
    EXPECT_EQ(admitted(site, 1000, t0 + (72 + kBurst) * kSecond), kBurst);
    LogSite::tell_held(true, t0);
}

TEST(LogSite, TellsWhatItHeldBackOnceQuietInOneLineNamingTheSite)
{
    LogCapture log;
    const int64_t t0 = LogSite::now_nanos() + 2000 * kSecond;
    LogSite site("storm.cpp", 182, Logger::DEBUG);
    admitted(site, 1000, t0);
    // Still held back within the second: nothing told.
    LogSite::tell_held(false, t0 + kSecond / 2);
    EXPECT_EQ(count_of(log.str(), "held back"), 0u) << log.str();
    // Quiet a whole second: told, once.
    LogSite::tell_held(false, t0 + kSecond);
    LogSite::tell_held(false, t0 + 5 * kSecond);
    const std::vector<std::string> m =
        text_match::search(log.str(), R"(DEBUG (\d+) lines from here held back - storm\.cpp:182 f\n)");
    ASSERT_FALSE(m.empty()) << log.str();
    EXPECT_EQ(std::stoi(m[1]), 1000 - kBurst);
    EXPECT_EQ(count_of(log.str(), "held back"), 1u) << log.str();
}

TEST(LogSite, TheNextLineOfAnySiteTellsAQuietSitesCount)
{
    LogCapture log;
    const int64_t t0 = LogSite::now_nanos() + 3000 * kSecond;
    LogSite noisy("noisy.cpp", 1, Logger::WARN);
    LogSite other("other.cpp", 2, Logger::DEBUG);
    admitted(noisy, kBurst + 5, t0);
    EXPECT_TRUE(other.admit("f", t0 + kSecond / 2));
    EXPECT_EQ(count_of(log.str(), "held back"), 0u) << log.str();
    EXPECT_TRUE(other.admit("f", t0 + 2 * kSecond));
    EXPECT_NE(log.str().find("WARN  5 lines from here held back - noisy.cpp:1 f\n"), std::string::npos) << log.str();
}

// A storm on one site from many threads: each line whole, a burst of them
// written, and written and told together make the storm.
TEST(LogSite, AStormFromManyThreadsIsWrittenAndToldWhole)
{
    LogCapture log(Logger::DEBUG);
    const int64_t start = LogSite::now_nanos();
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 2000; ++i) LOG_ERROR << "thread " << t << " line " << i;
        });
    for (std::thread& thread : threads) thread.join();
    const double seconds = double(LogSite::now_nanos() - start) / kSecond;
    LogSite::tell_held(true);
    const std::string text = log.str();
    long written = 0, told = 0;
    for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
        const std::string line = text.substr(at, end + 1 - at);
        if (!text_match::whole(line, R"(.* ERROR thread \d line \d+ - log_site_test\.cpp:\d+ operator\(\)\n)").empty()) {
            ++written;
            continue;
        }
        const std::vector<std::string> m =
            text_match::whole(line, R"(.* ERROR (\d+) lines from here held back - log_site_test\.cpp:\d+ operator\(\)\n)");
        ASSERT_FALSE(m.empty()) << line;
        told += std::stol(m[1]);
    }
    EXPECT_EQ(written + told, 8 * 2000);
    // The burst, and one a second for as long as the storm took.
    EXPECT_GE(written, kBurst);
    EXPECT_LE(written, kBurst + 1 + static_cast<long>(seconds));
}

// A share that counts what it is asked for and gives `lines` of them.
struct CountingShare : LogShare {
    int lines = 0;
    int asked = 0;
    int level = -1;
    bool take_line(int at_level) override
    {
        ++asked;
        level = at_level;
        return lines-- > 0;
    }
};

TEST(LogSite, WhileAThreadWorksForAPeerItsPlainLinesCountAgainstThePeersShare)
{
    LogCapture log(Logger::DEBUG);
    CountingShare share;
    share.lines = 3;
    {
        LogCauseScope cause(&share);
        for (int i = 0; i < 10; ++i) LOG_WARN << "caused " << i;
        // Another thread works for no one meanwhile.
        std::thread([] { LOG_DEBUG << "uncaused"; }).join();
    }
    EXPECT_EQ(LogCauseScope::current(), nullptr);
    EXPECT_EQ(share.asked, 10);
    EXPECT_EQ(share.level, Logger::WARN);
    EXPECT_EQ(count_of(log.str(), " caused "), 3u) << log.str();
    EXPECT_EQ(count_of(log.str(), " uncaused "), 1u) << log.str();
    // Lines below the level are not asked for.
    Logger::setLogLevel(Logger::INFO);
    {
        LogCauseScope cause(&share);
        LOG_DEBUG << "detail";
    }
    EXPECT_EQ(share.asked, 10);
}

// A library's lines come through one callback: each of its messages keeps
// to a pace of its own, so that one that repeats leaves the others theirs,
// at its own level and at another.
TEST(LogFormatSites, EachMessageOfALibraryKeepsToItsOwnPace)
{
    LogCapture log;
    LogFormatSites sites("somelib");
    // Two formats side by side, as a library's constant texts lie: a few
    // bytes apart, they are two messages with a limit each.
    static const char kFormats[] = "MB %d %d\0no frame %d";
    const char* const repeating = kFormats;
    const char* const same_level = kFormats + sizeof "MB %d %d";
    static const char kOther[] = "another message";
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 1000; ++i) {
        sites.write(LogFormatSites::format_key(repeating), Logger::ERROR, "cb", "error while decoding MB 1 2");
        // While the first is held back, a burst of the second.
        if (i >= 500 && i < 500 + kBurst)
            sites.write(LogFormatSites::format_key(same_level), Logger::ERROR, "cb", "no frame 7");
    }
    sites.write(LogFormatSites::format_key(kOther), Logger::WARN, "cb", "another message");
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const size_t written = count_of(log.str(), "ERROR error while decoding MB 1 2 - somelib:");
    EXPECT_GE(written, static_cast<size_t>(kBurst)) << log.str();
    EXPECT_LE(written, kBurst + 1 + static_cast<size_t>(seconds)) << log.str();
    EXPECT_EQ(count_of(log.str(), "ERROR no frame 7 - somelib:"), static_cast<size_t>(kBurst)) << log.str();
    EXPECT_EQ(count_of(log.str(), "WARN  another message - somelib:"), 1u) << log.str();
    // What was held back is told, naming the library and its callback.
    LogSite::tell_held(true);
    const std::vector<std::string> m =
        text_match::search(log.str(), R"(ERROR (\d+) lines from here held back - somelib:\d+ cb\n)");
    ASSERT_FALSE(m.empty()) << log.str();
    EXPECT_EQ(std::stoul(m[1]) + written, 1000u);
}

TEST(LogFormatSites, AMessageKnownByItsTextIsTheSameWhateverItsNumbers)
{
    EXPECT_EQ(LogFormatSites::text_key("fd 12 failed"), LogFormatSites::text_key("fd 13 failed"));
    EXPECT_EQ(LogFormatSites::text_key("epoll_wait: 4"), LogFormatSites::text_key("epoll_wait: 1024"));
    EXPECT_NE(LogFormatSites::text_key("fd 12 failed"), LogFormatSites::text_key("fd 12 closed"));
}

} // namespace
