#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <thread>

// One thread of the casting library: it waits on a descriptor (or on
// nothing) and wakes at least once a period, until stopped. Stopping wakes
// it at once and waits for it.
class PollThread {
public:
    PollThread() = default;
    ~PollThread() { stop(); }
    PollThread(const PollThread&) = delete;
    PollThread& operator=(const PollThread&) = delete;

    // `on_readable` runs whenever fd (when not negative) can be read, and
    // `on_tick` once a period; both on the thread. False when it could not
    // be started (or runs already).
    bool start(const std::string& name, int fd, std::chrono::milliseconds period, std::function<void()> on_readable,
               std::function<void()> on_tick);
    // Any thread but its own.
    void stop();

private:
    void run();

    int fd_ = -1;
    int wake_ = -1;
    std::chrono::milliseconds period_{1000};
    std::function<void()> on_readable_;
    std::function<void()> on_tick_;
    std::string name_;
    std::thread thread_;
};
