#pragma once

// Waits for a condition the code under test brings about on its own time:
// polls it every 2 ms until it holds or the timeout passes. The default
// timeout only bounds a wait that should succeed, so it is generous: a busy
// machine can hold a sanitized program back for many seconds.

#include <chrono>
#include <functional>
#include <thread>

inline bool wait_until(const std::function<bool()>& condition,
                       std::chrono::milliseconds timeout = std::chrono::seconds(30))
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}
