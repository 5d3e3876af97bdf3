#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

struct event_base;

// Debug and sanitizer builds check that the members meant for a loop's own
// thread run there.
#if !defined(NDEBUG) || defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define EVPP_CHECKS_THREADS 1
#endif

namespace evpp::detail {

class EventWatcher;

// The part of an event loop that everything registered on it shares: the
// libevent base, the queue of posted work and the wake-up descriptor. It
// lives as long as its longest user, so a server or connection that outlives
// its EventLoop object can still free its events safely.
class LoopCore {
public:
    using Functor = std::function<void()>;

    // Null (logged) when the base or the wake-up descriptor cannot be made.
    static std::shared_ptr<LoopCore> Create();
    ~LoopCore();
    LoopCore(const LoopCore&) = delete;
    LoopCore& operator=(const LoopCore&) = delete;

    struct event_base* base() const { return base_; }

    // Runs the loop on the calling thread until Stop. On the way out it runs
    // the work posted so far; later posts are refused.
    void Run();
    // Any thread; only an atomic store and an eventfd write, so a signal
    // handler may call it. A Stop before Run makes Run return at once.
    void Stop();

    // Queues f to run on the loop thread, in posting order. False, with f
    // dropped, once the loop has finished or been closed.
    bool Post(Functor f);
    // Runs f now when called on the loop thread, else posts it.
    bool RunOrPost(Functor f);
    // Runs f on the loop thread and waits for it, also when the loop is
    // made but not yet running; runs it here when this is the loop thread
    // (before Run, the thread that made the loop) or the loop has finished.
    void RunAndWait(const Functor& f);

    bool InLoopThread() const { return thread_id_.load() == std::this_thread::get_id(); }
    bool running() const { return state_.load() == kRunning; }
    bool finished() const { return state_.load() == kFinished; }

    // Keeps an object (a timer) alive until Release or Close.
    void Keep(const void* key, std::shared_ptr<void> object);
    void Release(const void* key);
    // The owning EventLoop is going away: refuse posts, drop the queued work
    // and the kept objects.
    void Close();

private:
    LoopCore() = default;
    void OnWake();
    void RunPending();

    enum State { kCreated, kRunning, kFinished };

    struct event_base* base_ = nullptr;
    int wake_fd_ = -1;
    std::unique_ptr<EventWatcher> wake_watcher_;

    std::mutex mu_;
    std::vector<Functor> pending_;
    std::unordered_map<const void*, std::shared_ptr<void>> kept_;
    bool closed_ = false;

    std::atomic<bool> stop_{false};
    std::atomic<int> state_{kCreated};
    std::atomic<std::thread::id> thread_id_{std::this_thread::get_id()};
};

// Logs that `what` ran off its loop's thread, and aborts.
[[noreturn]] void AbortOffLoopThread(const char* what);

// For members that run on the loop's thread only (before Run, the thread
// that made the loop). No core (the loop could not be made) passes.
inline void AssertInLoopThread(const LoopCore* core, const char* what)
{
#ifdef EVPP_CHECKS_THREADS
    if (core && !core->InLoopThread()) AbortOffLoopThread(what);
#endif
}

// The same for teardown paths, which may also run anywhere once the loop
// has finished.
inline void AssertInLoopThreadOrFinished(const LoopCore* core, const char* what)
{
#ifdef EVPP_CHECKS_THREADS
    if (core && !core->InLoopThread() && !core->finished()) AbortOffLoopThread(what);
#endif
}

#define EVPP_ASSERT_IN_LOOP_THREAD(core) ::evpp::detail::AssertInLoopThread(core, __PRETTY_FUNCTION__)
#define EVPP_ASSERT_IN_LOOP_THREAD_OR_FINISHED(core) \
    ::evpp::detail::AssertInLoopThreadOrFinished(core, __PRETTY_FUNCTION__)

// RunAndWait on the core's loop; runs f here when there is no core (its
// loop could not be made).
void RunOnLoopAndWait(const std::shared_ptr<LoopCore>& core, const LoopCore::Functor& f);

} // namespace evpp::detail
