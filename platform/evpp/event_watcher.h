#pragma once

#include <functional>
#include <memory>

#include "evpp/duration.h"

struct event;
struct event_base;

namespace evpp::detail {

// One libevent event on a descriptor (or a timer when fd is -1), freed with
// this object. The watcher may be destroyed inside its own handler.
class EventWatcher {
public:
    using Handler = std::function<void(short events)>;

    // events: EV_READ, EV_WRITE, EV_PERSIST as libevent takes them.
    EventWatcher(struct event_base* base, int fd, short events, Handler handler);
    ~EventWatcher();
    EventWatcher(const EventWatcher&) = delete;
    EventWatcher& operator=(const EventWatcher&) = delete;

    bool valid() const { return event_ != nullptr; }
    // Arms the event, with a time-out when one is given.
    bool Watch(const Duration* timeout = nullptr);
    bool Watch(Duration timeout) { return Watch(&timeout); }
    void Unwatch();
    bool watching() const;

private:
    static void OnEvent(int fd, short events, void* arg);

    struct event* event_ = nullptr;
    // Shared so that a handler that frees its own watcher runs to its end.
    std::shared_ptr<Handler> handler_;
};

} // namespace evpp::detail
