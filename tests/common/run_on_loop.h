#pragma once

// Runs a call on an event loop's thread from a test and waits for its result.

#include <future>

#include "evpp/event_loop.h"

template <typename F>
auto run_on_loop(evpp::EventLoop* loop, F f) -> decltype(f())
{
    std::packaged_task<decltype(f())()> task(f);
    auto result = task.get_future();
    loop->RunInLoop([&task] { task(); });
    return result.get();
}
