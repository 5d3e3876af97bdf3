#pragma once

// The comparison for posted calls: a loop thread on bare libevent that runs
// functions other threads hand it, the way libevent offers (a locked queue
// and event_active on a user event of a thread-safe base).

#include <functional>
#include <mutex>
#include <thread>
#include <vector>

struct event;
struct event_base;

class LibeventPostLoop {
public:
    LibeventPostLoop();
    ~LibeventPostLoop();
    LibeventPostLoop(const LibeventPostLoop&) = delete;
    LibeventPostLoop& operator=(const LibeventPostLoop&) = delete;

    // Runs `call` on the loop thread soon; callable from any thread.
    void Post(std::function<void()> call);

private:
    static void OnPosted(int, short, void* arg);

    struct event_base* base_ = nullptr;
    struct event* posted_ = nullptr;
    std::mutex lock_;
    std::vector<std::function<void()>> calls_;
    std::thread thread_;
};
