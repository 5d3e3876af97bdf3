#pragma once

#include <functional>
#include <memory>

#include "evpp/duration.h"
#include "evpp/invoke_timer.h"

namespace evpp {

namespace detail {
class LoopCore;
}

// An event loop on libevent. One thread runs it (Run); any thread may post
// work into it (QueueInLoop, RunInLoop), set timers and stop it. Posted work
// runs on the loop thread in posting order and is never dropped while the
// loop runs, however busy it is.
class EventLoop {
public:
    using Functor = std::function<void()>;

    EventLoop();
    // Call after Run has returned (or before it ran); work still queued is
    // dropped and the loop's timers end.
    ~EventLoop();
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    // Runs the loop on the calling thread until Stop.
    void Run();
    // Any thread, also a signal handler: wakes the loop, which runs the work
    // posted so far and returns from Run. A Stop before Run makes Run return
    // at once.
    void Stop();

    bool IsRunning() const;
    // Run has returned.
    bool IsStopped() const;
    bool IsInLoopThread() const;

    // Runs f at once on the loop thread, else queues it.
    void RunInLoop(Functor f);
    // Queues f to run on the loop thread after the work already queued.
    void QueueInLoop(Functor f);

    // Runs f once after the delay, or every interval until cancelled; f runs
    // on the loop thread. A non-positive interval is refused (logged) with a
    // timer that never fires.
    InvokeTimerPtr RunAfter(Duration delay, Functor f);
    InvokeTimerPtr RunEvery(Duration interval, Functor f);

    // For the servers, clients and timers built on this loop.
    const std::shared_ptr<detail::LoopCore>& core() const { return core_; }

private:
    std::shared_ptr<detail::LoopCore> core_;
};

} // namespace evpp
