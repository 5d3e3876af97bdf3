/*
 * Wraps a POSIX mutex and writes the locking thread's kernel id after each lock, clearing it
 * before each unlock, so holder() names whoever holds it.
 */
#include "mutex_lock.h"

#include "log/CurrentThread.h"

MutexLock::MutexLock() { pthread_mutex_init(&mutex_, nullptr); }

MutexLock::~MutexLock() { pthread_mutex_destroy(&mutex_); }

void MutexLock::lock()
{
    pthread_mutex_lock(&mutex_);
    holder_.store(CurrentThread::tid(), std::memory_order_relaxed);
}

void MutexLock::unlock()
{
    // Cleared before the release, so a thread that takes the mutex next never has its id
    // overwritten by this 0.
    holder_.store(0, std::memory_order_relaxed);
    pthread_mutex_unlock(&mutex_);
}
