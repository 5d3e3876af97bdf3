// A peer's share of the log: a burst of 20 lines, then 5 a second; the
// lines held back are counted and told in one line once a second has gone
// by without one held back, or when the peer is gone. Peers' shares may
// draw on a shared one (a server's), which then bounds them all together.
#include "log_budget.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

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
            // As LOG_WITHIN writes a line its budget took.
            Logger(__FILE__, __LINE__, Logger::DEBUG, __func__).stream() << "line " << i;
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

TEST(LogBudget, SharesDrawingOnAServersShareGetNoMoreTogetherAndItTellsWhatItRefused)
{
    LogCapture log;
    const Clock::time_point t0 = Clock::now();
    LogBudget server("msgsrv", 30, 2);
    server.settle(t0);

    // Three peers of 20 lines each, 25 asked by each: the server's 30 lines
    // go to the first asking. peer-a holds back the 5 past its own 20; what
    // the server refuses it counts itself (peer-b's last 15, all of peer-c's).
    std::vector<std::unique_ptr<LogBudget>> peers;
    int written = 0;
    for (const char* who : {"peer-a", "peer-b", "peer-c"}) {
        peers.push_back(std::make_unique<LogBudget>(who));
        peers.back()->draw_on(&server);
        written += ask(*peers.back(), 25, t0);
    }
    EXPECT_EQ(written, 30);
    EXPECT_EQ(count_of(log.str(), "line "), 30u);
    EXPECT_EQ(peers[0]->held(), 5u);
    EXPECT_EQ(peers[1]->held(), 0u);
    EXPECT_EQ(peers[2]->held(), 0u);
    EXPECT_EQ(server.held(), 40u);

    // Half a second on, one line has come back to the server: peer-a's
    // count, told as it goes, takes it.
    server.settle(t0 + milliseconds(500));
    for (const auto& peer : peers) peer->end();
    EXPECT_EQ(count_of(log.str(), "peer-a 5 lines not logged"), 1u) << log.str();
    EXPECT_EQ(count_of(log.str(), "not logged"), 1u) << log.str();

    // A second without a line held back: the server tells its count. All
    // 75 lines asked are accounted for: 30 written, 5 and 40 told.
    server.settle(t0 + milliseconds(1600));
    EXPECT_EQ(count_of(log.str(), "msgsrv 40 lines not logged"), 1u) << log.str();

    // A peer that goes when the server has no line left: its count is the
    // server's to tell.
    LogBudget other("srv2", 25, 1);
    other.settle(t0);
    LogBudget x("peer-x"), y("peer-y");
    x.draw_on(&other);
    y.draw_on(&other);
    EXPECT_EQ(ask(x, 22, t0), 20); // 2 held back by peer-x
    EXPECT_EQ(ask(y, 10, t0), 5);  // 5 refused by srv2
    x.end();
    EXPECT_EQ(count_of(log.str(), "peer-x"), 0u) << log.str();
    other.settle(t0 + milliseconds(1000));
    EXPECT_EQ(count_of(log.str(), "srv2 7 lines not logged"), 1u) << log.str();
}

} // namespace
