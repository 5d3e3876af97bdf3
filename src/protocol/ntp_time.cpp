/*
 * Converts gettimeofday wall-clock time into the 64-bit NTP form, moving the epoch from 1970 to
 * 1900.
 */
#include "protocol/ntp_time.h"

namespace {
constexpr uint64_t kSeconds1900To1970 = 2208988800ull;
}

uint64_t ntp64_from_timeval(const struct timeval& tv)
{
    uint64_t seconds = static_cast<uint64_t>(tv.tv_sec) + kSeconds1900To1970;
    // Example: 500000 us gives 0x80000000, half a second.
    uint64_t fraction = (static_cast<uint64_t>(tv.tv_usec) << 32) / 1000000u;
    return (seconds << 32) | (fraction & 0xFFFFFFFFu);
}

uint64_t ntp64_now()
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return ntp64_from_timeval(tv);
}
