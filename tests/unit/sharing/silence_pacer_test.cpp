// The restream's sound track while sound comes and goes: silence at the
// track's rate (44100 sample frames a second, in chunks of 1024) while none
// is played, never on top of played sound, soon after it stops, and no burst
// after a hold-up. The clock is the test's own, moved as the encoder thread
// would see it: it looks every 5 ms while nothing is queued.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "sharing/silence_pacer.h"

namespace {

using namespace std::chrono_literals;
using Clock = SilencePacer::Clock;

constexpr int kRate = 44100;
constexpr int kChunk = 1024;
constexpr int kBlock = 480; // what the audio output plays at a time
constexpr double kChunkSeconds = double(kChunk) / kRate;
constexpr double kPoll = 0.005;

class SoundTrack {
public:
    SoundTrack() { pacer_.start(now_); }

    // Nothing is played for `seconds`; the thread looks every 5 ms.
    void idle(double seconds) { run_until(elapsed() + seconds, {}); }

    // `seconds` of sound played at `speed` times the clock's rate, in
    // blocks; every `late_every`-th block `late` seconds late (the ones after
    // it come on time, so they bunch up behind it). When the first block came.
    double play(double seconds, double speed = 1.0, int late_every = 0, double late = 0)
    {
        std::vector<double> arrivals;
        const double start = elapsed();
        const int blocks = int(seconds * kRate / kBlock);
        double last = start;
        for (int k = 1; k <= blocks; ++k) {
            double at = start + k * double(kBlock) / kRate / speed;
            if (late_every > 0 && k % late_every == 0) at += late;
            last = std::max(last, at);
            arrivals.push_back(last);
        }
        run_until(arrivals.back(), arrivals);
        return arrivals.front();
    }

    // The caller is held up: the clock moves on without a look.
    void hold_up(double seconds) { now_ += to_duration(seconds); }

    // Chunks of silence given when looking now.
    int look_now()
    {
        int n = 0;
        while (pacer_.silence_due(now_)) record(), ++n;
        return n;
    }

    double elapsed() const { return std::chrono::duration<double>(now_ - origin_).count(); }
    const std::vector<double>& silence() const { return silence_; }
    int silence_between(double from, double to) const
    {
        return int(std::count_if(silence_.begin(), silence_.end(), [&](double t) { return t >= from && t < to; }));
    }
    double first_silence_after(double from) const
    {
        for (double t : silence_)
            if (t >= from) return t;
        return 1e9;
    }
    // Sample frames given (played and silence) against those the time asks for.
    double behind() const { return elapsed() * kRate - double(played_ + int64_t(silence_.size()) * kChunk); }

private:
    // Rounded up, so that every step moves the clock.
    static Clock::duration to_duration(double seconds)
    {
        return std::chrono::ceil<Clock::duration>(std::chrono::duration<double>(seconds));
    }

    void record() { silence_.push_back(elapsed()); }

    // Looks every 5 ms until `end`; a block whose time has come is taken
    // first, as the thread takes what is queued before it thinks of silence.
    void run_until(double end, const std::vector<double>& arrivals)
    {
        size_t next = 0;
        while (elapsed() < end) {
            double step = std::min(kPoll, end - elapsed());
            if (next < arrivals.size()) step = std::min(step, std::max(0.0, arrivals[next] - elapsed()));
            now_ += to_duration(step);
            bool took = false;
            while (next < arrivals.size() && arrivals[next] <= elapsed() + 1e-9) {
                pacer_.played(kBlock, now_);
                played_ += kBlock;
                ++next;
                took = true;
            }
            if (!took) look_now();
        }
    }

