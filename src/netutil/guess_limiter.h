#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>

// Wrong answers to a secret (a sender's connection code, a login password)
// counted per client address, so that the secret cannot be found by trying
// every value: after 5 wrong answers in a row that address is refused
// without a check for a back-off of 1 s, doubled by every further wrong
// answer up to 60 s; a right answer clears it. Any thread.
class GuessLimiter {
public:
    using Clock = std::chrono::steady_clock;

    static constexpr int kFreeTries = 5;
    static constexpr std::chrono::seconds kFirstBackoff{1};
    static constexpr std::chrono::seconds kLongestBackoff{60};
    // Addresses remembered at most; the one heard of least recently goes first.
    static constexpr size_t kMaxAddresses = 1024;

    // Whether an answer from `address` may be checked now (false while its
    // back-off runs: the answer counts as wrong without a check).
    bool may_check(const std::string& address, Clock::time_point now = Clock::now());
    // A checked answer was wrong: the back-off this starts, 0 s when none.
    std::chrono::seconds wrong(const std::string& address, Clock::time_point now = Clock::now());
    // A checked answer was right: the address starts afresh.
    void right(const std::string& address);

private:
    struct Entry {
        int wrong_in_row = 0;
        std::chrono::seconds backoff{0}; // the last one started
        Clock::time_point until{};       // no check before this
        Clock::time_point heard{};
    };

    std::mutex lock_;
    std::map<std::string, Entry> entries_;
};
