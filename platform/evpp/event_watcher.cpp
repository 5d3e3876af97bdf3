/*
 * Wraps one libevent event: the constructor registers the static OnEvent trampoline with this
 * object as its argument. Watch, Unwatch and watching then arm, disarm and query that event.
 */
#include "evpp/event_watcher.h"

#include <event2/event.h>

#include "log/Logging.h"

namespace evpp::detail {

EventWatcher::EventWatcher(struct event_base* base, int fd, short events, Handler handler)
    : handler_(std::make_shared<Handler>(std::move(handler)))
{
    event_ = event_new(base, fd, events, &EventWatcher::OnEvent, this);
    if (!event_) LOG_ERROR << "event_new failed, fd " << fd;
}

EventWatcher::~EventWatcher()
{
    if (event_) event_free(event_);
}

bool EventWatcher::Watch(const Duration* timeout)
{
    if (!event_) return false;
    struct timeval tv;
    if (timeout) tv = timeout->TimeVal();
    return event_add(event_, timeout ? &tv : nullptr) == 0;
}

void EventWatcher::Unwatch()
{
    if (event_) event_del(event_);
}

bool EventWatcher::watching() const
{
    return event_ && event_pending(event_, EV_READ | EV_WRITE | EV_TIMEOUT, nullptr) != 0;
}

void EventWatcher::OnEvent(int, short events, void* arg)
{
    // The handler pointer is copied first, so the function stays alive even if it destroys this
    // watcher while it runs.
    std::shared_ptr<Handler> handler = static_cast<EventWatcher*>(arg)->handler_;
    (*handler)(events);
}

} // namespace evpp::detail
