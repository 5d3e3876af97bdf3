#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

// The mutex used for every queue of the box: a plain POSIX mutex that also
// records which thread holds it, to make a stuck lock easy to find.
class MutexLock {
public:
    MutexLock();
    ~MutexLock();
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

    void lock();
    void unlock();
    // Kernel thread id of the holder, 0 when free.
    int32_t holder() const { return holder_.load(std::memory_order_relaxed); }
    pthread_mutex_t* getPthreadMutex() { return &mutex_; }

private:
    pthread_mutex_t mutex_;
    std::atomic<int32_t> holder_{0};
};

// Holds a MutexLock for one scope.
class MutexLockGuard {
public:
    explicit MutexLockGuard(MutexLock& lock) : lock_(lock) { lock_.lock(); }
    ~MutexLockGuard() { lock_.unlock(); }
    MutexLockGuard(const MutexLockGuard&) = delete;
    MutexLockGuard& operator=(const MutexLockGuard&) = delete;

private:
    MutexLock& lock_;
};
