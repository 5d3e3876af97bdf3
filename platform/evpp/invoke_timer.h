#pragma once

#include <functional>
#include <memory>

#include "evpp/duration.h"

namespace evpp {

class EventLoop;
class InvokeTimer;
using InvokeTimerPtr = std::shared_ptr<InvokeTimer>;

namespace detail {
class EventWatcher;
class LoopCore;
} // namespace detail

// A one-shot or repeating timer on an event loop; made by
// EventLoop::RunAfter and RunEvery. The loop keeps it alive while armed.
class InvokeTimer : public std::enable_shared_from_this<InvokeTimer> {
public:
    using Functor = std::function<void()>;

    static InvokeTimerPtr Create(EventLoop* loop, Duration timeout, Functor f, bool periodic);
    ~InvokeTimer();
    InvokeTimer(const InvokeTimer&) = delete;
    InvokeTimer& operator=(const InvokeTimer&) = delete;

    // Arms the timer on the loop thread.
    void Start();
    // Any thread: the functor does not run again once the loop has taken the
    // cancel (a run already under way ends normally).
    void Cancel();

private:
    InvokeTimer(std::shared_ptr<detail::LoopCore> core, Duration timeout, Functor f, bool periodic);
    void OnTrigger();

    std::shared_ptr<detail::LoopCore> core_;
    Duration timeout_;
    Functor functor_;
    bool periodic_;
    // Loop thread only.
    std::unique_ptr<detail::EventWatcher> watcher_;
};

} // namespace evpp
