/*
 * Keeps one Entry per address under one mutex. wrong() counts the miss and may start a back-off
 * window. may_check() compares now with the end of that window. right() erases the entry, so the
 * count starts again from zero.
 */
#include "netutil/guess_limiter.h"

#include <algorithm>

bool GuessLimiter::may_check(const std::string& address, Clock::time_point now)
{
    std::lock_guard<std::mutex> guard(lock_);
    auto found = entries_.find(address);
    return found == entries_.end() || now >= found->second.until;
}

std::chrono::seconds GuessLimiter::wrong(const std::string& address, Clock::time_point now)
{
    std::lock_guard<std::mutex> guard(lock_);
    auto found = entries_.find(address);
    if (found == entries_.end()) {
        // When the table is full, the address heard from least recently is dropped to make room;
        // min_element scans every entry to find it.
        if (entries_.size() >= kMaxAddresses) {
            auto oldest = std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
                return a.second.heard < b.second.heard;
            });
            entries_.erase(oldest);
        }
        found = entries_.emplace(address, Entry{}).first;
    }
    Entry& entry = found->second;
    entry.heard = now;
    // The first four wrong answers give 0 s. From the fifth on, the back-off runs 1, 2, 4, 8, 16,
    // 32 s, then 60 s (64 capped) for each further wrong answer.
    if (++entry.wrong_in_row < kFreeTries) return std::chrono::seconds(0);
    entry.backoff = entry.backoff.count() == 0 ? kFirstBackoff : std::min(entry.backoff * 2, kLongestBackoff);
    entry.until = now + entry.backoff;
    return entry.backoff;
}

void GuessLimiter::right(const std::string& address)
{
    std::lock_guard<std::mutex> guard(lock_);
    entries_.erase(address);
}
