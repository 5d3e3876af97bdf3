/*
 * Runs functions posted from any thread on a libevent loop thread. Post appends to calls_ under
 * lock_ and activates posted_. OnPosted then swaps out the whole queue on the loop thread and runs
 * it outside the lock.
 */
#include "libevent_post_loop.h"

#include <event2/event.h>
#include <event2/thread.h>

LibeventPostLoop::LibeventPostLoop()
{
    evthread_use_pthreads();
    base_ = event_base_new();
    posted_ = event_new(base_, -1, 0, OnPosted, this);
    thread_ = std::thread([this] { event_base_loop(base_, EVLOOP_NO_EXIT_ON_EMPTY); });
}

LibeventPostLoop::~LibeventPostLoop()
{
    event_base_loopbreak(base_);
    thread_.join();
    event_free(posted_);
    event_base_free(base_);
}

void LibeventPostLoop::Post(std::function<void()> call)
{
    bool first;
    {
        std::lock_guard<std::mutex> guard(lock_);
        first = calls_.empty();
        calls_.push_back(std::move(call));
    }
    // Only the post that made the queue non-empty activates the event. For example, three posts
    // before OnPosted runs give one activation that runs all three.
    if (first) event_active(posted_, EV_READ, 0);
}

void LibeventPostLoop::OnPosted(int, short, void* arg)
{
    auto* self = static_cast<LibeventPostLoop*>(arg);
    std::vector<std::function<void()>> calls;
    {
        std::lock_guard<std::mutex> guard(self->lock_);
        calls.swap(self->calls_);
    }
    // Run outside the lock, so a call may Post again; that lands in the fresh calls_ and activates
    // once more.
    for (auto& call : calls) call();
}
