#pragma once

// While the box plays no sound, the restream's sound track goes on: it
// carries silence at the track's own rate, so that a player taking both
// tracks is never left waiting for the silent one. The pacer keeps the
// account of the sound given to the encoder against the time since the
// track started, and says when a chunk of silence is due.
//
// Played sound always goes first: silence stands in only once played sound
// is later than it may be (kLateness), so the two never pile up, and the
// track carries as much sound as time has passed, neither a pause nor a
// burst, when sound starts and stops.

#include <chrono>
#include <cstdint>

class SilencePacer {
public:
    using Clock = std::chrono::steady_clock;

    // How late played sound may come before silence stands in for it: the
    // audio output hands on its blocks as it plays them, some tens of
    // milliseconds apart at worst.
    static constexpr std::chrono::milliseconds kLateness{100};
    // Played sound that comes faster than the clock counts this far ahead of
    // it at most, so that silence still follows soon when it stops.
    static constexpr std::chrono::milliseconds kAheadMost{250};

    // `rate` sample frames a second; silence goes in chunks of `chunk_frames`.
    SilencePacer(int rate, int chunk_frames);

    // The track starts (again) at `now`, with nothing given yet.
    void start(Clock::time_point now);
    // `frames` of played sound went to the encoder at `now`.
    void played(int64_t frames, Clock::time_point now);
    // True when one chunk of silence is due at `now`; it then counts as
    // given. One chunk a call: after a hold-up of the caller the time missed
    // is skipped, not made up in a burst.
    bool silence_due(Clock::time_point now);
    // Where the chunk of silence last counted begins on the track's time line.
    Clock::time_point silence_at() const;

private:
    // Sample frames the track should have carried by `now`.
    int64_t frames_at(Clock::time_point now) const;

    int rate_;
    int64_t chunk_;
    int64_t lateness_;
    int64_t ahead_most_;
    Clock::time_point origin_{};
    // Sample frames given since the start, played and silence.
    int64_t given_ = 0;
    // Sample frames of silence given since the last played sound.
    int64_t silence_run_ = 0;
};
