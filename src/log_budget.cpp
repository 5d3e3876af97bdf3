#include "log_budget.h"

#include <algorithm>

namespace {

constexpr auto kQuietToTell = std::chrono::seconds(1);

} // namespace

void LogBudget::settle(Clock::time_point now)
{
    if (held_ != 0 && now - last_held_ >= kQuietToTell) tell();
    const double seconds = std::chrono::duration<double>(now - now_).count();
    if (seconds > 0) lines_ = std::min<double>(burst_, lines_ + seconds * kLinesPerSecond);
    now_ = now;
}

void LogBudget::end()
{
    if (held_ != 0) tell();
}

void LogBudget::tell()
{
    Logger(__FILE__, __LINE__, held_level_, __func__).stream() << who_ << " " << held_ << " lines not logged";
    held_ = 0;
    held_level_ = Logger::TRACE;
}
