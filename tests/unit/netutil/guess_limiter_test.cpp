// Wrong answers counted per address: five in a row hold the address back
// for 1 s, each further wrong one doubles that up to 60 s, a right one
// clears it; other addresses are not touched, and the table stays bounded.
#include "netutil/guess_limiter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = GuessLimiter::Clock;

TEST(GuessLimiter, FiveWrongInARowThenABackoffDoublingToAMinute)
{
    GuessLimiter limiter;
    const Clock::time_point t0{};
    Clock::time_point now = t0;
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(limiter.may_check("10.0.0.5", now));
        EXPECT_EQ(limiter.wrong("10.0.0.5", now), 0s) << i;
    }
    // Each further wrong answer, made as soon as the address may try again:
    // the back-off it starts, as the rule gives it.
    const std::vector<std::chrono::seconds> backoffs = {1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s};
    for (std::chrono::seconds expected : backoffs) {
        SCOPED_TRACE(expected.count());
        ASSERT_TRUE(limiter.may_check("10.0.0.5", now));
        EXPECT_EQ(limiter.wrong("10.0.0.5", now), expected);
        EXPECT_FALSE(limiter.may_check("10.0.0.5", now));
        EXPECT_FALSE(limiter.may_check("10.0.0.5", now + expected - 1ms));
        // Another address is not held back.
        EXPECT_TRUE(limiter.may_check("10.0.0.6", now));
        now += expected;
    }
    // A right answer clears it: four wrong ones are free again.
    limiter.right("10.0.0.5");
    for (int i = 0; i < 4; ++i) EXPECT_EQ(limiter.wrong("10.0.0.5", now), 0s);
    EXPECT_TRUE(limiter.may_check("10.0.0.5", now));
    EXPECT_EQ(limiter.wrong("10.0.0.5", now), 1s);
}

TEST(GuessLimiter, TheTableForgetsTheAddressHeardOfLeastRecently)
{
    GuessLimiter limiter;
    const Clock::time_point t0{};
    for (int i = 0; i < 5; ++i) limiter.wrong("oldest", t0);
    for (int i = 0; i < 5; ++i) limiter.wrong("newer", t0 + 1ms);
    // 1022 more addresses fill the table to 1024; one more pushes the
    // oldest out, and only it.
    for (int i = 0; i < 1022; ++i) limiter.wrong("addr" + std::to_string(i), t0 + 2ms);
    EXPECT_FALSE(limiter.may_check("oldest", t0 + 3ms));
    limiter.wrong("one more", t0 + 3ms);
    EXPECT_TRUE(limiter.may_check("oldest", t0 + 3ms));
    EXPECT_FALSE(limiter.may_check("newer", t0 + 3ms));
}

} // namespace
