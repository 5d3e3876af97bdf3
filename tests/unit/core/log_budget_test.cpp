// A peer's share of the log: a burst of 20 lines, then 5 a second; the
// lines held back are counted and told in one line once a second has gone
// by without one held back, or when the peer is gone.
#include "log_budget.h"

#include <gtest/gtest.h>

#include <string>

#include "common/log_capture.h"

namespace {

using Clock = LogBudget::Clock;
using std::chrono::milliseconds;

size_t count_of(const std::string& text, const std::string& part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

// A read at `at` that asks for `n` lines, each written through the budget;
// how many were.
int ask(LogBudget& budget, int n, Clock::time_point at)
{
    budget.settle(at);
    int written = 0;
    for (int i = 0; i < n; ++i)
        if (budget.take(Logger::DEBUG)) {
            LOG_DEBUG << "line " << i;
            ++written;
        }
    return written;
}

TEST(LogBudget, ABurstOfTwentyThenFiveASecondTheRestToldOnceItIsOver)
{
    LogCapture log;
    LogBudget budget("10.0.0.7:4242");
    const Clock::time_point t0 = Clock::now();

    // A flood: 1000 lines at once, then 1000 more in each of the next two
    // half seconds.
    EXPECT_EQ(ask(budget, 1000, t0), 20);
    EXPECT_EQ(ask(budget, 1000, t0 + milliseconds(500)), 2); // 2.5 lines have come back
    EXPECT_EQ(ask(budget, 1000, t0 + milliseconds(1000)), 3);
    EXPECT_EQ(budget.held(), 3000u - 25);
    // Nothing told while the flood goes on, nor a moment after it.
    budget.settle(t0 + milliseconds(1999));
    EXPECT_EQ(log.str().find("not logged"), std::string::npos) << log.str();
    EXPECT_EQ(count_of(log.str(), "line "), 25u);

    // A second without a line held back: the count in one line.
    budget.settle(t0 + milliseconds(2000));
    EXPECT_EQ(count_of(log.str(), "10.0.0.7:4242 2975 lines not logged"), 1u) << log.str();
    EXPECT_EQ(budget.held(), 0u);
    budget.settle(t0 + milliseconds(5000));
    EXPECT_EQ(count_of(log.str(), "not logged"), 1u);

    // Quiet for long enough, the whole burst is there again, and only that.
    EXPECT_EQ(ask(budget, 30, t0 + milliseconds(60000)), 20);
}

// A peer whose set-up takes more lines is given a larger burst, which also
// is all that comes back after a quiet time; the rate stays the same.
TEST(LogBudget, ALargerBurstWhenAsked)
{
    LogCapture log;
    LogBudget budget("source", 80);
    const Clock::time_point t0 = Clock::now();
    EXPECT_EQ(ask(budget, 1000, t0), 80);
    EXPECT_EQ(ask(budget, 1000, t0 + milliseconds(1000)), 5);
    EXPECT_EQ(ask(budget, 1000, t0 + milliseconds(60000)), 80);
}

TEST(LogBudget, TheCountIsToldBeforeTheFirstLineAfterTheBurstOrWhenThePeerGoes)
{
    LogCapture log;
    const Clock::time_point t0 = Clock::now();
    {
        LogBudget budget("peer-a");
        ask(budget, 25, t0);
        // The next line, two seconds on, comes after the count.
        EXPECT_EQ(ask(budget, 1, t0 + milliseconds(2000)), 1);
        const std::string text = log.str();
        const size_t told = text.find("peer-a 5 lines not logged");
        ASSERT_NE(told, std::string::npos) << text;
        EXPECT_LT(told, text.rfind("line 0")) << text;
    }
    {
        LogBudget budget("peer-b");
        ask(budget, 21, t0);
        budget.end();
        EXPECT_NE(log.str().find("peer-b 1 lines not logged"), std::string::npos) << log.str();
        budget.end();
        EXPECT_EQ(count_of(log.str(), "peer-b"), 1u);
    }
}

TEST(LogBudget, LinesBelowTheLogLevelTakeNothingAndTheCountKeepsTheLevelOfWhatItHeld)
{
    LogCapture log(Logger::WARN);
    LogBudget budget("peer");
    for (int i = 0; i < 100; ++i) LOG_WITHIN(budget, DEBUG) << "detail " << i;
    for (int i = 0; i < 30; ++i) LOG_WITHIN(budget, ERROR) << "error " << i;
    // The details were never to be written: all twenty lines of the burst
    // are the errors'.
    EXPECT_EQ(count_of(log.str(), "detail"), 0u);
    EXPECT_EQ(count_of(log.str(), "error "), 20u);
    budget.end();
    const std::string text = log.str();
    const size_t told = text.find("peer 10 lines not logged");
    ASSERT_NE(told, std::string::npos) << text;
    // Written at the level of the errors it stands for.
    EXPECT_NE(text.rfind("ERROR", told), std::string::npos);
    EXPECT_GT(text.rfind("ERROR", told), text.rfind('\n', told)) << text;
}

} // namespace
