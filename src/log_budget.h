#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

#include "log/Logging.h"

// One peer's share of the box's log. A peer that sends well-formed messages
// as fast as it can would otherwise have a line written for every few bytes
// it sends, and the writing would slow the loop for everyone on it. The
// lines about one peer go through at a few a second after a first burst
// (a session's set-up fits in that burst); the rest are counted, and the
// count is written in one line once a whole second has gone by without a
// line held back, or when the peer is gone.
//
// A budget may draw on a shared one as well (a listening server's, for all
// of its connections): then each line takes from both, so that many peers,
// or one that keeps coming back with a fresh budget, get no more lines
// together than the shared budget gives. What the shared budget refuses is
// counted and told by it.
//
// Used from one thread: the loop of the peer's connection. Set as that
// thread's cause (LogCause.h) while it works for the peer, the budget also
// takes the lines that the code it calls writes with the plain macros.
class LogBudget : public LogShare {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr int kBurstLines = 20;
    static constexpr int kLinesPerSecond = 5;

    // `who` names the peer in the line that tells the count; a peer whose
    // set-up takes more lines is given a larger first burst, and a budget
    // shared by many peers (a server's) more lines a second.
    explicit LogBudget(std::string who = {}, int burst_lines = kBurstLines,
                       int lines_per_second = kLinesPerSecond)
        : who_(std::move(who)), burst_(burst_lines), per_second_(lines_per_second), lines_(burst_lines)
    {
    }

    // Each line from now on also takes one from `shared` (null: none), which
    // must outlive this budget and be used on the same thread.
    void draw_on(LogBudget* shared) { shared_ = shared; }

    // Lines are taken at `now` until the next call: the owner calls it as
    // each read from its peer begins (and may on its periodic checks), so
    // that a flood of lines costs no clock reading each. Gives back what a
    // second's budget has come back since, and tells the count held back
    // once a whole second has passed without a line held back.
    void settle(Clock::time_point now = Clock::now());
    // Whether one more line at `level` may be written; one refused is
    // counted (`stands_for` lines when it would have told a count).
    bool take(Logger::LogLevel level, uint64_t stands_for = 1)
    {
        if (lines_ < 1) {
            hold(level, stands_for);
            return false;
        }
        if (shared_ && !shared_->take(level, stands_for)) return false;
        lines_ -= 1;
        return true;
    }
    bool take_line(int level) override { return take(static_cast<Logger::LogLevel>(level)); }
    // The peer is gone: tells the count now, if there is one.
    void end();

    const std::string& who() const { return who_; }
    // Lines held back and not yet told.
    uint64_t held() const { return held_; }

private:
    void hold(Logger::LogLevel level, uint64_t lines)
    {
        held_ += lines;
        if (level > held_level_) held_level_ = level;
        last_held_ = now_;
    }
    void tell();

    std::string who_;
    int burst_ = kBurstLines;
    int per_second_ = kLinesPerSecond;
    LogBudget* shared_ = nullptr;
    double lines_ = kBurstLines; // lines that may be written now
    Clock::time_point now_{};     // of the last settle
    Clock::time_point last_held_{};
    uint64_t held_ = 0;
    Logger::LogLevel held_level_ = Logger::TRACE; // the highest among those held
};

// A budget that several threads draw on (a server's worker threads, the
// listeners of device events): each line settles it at its own time, so the
// count held back is told with the first line after a quiet second.
class SharedLogBudget {
public:
    explicit SharedLogBudget(std::string who) : budget_(std::move(who)) {}

    bool take(Logger::LogLevel level)
    {
        std::lock_guard<std::mutex> guard(lock_);
        budget_.settle();
        return budget_.take(level);
    }

private:
    std::mutex lock_;
    LogBudget budget_;
};

// A log line at `level` that counts against `budget` (a LogBudget or a
// SharedLogBudget): written as LOG_DEBUG and the others would write it,
// while the budget lasts.
#define LOG_WITHIN(budget, level)                                                                              \
    for (bool box_log_on_ = (Logger::level >= Logger::ERROR || Logger::logLevel() <= Logger::level) &&         \
                            (budget).take(Logger::level);                                                      \
         box_log_on_; box_log_on_ = false)                                                                     \
    Logger(__FILE__, __LINE__, Logger::level, __func__).stream()
// The same with a budget that may be absent (a null LogBudget*): without
// one, the line is written as LOG_DEBUG and the others would write it.
#define LOG_WITHIN_ANY(budget_ptr, level)                                                                      \
    for (bool box_log_on_ = (Logger::level >= Logger::ERROR || Logger::logLevel() <= Logger::level) &&         \
                            ((budget_ptr) ? (budget_ptr)->take(Logger::level)                                  \
                                          : box_log_admit(BOX_LOG_SITE(level), __func__));                     \
         box_log_on_; box_log_on_ = false)                                                                     \
    Logger(__FILE__, __LINE__, Logger::level, __func__).stream()
