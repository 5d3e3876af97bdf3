/*
 * Runs a functor on a loop's thread after a delay, once or repeatedly. Start puts the timer in the
 * core's keep-alive map and arms an EventWatcher with no descriptor. Cancel, or a one-shot firing,
 * drops the watcher and releases the timer from the map.
 */
#include "evpp/invoke_timer.h"

#include <event2/event.h>

#include "evpp/event_loop.h"
#include "evpp/event_watcher.h"
#include "evpp/loop_core.h"

namespace evpp {

InvokeTimerPtr InvokeTimer::Create(EventLoop* loop, Duration timeout, Functor f, bool periodic)
{
    return InvokeTimerPtr(new InvokeTimer(loop->core(), timeout, std::move(f), periodic));
}

InvokeTimer::InvokeTimer(std::shared_ptr<detail::LoopCore> core, Duration timeout, Functor f, bool periodic)
    : core_(std::move(core)), timeout_(timeout), functor_(std::move(f)), periodic_(periodic)
{
}

InvokeTimer::~InvokeTimer() = default;

void InvokeTimer::Start()
{
    if (!core_) return;
    core_->RunOrPost([self = shared_from_this()] {
        detail::LoopCore& core = *self->core_;
        // Keyed by the timer's address, so Cancel and OnTrigger can release it even when the
        // caller has dropped its pointer.
        core.Keep(self.get(), self);
        InvokeTimer* raw = self.get();
        self->watcher_ = std::make_unique<detail::EventWatcher>(core.base(), -1, self->periodic_ ? EV_PERSIST : 0,
                                                                [raw](short) { raw->OnTrigger(); });
        self->watcher_->Watch(self->timeout_);
    });
}

void InvokeTimer::Cancel()
{
    if (!core_) return;
    core_->RunOrPost([self = shared_from_this()] {
        self->watcher_.reset();
        self->core_->Release(self.get());
    });
}

void InvokeTimer::OnTrigger()
{
    EVPP_ASSERT_IN_LOOP_THREAD(core_.get());
    // Release may drop the last reference to this timer, so the guard keeps it alive until the
    // method returns.
    InvokeTimerPtr guard = shared_from_this();
    if (functor_) functor_();
    if (!periodic_) {
        watcher_.reset();
        core_->Release(this);
    }
}

} // namespace evpp
