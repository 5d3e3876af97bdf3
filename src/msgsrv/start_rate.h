#pragma once

#include <algorithm>
#include <chrono>

// The starts of one sender's video or audio (and its asks to be shown
// alone). A real sender starts each once a session, and again only when the
// box or its user asks; none keeps starting more than once a second, while
// each start or stop sets up or tears down a decoder or the audio socket on
// the server's loop. A few at once are let through, then one a second.
class StartRate {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr int kAtOnce = 4;

    // One more start at `now`: true when it is one too many.
    bool too_many(Clock::time_point now)
    {
        if (seen_) allowed_ = std::min<double>(kAtOnce, allowed_ + std::chrono::duration<double>(now - last_).count());
        seen_ = true;
        last_ = now;
        if (allowed_ < 1) return true;
        allowed_ -= 1;
        return false;
    }

private:
    double allowed_ = kAtOnce; // starts that may come now
    Clock::time_point last_{};
    bool seen_ = false;
};
