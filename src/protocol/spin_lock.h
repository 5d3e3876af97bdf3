#pragma once
// A lock for a few instructions' worth of work (list links, flags): no
// system call on the way in or out.
#include <atomic>
#include <sched.h>

class SpinLock {
public:
    void lock()
    {
        while (locked_.exchange(true, std::memory_order_acquire)) {
            // Another thread may hold it across a preemption: give way.
            while (locked_.load(std::memory_order_relaxed)) sched_yield();
        }
    }
    void unlock() { locked_.store(false, std::memory_order_release); }

private:
    std::atomic<bool> locked_{false};
};
