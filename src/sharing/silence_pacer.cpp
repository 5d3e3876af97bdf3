#include "sharing/silence_pacer.h"

#include <algorithm>

namespace {

int64_t frames_in(std::chrono::milliseconds span, int rate) { return span.count() * rate / 1000; }

} // namespace

SilencePacer::SilencePacer(int rate, int chunk_frames)
    : rate_(rate),
      chunk_(chunk_frames),
      lateness_(frames_in(kLateness, rate)),
      ahead_most_(frames_in(kAheadMost, rate))
{
}

void SilencePacer::start(Clock::time_point now)
{
    origin_ = now;
    given_ = 0;
    silence_run_ = lateness_; // the first sound starts on time
}

int64_t SilencePacer::frames_at(Clock::time_point now) const
{
    const int64_t us = std::chrono::duration_cast<std::chrono::microseconds>(now - origin_).count();
    return us * rate_ / 1000000;
}

void SilencePacer::played(int64_t frames, Clock::time_point now)
{
    const int64_t due = frames_at(now);
    // Sound back after a pause starts on time (the block covers the time just
    // past): its margin for lateness is whole again. A chunk or two put in
    // for sound a little late or slow stay counted, so that the track keeps
    // its rate.
    if (silence_run_ >= lateness_) given_ = std::max(given_, due - frames);
    silence_run_ = 0;
    given_ = std::min(given_ + frames, due + ahead_most_);
}

bool SilencePacer::silence_due(Clock::time_point now)
{
    const int64_t due = frames_at(now);
    const int64_t behind = due - given_;
    if (behind < lateness_ + chunk_) return false;
    if (behind > lateness_ + 2 * chunk_) given_ = due - lateness_ - chunk_;
    given_ += chunk_;
    silence_run_ += chunk_;
    return true;
}

SilencePacer::Clock::time_point SilencePacer::silence_at() const
{
    return origin_ + std::chrono::microseconds((given_ - chunk_) * 1000000 / rate_);
}
