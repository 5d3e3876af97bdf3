#include "log_budget.h"

#include <algorithm>

namespace {

constexpr auto kQuietToTell = std::chrono::seconds(1);

} // namespace

void LogBudget::settle(Clock::time_point now)
{
    if (shared_) shared_->settle(now);
    if (held_ != 0 && now - last_held_ >= kQuietToTell) tell();
    const double seconds = std::chrono::duration<double>(now - now_).count();
    if (seconds > 0) lines_ = std::min<double>(burst_, lines_ + seconds * per_second_);
    now_ = now;
}

void LogBudget::end()
{
    if (held_ != 0) tell();
}

void LogBudget::tell()
{
    // The shared budget, when it has no line for this one, counts what it
    // stands for and tells it with its own.
    if (!shared_ || shared_->take(held_level_, held_))
        Logger(__FILE__, __LINE__, held_level_, __func__).stream() << who_ << " " << held_ << " lines not logged";
    held_ = 0;
    held_level_ = Logger::TRACE;
}
