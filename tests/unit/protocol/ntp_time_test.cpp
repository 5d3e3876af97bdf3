/*
 * Checks the conversion of a timeval into a 64-bit NTP timestamp. The high 32 bits hold seconds
 * since 1900 (Unix seconds plus 2208988800), and the low 32 bits hold the fraction of a second.
 * The second test checks that ntp64_now falls between two wall-clock readings.
 */
#include "protocol/ntp_time.h"

#include <gtest/gtest.h>

namespace {

TEST(NtpTime, KnownInstants)
{
    // 1970-01-01 00:00:00.5 UTC
    EXPECT_EQ((2208988800ull << 32) | (1ull << 31), ntp64_from_timeval({0, 500000}));
    // 2023-11-14 22:13:20.25 UTC
    EXPECT_EQ(((1700000000ull + 2208988800ull) << 32) | (1ull << 30), ntp64_from_timeval({1700000000, 250000}));
    // Microseconds scale to 2^32 per second, rounded down.
    EXPECT_EQ((2208988800ull << 32) | 4294ull, ntp64_from_timeval({0, 1}));
    // 999999 × 4294967296 / 1000000 is about 4294963001.03, which truncates to 4294963001.
    EXPECT_EQ((2208988800ull << 32) | 4294963001ull, ntp64_from_timeval({0, 999999}));
}

TEST(NtpTime, NowIsTheWallClock)
{
    struct timeval before, after;
    gettimeofday(&before, nullptr);
    uint64_t now = ntp64_now();
    gettimeofday(&after, nullptr);
    // before ≤ now ≤ after holds only if ntp64_now reads the clock that gettimeofday reads and
    // converts it the same way.
    EXPECT_LE(ntp64_from_timeval(before), now);
    EXPECT_GE(ntp64_from_timeval(after), now);
}

} // namespace
