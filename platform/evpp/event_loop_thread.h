#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "evpp/event_loop.h"

namespace evpp {

// A thread that makes an event loop and runs it until stopped.
class EventLoopThread {
public:
    EventLoopThread();
    // Stops the loop and waits for the thread. Destroyed from its own loop,
    // it leaves the thread to finish the loop (work posted so far still
    // runs) and free it.
    ~EventLoopThread();
    EventLoopThread(const EventLoopThread&) = delete;
    EventLoopThread& operator=(const EventLoopThread&) = delete;

    // The thread's name for the log and the kernel; set before Start.
    void set_name(const std::string& name) { name_ = name; }
    const std::string& name() const { return name_; }

    // Starts the thread; with wait_thread_started, returns once loop() is
    // usable. False when it was started before.
    bool Start(bool wait_thread_started = true);
    // Stops the loop (work posted so far still runs); with wait_thread_exit,
    // waits for the thread unless called on it.
    void Stop(bool wait_thread_exit = false);
    void Join();

    // The loop; null until the thread has made it.
    EventLoop* loop() const;
    bool IsRunning() const;
    bool IsStopped() const;

private:
    // What the thread and this object share: the thread keeps it, and with
    // it the loop, until the loop has returned.
    struct Shared {
        std::mutex mu;
        std::condition_variable made;
        std::unique_ptr<EventLoop> loop;
        bool stop_requested = false;
    };
    static void Body(const std::shared_ptr<Shared>& shared, const std::string& name);

    std::string name_;
    std::thread thread_;
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
    bool started_ = false;
};

} // namespace evpp
