/*
 * Shared machinery for the capture channels: the fake chip's status, the log and the clock.
 * PacedChannel moves from Idle to Enabled to Streaming and back to Idle, and creates a new pool at
 * each enable from the subclass's size and count. get asks the subclass whether input is there and
 * how long a period is. It then hands out one filled buffer per period, waiting on wake_. Every
 * subclass hook is called with lock_ held, and disable bumps the generation and wakes any waiter.
 */
#include "rkmedia/paced_channel.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <limits>

#include "boxroot/box_root.h"

namespace {

// Reads a small status file as the receiver's driver publishes it; empty when missing.
std::string read_small(const char* absolute)
{
    std::string text;
    FILE* file = fopen(box_path(absolute).c_str(), "rb");
    if (!file) return text;
    char buffer[128];
    // At most 127 bytes are read. A missing file gives empty text, so the parse below fails.
    size_t got = fread(buffer, 1, sizeof(buffer) - 1, file);
    fclose(file);
    text.assign(buffer, got);
    return text;
}

} // namespace

ChipStatus read_chip_status()
{
    ChipStatus status;
    int stable = 0;
    unsigned wh = 0, wl = 0, hh = 0, hl = 0, fps = 0;
    std::string text = read_small("/sys/class/sii9293/sii9293_stable_status");
    // The format is a flag followed by hex bytes. For example, "1 7 80 4 38 3c" gives width 0x780
    // = 1920, height 0x438 = 1080 and 60 fps.
    if (sscanf(text.c_str(), "%d %x %x %x %x %x", &stable, &wh, &wl, &hh, &hl, &fps) == 6 && stable != 0) {
        status.stable = true;
        status.width = (wh << 8) + wl;
        status.height = (hh << 8) + hl;
        status.fps = fps;
    }
    int code = 0;
    // The sample-rate code is read even when the picture is not stable.
    if (sscanf(read_small("/sys/class/sii9293/sii9293_audio_sr").c_str(), "%d", &code) == 1) status.audio_code = code;
    return status;
}

void media_log(const std::string& line)
{
    // The file is opened with O_APPEND for each line, so lines from both channels are appended
    // rather than written over each other.
    int fd = open(box_path("/tmp/rkmedia.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    std::string text = line + "\n";
    ssize_t written = write(fd, text.data(), text.size());
    (void)written;
    close(fd);
}

uint64_t media_now_ns()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

RK_S32 PacedChannel::enable()
{
    std::lock_guard<std::mutex> guard(lock_);
    if (state_ != State::Idle || !has_attr_) return RK_ERR_SYS_NOT_PERM;
    // A new pool is made at each enable. The previous one lives on only in buffers still held.
    pool_ = std::make_shared<BufferPool>(buffer_size(), buffer_count());
    state_ = State::Enabled;
    media_log(name_ + " enable " + describe());
    return RK_SUCCESS;
}

RK_S32 PacedChannel::start()
{
    std::lock_guard<std::mutex> guard(lock_);
    if (state_ != State::Enabled) return RK_ERR_SYS_NOT_PERM;
    // The source is opened before the state becomes Streaming, and pacing restarts at the first
    // get because next_due is 0.
    open_source();
    state_ = State::Streaming;
    next_due_ns_ = 0;
    index_ = 0;
    media_log(name_ + " start");
    return RK_SUCCESS;
}

RK_S32 PacedChannel::disable()
{
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (state_ == State::Idle) return RK_ERR_SYS_NOT_PERM;
        if (state_ == State::Streaming) close_source();
        state_ = State::Idle;
        // A get that was waiting compares generations, so it ends even if the channel is enabled
        // and started again before it wakes.
        ++generation_;
        // Buffers still held keep the pool until they come back.
        pool_.reset();
        media_log(name_ + " disable");
    }
    // Waiters are woken after the lock is released, and each sees the new state.
    wake_.notify_all();
    return RK_SUCCESS;
}

MediaBuffer* PacedChannel::get(int timeout_ms)
{
    constexpr uint64_t kPollNs = 5000000; // how often a missing input or a full pool is looked at again
    std::unique_lock<std::mutex> guard(lock_);
    if (state_ != State::Streaming) return nullptr;
    const uint64_t generation = generation_;
    const uint64_t start = media_now_ns();
    // Any negative timeout waits for ever.
    const uint64_t deadline = timeout_ms < 0 ? std::numeric_limits<uint64_t>::max()
                                             : start + static_cast<uint64_t>(timeout_ms) * 1000000u;
    for (;;) {
        if (state_ != State::Streaming || generation_ != generation) return nullptr;
        const uint64_t now = media_now_ns();
        uint64_t period = 0;
        // A zero period counts as no input.
        const bool present = input_present(period) && period > 0;
        uint64_t wake_at = now + kPollNs;
        if (present) {
            // If the reader is more than max_lag periods behind, the backlog is dropped. For
            // example, with a 20 ms period and a lag of 8, being 200 ms late restarts at now,
            // while being 100 ms late hands out buffers back to back until caught up.
            if (next_due_ns_ == 0 || now > next_due_ns_ + period * static_cast<uint64_t>(max_lag_)) next_due_ns_ = now;
            if (now >= next_due_ns_) {
                // When the pool is at its count this returns null, and the loop looks again after
                // kPollNs.
                MediaBuffer* buffer = pool_->take();
                if (buffer) {
                    buffer->timestamp = now / 1000u;
                    fill(*buffer, index_++);
                    // The due time advances from the previous due time, not from now, so a late
                    // reader catches up.
                    next_due_ns_ += period;
                    return buffer;
                }
            } else {
                wake_at = next_due_ns_;
            }
        } else {
            // Losing the input restarts pacing when it returns.
            next_due_ns_ = 0;
        }
        if (now >= deadline) return nullptr;
        wake_at = std::min(wake_at, deadline);
        // The wait releases lock_. A disable's notify ends it early, and the loop checks the state
        // again.
        wake_.wait_for(guard, std::chrono::nanoseconds(wake_at - now));
    }
}
