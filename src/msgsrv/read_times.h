#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <utility>

// When the bytes of one connection's input were read. A sender's messages
// may wait for their turn long after they came (each start or stop makes the
// next wait as long as it took), and what is measured against the sender's
// own pace, its starts, counts from when it sent them, not from when the box
// got round to them. Only the reads of bytes not yet handled are kept; reads
// within a tenth of a second of the one before count as that one, and at
// most a few dozen are kept: a message may be taken as a little older than
// it is, never as newer.
class ReadTimes {
public:
    using Clock = std::chrono::steady_clock;

    // A read at `now` has brought the input to `length` bytes.
    void grew(size_t length, Clock::time_point now)
    {
        if (length > length_) received_ += length - length_;
        length_ = length;
        if (!reads_.empty() && (now - reads_.back().second < kSameRead || reads_.size() >= kMaxReads)) {
            reads_.back().first = received_;
            return;
        }
        reads_.emplace_back(received_, now);
    }
    // What was handled has been taken off the input's front: `length` bytes
    // are left, and the reads that brought only handled bytes are done with.
    void shrank(size_t length)
    {
        length_ = length;
        forget_before(received_ - length);
    }
    // When the byte at `index` of the input, now `length` bytes long, was
    // read (now, for a byte no read is known for).
    Clock::time_point read_at(size_t index, size_t length)
    {
        forget_before(received_ - length + index);
        return reads_.empty() ? Clock::now() : reads_.front().second;
    }

private:
    static constexpr auto kSameRead = std::chrono::milliseconds(100);
    static constexpr size_t kMaxReads = 64;

    // Drops the reads whose bytes all come before `offset`: the bytes asked
    // for come in order.
    void forget_before(uint64_t offset)
    {
        while (!reads_.empty() && reads_.front().first <= offset) reads_.pop_front();
    }

    uint64_t received_ = 0; // bytes read in all
    size_t length_ = 0; // of the input, as last seen
    // The end of each read's bytes (counted from the first byte ever read)
    // and its time, oldest first.
    std::deque<std::pair<uint64_t, Clock::time_point>> reads_;
};
