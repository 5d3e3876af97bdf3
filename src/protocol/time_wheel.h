#pragma once
// Hierarchical timing wheel with an 8 ms tick for the time-outs of the
// asynchronous sockets. Timers are nodes embedded in their owners; starting
// and stopping are O(1). Whoever drives the wheel calls twtimer_process with
// the current time (same clock as at creation, in ms).
#include <cstdint>

struct time_wheel_t;

struct twtimer_t {
    uint64_t expire;                // ms, same clock as the wheel
    twtimer_t* next;                // next node of its slot list
    twtimer_t** pprev;              // what points at this node; null when not in the wheel
    void (*ontimeout)(void* param); // called once the expiry's tick has passed
    void* param;
};

constexpr int TIME_WHEEL_TICK_MS = 8;

// Null when out of memory.
time_wheel_t* time_wheel_create(uint64_t now_ms);
void time_wheel_destroy(time_wheel_t* wheel);

// The caller sets expire, ontimeout and param first. 0, -17 when the node is
// already in the wheel, -1 when the expiry lies beyond the wheel's range
// (about 397 days).
int twtimer_start(time_wheel_t* wheel, twtimer_t* timer);
// 0 when the node was taken out of the wheel, -1 when it was not in it
// (never started, or expired and taken out for firing: its callback may be
// running on the processing thread at this moment).
int twtimer_stop(time_wheel_t* wheel, twtimer_t* timer);
// Fires every timer whose tick lies before now_ms's tick, each callback run
// without the wheel's lock (it may start or stop timers). Returns the wheel's
// time minus now_ms.
int twtimer_process(time_wheel_t* wheel, uint64_t now_ms);
// Timers held.
int time_wheel_count(time_wheel_t* wheel);
