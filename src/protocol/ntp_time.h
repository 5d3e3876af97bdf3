#pragma once
// Wall-clock time as a 64-bit NTP timestamp (seconds since 1900 in the upper
// 32 bits, the fraction of a second in the lower 32).
#include <cstdint>
#include <sys/time.h>

uint64_t ntp64_now();
uint64_t ntp64_from_timeval(const struct timeval& tv);
