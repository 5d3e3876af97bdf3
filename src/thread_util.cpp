#include "thread_util.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "log/Logging.h"
#include "mirror_ctrl.h"

namespace {

struct ThreadStart {
    std::function<void()> body;
    std::atomic<int>* running;
};

void* run_body(void* arg)
{
    std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(arg));
    start->body();
    std::atomic<int>* running = start->running;
    start.reset();
    if (running) running->fetch_sub(1);
    return nullptr;
}

// Sleepers wait on this word with the kernel's futex, which wake_sleepers
// bumps. The box's periodic threads sleep many times a second even when
// nothing happens: one system call per sleep, no shared lock to take again
// on waking.
std::atomic<uint32_t> g_wake_generation{0};
static_assert(sizeof(g_wake_generation) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free);

timespec as_timespec(std::chrono::nanoseconds d)
{
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(d);
    return timespec{static_cast<time_t>(seconds.count()), static_cast<long>((d - seconds).count())};
}

// Waits while the word still holds `seen`, at most `wait`. False on time-out.
bool wait_for_wake(uint32_t seen, std::chrono::nanoseconds wait)
{
    const timespec relative = as_timespec(wait);
    return syscall(SYS_futex, reinterpret_cast<uint32_t*>(&g_wake_generation), FUTEX_WAIT_PRIVATE, seen,
                   &relative, nullptr, 0) == 0 ||
           errno != ETIMEDOUT;
}

} // namespace

int start_detached_thread(std::function<void()> body, std::atomic<int>* running)
{
    auto* start = new (std::nothrow) ThreadStart{std::move(body), running};
    if (!start) {
        LOG_ERROR << " thread create failed: no memory";
        return -1;
    }
    if (running) running->fetch_add(1);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    int err = pthread_create(&thread, &attr, run_body, start);
    pthread_attr_destroy(&attr);
    if (err != 0) {
        delete start;
        if (running) running->fetch_sub(1);
        LOG_ERROR << " thread create failed: " << strerror(err);
        return -1;
    }
    return 0;
}

bool sleep_unless_quit(const CMirrorCtrl& ctx, std::chrono::milliseconds duration)
{
    const auto deadline = std::chrono::steady_clock::now() + duration;
    std::chrono::nanoseconds left = duration;
    for (;;) {
        // Read before the flag: a wake after this makes the wait return at once.
        const uint32_t seen = g_wake_generation.load();
        if (ctx.quit_flag.load() != 0) return true;
        if (left <= std::chrono::nanoseconds::zero() || !wait_for_wake(seen, left)) return ctx.quit_flag.load() != 0;
        // Woken (or interrupted) before the time: the flag decides.
        left = deadline - std::chrono::steady_clock::now();
    }
}

void wake_sleepers()
{
    ++g_wake_generation;
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&g_wake_generation), FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr,
            nullptr, 0);
}

int64_t monotonic_seconds()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec);
}
