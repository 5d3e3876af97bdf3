#include "evpp/loop_core.h"

#include <event2/event.h>
#include <event2/thread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdlib>
#include <future>

#include "evpp/event_watcher.h"
#include "log/Logging.h"

namespace evpp::detail {

namespace {

// libevent's own locks, so that a stray event call from another thread is
// safe; set once before the first base is made.
void use_threads_once()
{
    static std::once_flag once;
    std::call_once(once, [] { evthread_use_pthreads(); });
}

} // namespace

std::shared_ptr<LoopCore> LoopCore::Create()
{
    use_threads_once();
    std::shared_ptr<LoopCore> core(new LoopCore());
    // Precise timers: the coarse clock would make repeating timers jitter
    // by several milliseconds.
    struct event_config* config = event_config_new();
    if (config) {
        event_config_set_flag(config, EVENT_BASE_FLAG_PRECISE_TIMER);
        core->base_ = event_base_new_with_config(config);
        event_config_free(config);
    }
    if (!core->base_) {
        LOG_ERROR << "event_base_new failed";
        return nullptr;
    }
    core->wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (core->wake_fd_ < 0) {
        LOG_ERROR << "eventfd failed";
        return nullptr;
    }
    LoopCore* raw = core.get();
    core->wake_watcher_ =
        std::make_unique<EventWatcher>(core->base_, core->wake_fd_, EV_READ | EV_PERSIST, [raw](short) { raw->OnWake(); });
    if (!core->wake_watcher_->Watch()) {
        LOG_ERROR << "cannot watch the wake-up descriptor";
        return nullptr;
    }
    return core;
}

LoopCore::~LoopCore()
{
    Close();
    wake_watcher_.reset();
    if (wake_fd_ >= 0) ::close(wake_fd_);
    if (base_) event_base_free(base_);
}

void LoopCore::Run()
{
    thread_id_.store(std::this_thread::get_id());
    state_.store(kRunning);
    if (!stop_.load() && event_base_dispatch(base_) < 0) LOG_ERROR << "event_base_dispatch failed";
    // Work posted before the stop still runs; from here on posts are refused.
    for (;;) {
        std::vector<Functor> batch;
        {
            std::lock_guard<std::mutex> guard(mu_);
            if (pending_.empty()) {
                closed_ = true;
                break;
            }
            batch.swap(pending_);
        }
        for (Functor& f : batch) f();
    }
    state_.store(kFinished);
}

void LoopCore::Stop()
{
    stop_.store(true);
    uint64_t one = 1;
    ssize_t n = ::write(wake_fd_, &one, sizeof one);
    (void)n; // a full counter already means a pending wake-up
}

bool LoopCore::Post(Functor f)
{
    bool wake;
    {
        std::lock_guard<std::mutex> guard(mu_);
        if (closed_) return false;
        // The loop reads the descriptor before it takes the queue, so only
        // the post that finds the queue empty needs to wake it.
        wake = pending_.empty();
        pending_.push_back(std::move(f));
    }
    if (wake) {
        uint64_t one = 1;
        ssize_t n = ::write(wake_fd_, &one, sizeof one);
        (void)n;
    }
    return true;
}

bool LoopCore::RunOrPost(Functor f)
{
    if (InLoopThread()) {
        f();
        return true;
    }
    return Post(std::move(f));
}

void LoopCore::RunAndWait(const Functor& f)
{
    if (InLoopThread() || finished()) {
        f();
        return;
    }
    // The job tells the waiter whether it ran; a job dropped unrun (the loop
    // was closed before it came to it) tells it so from its destructor.
    struct Job {
        std::promise<bool> ran;
        bool told = false;
        void Tell(bool value)
        {
            told = true;
            ran.set_value(value);
        }
        ~Job()
        {
            if (!told) ran.set_value(false);
        }
    };
    auto job = std::make_shared<Job>();
    std::future<bool> outcome = job->ran.get_future();
    // A loop that is made but not yet running will run it: wait for it, so
    // that the job keeps its place after the work already queued.
    if (Post([&f, job] {
            f();
            job->Tell(true);
        })) {
        if (outcome.get()) return;
    } else {
        job.reset();
    }
    f(); // the loop has finished or was closed: nothing else runs it now
}

void AbortOffLoopThread(const char* what)
{
    LOG_ERROR << what << " called off its loop thread";
    std::abort();
}

void RunOnLoopAndWait(const std::shared_ptr<LoopCore>& core, const LoopCore::Functor& f)
{
    if (core) {
        core->RunAndWait(f);
    } else {
        f();
    }
}

void LoopCore::Keep(const void* key, std::shared_ptr<void> object)
{
    std::lock_guard<std::mutex> guard(mu_);
    if (!closed_) kept_[key] = std::move(object);
}

void LoopCore::Release(const void* key)
{
    std::shared_ptr<void> object;
    {
        std::lock_guard<std::mutex> guard(mu_);
        auto it = kept_.find(key);
        if (it == kept_.end()) return;
        object = std::move(it->second);
        kept_.erase(it);
    }
    // object is freed here, outside the lock
}

void LoopCore::Close()
{
    std::vector<Functor> dropped;
    std::unordered_map<const void*, std::shared_ptr<void>> kept;
    {
        std::lock_guard<std::mutex> guard(mu_);
        closed_ = true;
        dropped.swap(pending_);
        kept.swap(kept_);
    }
}

void LoopCore::OnWake()
{
    uint64_t count;
    ssize_t n = ::read(wake_fd_, &count, sizeof count);
    (void)n;
    RunPending();
    if (stop_.load()) event_base_loopbreak(base_);
}

void LoopCore::RunPending()
{
    std::vector<Functor> batch;
    {
        std::lock_guard<std::mutex> guard(mu_);
        batch.swap(pending_);
    }
    for (Functor& f : batch) f();
}

} // namespace evpp::detail

