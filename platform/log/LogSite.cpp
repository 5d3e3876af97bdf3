#include "log/LogSite.h"

#include <algorithm>
#include <chrono>
#include <mutex>

#include "log/Logging.h"

namespace {

// How far ahead of now a site may have written: the burst, less the line
// being written.
constexpr int64_t kBurstNanos = (LogSite::kBurstLines - 1) * LogSite::kNanosPerLine;
// Lines written look for quiet sites to tell at most this often.
constexpr int64_t kLookEveryNanos = 200 * 1000 * 1000;

// The sites holding lines back, linked through their own member, so that
// listing one never allocates.
std::mutex g_list_lock;
LogSite* g_listed = nullptr;
std::atomic<int> g_listed_count{0};
std::atomic<int64_t> g_next_look{0};

} // namespace

int64_t LogSite::now_nanos()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool LogSite::admit(const char* func, int64_t now)
{
    int64_t due = due_.load(std::memory_order_relaxed);
    do {
        if (due - now > kBurstNanos) {
            hold(func, now);
            return false;
        }
    } while (!due_.compare_exchange_weak(due, std::max(due, now) + kNanosPerLine, std::memory_order_relaxed));
    if (g_listed_count.load(std::memory_order_relaxed) != 0) tell_quiet_ones(now);
    return true;
}

void LogSite::hold(const char* func, int64_t now)
{
    func_.store(func, std::memory_order_relaxed);
    last_held_.store(now, std::memory_order_relaxed);
    // Sequentially consistent with the teller's unlisting and taking of the
    // count: a line counted after the count was taken finds the site
    // unlisted, and lists it again.
    held_.fetch_add(1);
    if (listed_.load() || listed_.exchange(true)) return;
    std::lock_guard<std::mutex> guard(g_list_lock);
    next_listed_ = g_listed;
    g_listed = this;
    g_listed_count.fetch_add(1, std::memory_order_relaxed);
}

void LogSite::tell_quiet_ones(int64_t now)
{
    int64_t next = g_next_look.load(std::memory_order_relaxed);
    if (now < next || !g_next_look.compare_exchange_strong(next, now + kLookEveryNanos, std::memory_order_relaxed))
        return;
    tell_held(false, now);
}

void LogSite::tell_held(bool all, int64_t now)
{
    std::lock_guard<std::mutex> guard(g_list_lock);
    for (LogSite** link = &g_listed; *link != nullptr;) {
        LogSite* site = *link;
        if (!all && now - site->last_held_.load(std::memory_order_relaxed) < kQuietNanos) {
            link = &site->next_listed_;
            continue;
        }
        *link = site->next_listed_;
        site->next_listed_ = nullptr;
        g_listed_count.fetch_sub(1, std::memory_order_relaxed);
        site->listed_.store(false);
        if (const uint64_t lines = site->held_.exchange(0)) site->tell(lines);
    }
}

void LogSite::tell(uint64_t lines)
{
    Logger(file_, line_, static_cast<Logger::LogLevel>(level_), func_.load(std::memory_order_relaxed)).stream()
        << lines << " lines from here held back";
}
