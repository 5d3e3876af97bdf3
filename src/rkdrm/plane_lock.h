#pragma once

#include <memory>

#include "log/CurrentThread.h"
#include "main.h"

// Holds one of the main context's locks for one scope, unless this thread
// holds it already (a mode change setting the new device up, the display
// thread composing): then it goes straight on.
class ContextLock {
public:
    explicit ContextLock(MutexLock CMirrorCtrl::*which) : ctx_(spMirrorCtrlPtr)
    {
        if (!ctx_) return;
        lock_ = &((*ctx_).*which);
        if (lock_->holder() == CurrentThread::tid())
            lock_ = nullptr;
        else
            lock_->lock();
    }
    ~ContextLock()
    {
        if (lock_) lock_->unlock();
    }
    ContextLock(const ContextLock&) = delete;
    ContextLock& operator=(const ContextLock&) = delete;

private:
    std::shared_ptr<CMirrorCtrl> ctx_;
    MutexLock* lock_ = nullptr;
};

// The plane and drawing lock (osd_lock). A mode change holds it while it
// replaces the display device, its planes and buffers, so every call from
// another thread that touches them takes it first.
class PlaneLock : public ContextLock {
public:
    PlaneLock() : ContextLock(&CMirrorCtrl::osd_lock) {}
};
