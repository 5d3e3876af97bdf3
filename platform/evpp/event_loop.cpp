/*
 * EventLoop is a thin handle over a shared LoopCore: each call forwards to the core. If the core
 * could not be made, every call does nothing and every query returns false. Timers are InvokeTimer
 * objects made here and armed through the same core.
 */
#include "evpp/event_loop.h"

#include "evpp/loop_core.h"
#include "log/Logging.h"

namespace evpp {

EventLoop::EventLoop() : core_(detail::LoopCore::Create()) {}

EventLoop::~EventLoop()
{
    if (!core_) return;
    if (core_->running() && !core_->InLoopThread()) LOG_ERROR << "event loop destroyed while it runs";
    core_->Close();
}

void EventLoop::Run()
{
    if (core_) core_->Run();
}

void EventLoop::Stop()
{
    if (core_) core_->Stop();
}

bool EventLoop::IsRunning() const { return core_ && core_->running(); }

bool EventLoop::IsStopped() const { return core_ && core_->finished(); }

bool EventLoop::IsInLoopThread() const { return core_ && core_->InLoopThread(); }

void EventLoop::RunInLoop(Functor f)
{
    if (core_) core_->RunOrPost(std::move(f));
}

void EventLoop::QueueInLoop(Functor f)
{
    if (core_) core_->Post(std::move(f));
}

InvokeTimerPtr EventLoop::RunAfter(Duration delay, Functor f)
{
    InvokeTimerPtr timer = InvokeTimer::Create(this, delay, std::move(f), false);
    timer->Start();
    return timer;
}

InvokeTimerPtr EventLoop::RunEvery(Duration interval, Functor f)
{
    InvokeTimerPtr timer = InvokeTimer::Create(this, interval, std::move(f), true);
    // A zero period would spin the loop.
    if (interval.Nanoseconds() <= 0) {
        LOG_ERROR << "RunEvery refused a period of " << interval.Nanoseconds() << " ns";
        // The timer is returned without being started, so it never fires, but the caller still
        // gets a handle.
        return timer;
    }
    timer->Start();
    return timer;
}

} // namespace evpp
