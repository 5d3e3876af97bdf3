#include "thread_util.h"

#include <pthread.h>
#include <time.h>

#include <condition_variable>
#include <cstring>
#include <memory>
#include <new>
#include <mutex>

#include "log/Logging.h"
#include "mirror_ctrl.h"

namespace {

void* run_body(void* arg)
{
    std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
    (*body)();
    return nullptr;
}

std::mutex g_sleep_lock;
std::condition_variable g_sleep_wake;

} // namespace

int start_detached_thread(std::function<void()> body)
{
    auto* task = new (std::nothrow) std::function<void()>(std::move(body));
    if (!task) {
        LOG_ERROR << " thread create failed: no memory";
        return -1;
    }
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    int err = pthread_create(&thread, &attr, run_body, task);
    pthread_attr_destroy(&attr);
    if (err != 0) {
        delete task;
        LOG_ERROR << " thread create failed: " << strerror(err);
        return -1;
    }
    return 0;
}

bool sleep_unless_quit(const CMirrorCtrl& ctx, std::chrono::milliseconds duration)
{
    std::unique_lock<std::mutex> guard(g_sleep_lock);
    return g_sleep_wake.wait_for(guard, duration, [&] { return ctx.quit_flag.load() != 0; });
}

void wake_sleepers()
{
    std::lock_guard<std::mutex> guard(g_sleep_lock);
    g_sleep_wake.notify_all();
}

int64_t monotonic_seconds()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec);
}
