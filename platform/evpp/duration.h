/*
 * Holds one signed 64-bit count of nanoseconds, made from seconds as a double, from raw
 * nanoseconds or from a timeval. It can be read back as any of those. The defaulted comparisons
 * compare that single count.
 */
#pragma once

#include <sys/time.h>

#include <cstdint>

namespace evpp {

// A span of time in nanoseconds. A double is seconds, an int64_t nanoseconds;
// a plain int is refused so that Duration(6) cannot silently mean 6 ns.
class Duration {
public:
    static constexpr int64_t kNanosecond = 1;
    static constexpr int64_t kMicrosecond = 1000 * kNanosecond;
    static constexpr int64_t kMillisecond = 1000 * kMicrosecond;
    static constexpr int64_t kSecond = 1000 * kMillisecond;

    constexpr Duration() = default;
    constexpr explicit Duration(int64_t nanoseconds) : ns_(nanoseconds) {}
    // Truncates toward zero: 1.5 gives 1500000000 ns, and anything under 1 ns gives 0.
    constexpr explicit Duration(double seconds) : ns_(static_cast<int64_t>(seconds * kSecond)) {}
    constexpr explicit Duration(const struct timeval& t) : ns_(t.tv_sec * kSecond + t.tv_usec * kMicrosecond) {}
    Duration(int) = delete;

    constexpr int64_t Nanoseconds() const { return ns_; }
    constexpr double Seconds() const { return static_cast<double>(ns_) / kSecond; }
    constexpr double Milliseconds() const { return static_cast<double>(ns_) / kMillisecond; }
    constexpr bool IsZero() const { return ns_ == 0; }

    struct timeval TimeVal() const
    {
        // Negative spans become a zero timeval. For 1500000123 ns the result is tv_sec 1 and
        // tv_usec 500000, and the leftover 123 ns is dropped.
        int64_t ns = ns_ < 0 ? 0 : ns_;
        struct timeval t;
        t.tv_sec = static_cast<time_t>(ns / kSecond);
        t.tv_usec = static_cast<suseconds_t>((ns % kSecond) / kMicrosecond);
        return t;
    }

    constexpr bool operator==(const Duration&) const = default;
    constexpr auto operator<=>(const Duration&) const = default;

private:
    int64_t ns_ = 0;
};

} // namespace evpp
