#pragma once

#include <chrono>
#include <cstdint>

// Whole seconds of the monotonic clock, for the silence rule: a change of
// the wall clock (the first time sync after boot) must not end sessions.
inline int64_t monotonic_seconds()
{
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