    SilencePacer pacer_{kRate, kChunk};
    Clock::time_point origin_ = Clock::time_point{} + 1000h;
    Clock::time_point now_ = origin_;
    std::vector<double> silence_;
    int64_t played_ = 0;
};

TEST(SilencePacer, WithNothingPlayedSilenceRunsAtTheTracksRate)
{
    SoundTrack track;
    track.idle(10);
    // 44100 / 1024 chunks a second, less the first 100 ms or so that played
    // sound is waited for.
    EXPECT_GE(track.silence().size(), size_t(10 / kChunkSeconds) - 6);
    EXPECT_LE(track.silence().size(), size_t(10 / kChunkSeconds));
    for (size_t i = 1; i < track.silence().size(); ++i)
        EXPECT_LE(track.silence()[i] - track.silence()[i - 1], kChunkSeconds + kPoll + 1e-6) << i;
}

TEST(SilencePacer, PlayedSoundGoesAloneAndSilenceFollowsSoonAfterIt)
{
    // Sound starts after silence, its blocks now and then 60 ms late: no
    // silence is put in it. Then it stops, starts again and stops.
    struct Case {
        double speed;
        int late_every;
        double late;
    };
    for (const Case c : {Case{1.0, 0, 0}, Case{1.0, 10, 0.06}, Case{1.0, 3, 0.09}}) {
        SoundTrack track;
        track.idle(1);
        const double start = track.play(5, c.speed, c.late_every, c.late);
        const double stop = track.elapsed();
        EXPECT_EQ(track.silence_between(start, stop), 0) << c.late_every << " " << c.late;
        track.idle(2);
        // The first silence within the wait for late sound and one chunk.
        EXPECT_LT(track.first_silence_after(stop) - stop, 0.1 + kChunkSeconds + kPoll) << c.late_every;
        EXPECT_NEAR(track.silence_between(stop + 0.2, stop + 2), 1.8 / kChunkSeconds, 2) << c.late_every;
        const double again = track.play(2, c.speed, c.late_every, c.late);
        EXPECT_EQ(track.silence_between(again, track.elapsed()), 0) << c.late_every;
    }
}

TEST(SilencePacer, SoundSlowerThanTheClockIsFilledOutToTheTracksRate)
{
    // The sender's clock runs 2% slow: the track still carries as much as
    // the time asks for, within the wait for late sound and a chunk.
    SoundTrack track;
    track.play(20, 0.98);
    EXPECT_GT(track.silence().size(), 0u);
    EXPECT_LT(track.behind(), 0.1 * kRate + 2 * kChunk);
    EXPECT_GT(track.behind(), -double(kChunk));
}

TEST(SilencePacer, SoundFasterThanTheClockDelaysTheSilenceAfterItLittle)
{
    // 1% fast for a minute is 0.6 s ahead of the clock; only 250 ms of it
    // count, so silence follows within that, the wait and a chunk.
    SoundTrack track;
    track.play(60, 1.01);
    const double stop = track.elapsed();
    EXPECT_EQ(track.silence().size(), 0u);
    track.idle(1);
    EXPECT_LT(track.first_silence_after(stop) - stop, 0.25 + 0.1 + kChunkSeconds + kPoll + 0.001);
}

TEST(SilencePacer, AHeldUpCallerSkipsTheTimeMissedInsteadOfCatchingUpInABurst)
{
    SoundTrack track;
    track.idle(1);
    track.hold_up(2);
    EXPECT_LE(track.look_now(), 1);
    // Then at the rate again.
    const double from = track.elapsed();
    track.idle(1);
    EXPECT_NEAR(track.silence_between(from, from + 1), 1 / kChunkSeconds, 2);
}

TEST(SilencePacer, StartingAgainForgetsWhatWentBefore)
{
    // The restream stopped for a while (nobody played) and starts again:
    // no silence is owed for the time in between.
    SilencePacer pacer(kRate, kChunk);
    const Clock::time_point t0 = Clock::time_point{} + 1000h;
    pacer.start(t0);
    pacer.played(kRate, t0 + 1s);
    pacer.start(t0 + 60s);
    EXPECT_FALSE(pacer.silence_due(t0 + 60s + 100ms));
    EXPECT_TRUE(pacer.silence_due(t0 + 60s + 130ms));
    EXPECT_FALSE(pacer.silence_due(t0 + 60s + 130ms));
}

} // namespace
