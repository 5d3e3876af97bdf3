#pragma once

#include <cstdint>
#include <string>

// A point in time in microseconds since the Unix epoch (wall clock).
class Timestamp {
public:
    Timestamp() = default;
    explicit Timestamp(int64_t micro_seconds) : micro_seconds_(micro_seconds) {}

    static Timestamp now();

    int64_t microSecondsSinceEpoch() const { return micro_seconds_; }
    time_t secondsSinceEpoch() const { return static_cast<time_t>(micro_seconds_ / kMicroSecondsPerSecond); }
    bool valid() const { return micro_seconds_ > 0; }

    static constexpr int64_t kMicroSecondsPerSecond = 1000 * 1000;

private:
    int64_t micro_seconds_ = 0;
};

inline bool operator<(Timestamp a, Timestamp b) { return a.microSecondsSinceEpoch() < b.microSecondsSinceEpoch(); }

// Seconds between two points in time.
inline double timeDifference(Timestamp high, Timestamp low)
{
    return static_cast<double>(high.microSecondsSinceEpoch() - low.microSecondsSinceEpoch()) /
           Timestamp::kMicroSecondsPerSecond;
}
