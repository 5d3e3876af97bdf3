#pragma once

#include <functional>

#include <atomic>
#include <chrono>
#include <cstdint>

// Starts `body` on a new detached thread. 0 on success, -1 (logged) when the
// thread cannot be created. What `body` holds (a context it captured) is
// held from the call on, before the thread runs. `running`, when given,
// counts the thread from the call until its body has returned and what it
// held is let go: whoever stops such threads waits for it to reach 0.
int start_detached_thread(std::function<void()> body, std::atomic<int>* running = nullptr);

class CMirrorCtrl;

// Sleeps for `duration`, or less when the box begins to shut down. True
// when the context's quit flag is set (on return).
bool sleep_unless_quit(const CMirrorCtrl& ctx, std::chrono::milliseconds duration);

// Ends every sleep_unless_quit at once; shutdown calls it after setting the
// quit flag.
void wake_sleepers();

// Microseconds of the steady clock: for pacing, and the time a picture was
// taken (steady_clock's own epoch, so that it converts back to a time point).
inline int64_t steady_now_us()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Whole seconds of the monotonic clock: for intervals, which a change of
// the wall clock must not stretch or cut.
int64_t monotonic_seconds();
