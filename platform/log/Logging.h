#pragma once

#include <atomic>

#include "log/LogCause.h"
#include "log/LogSite.h"
#include "log/LogStream.h"
#include "log/TimeZone.h"
#include "log/Timestamp.h"

// The global log level. A line is written when its level is at least this
// value; error lines (level 4) are always written. Start-up sets 1.
extern std::atomic<int> g_logLevel;

class Logger {
public:
    // 1 detail (the box's informational lines), 2 information, 3 warning, 4 error.
    enum LogLevel { TRACE = 0, DEBUG = 1, INFO = 2, WARN = 3, ERROR = 4, FATAL = 5 };

    Logger(const char* file, int line, LogLevel level, const char* func);
    ~Logger();
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    LogStream& stream() { return stream_; }

    static void setLogLevel(int level) { g_logLevel.store(level); }
    static int logLevel() { return g_logLevel.load(std::memory_order_relaxed); }
    static void setTimeZone(const TimeZone& tz);
    // Where finished lines go; the default writes them to standard output.
    using OutputFunc = void (*)(const char* text, size_t len);
    static void setOutput(OutputFunc out);

private:
    LogStream stream_;
    const char* file_;
    int line_;
    LogLevel level_;
    const char* func_;
};

// Whether a line of `site` may be written: against the calling thread's
// cause when it has one (LogCause.h), else at the site's own pace.
inline bool box_log_admit(LogSite& site, const char* func)
{
    if (LogShare* cause = LogCauseScope::current()) return cause->take_line(site.level());
    return site.admit(func);
}

// The call site of the macro expanded here: each expansion has its own.
#define BOX_LOG_SITE(level)                                                                                \
    ([]() -> LogSite& {                                                                                    \
        static constinit LogSite box_log_site_(__FILE__, __LINE__, Logger::level);                         \
        return box_log_site_;                                                                              \
    }())

// A line at `level`, written while g_logLevel is at most `level` (error
// lines always), within its call site's pace. Written as a one-pass loop
// so that the macro is one statement that no caller's "else" can bind to.
#define BOX_LOG_AT(level)                                                                                  \
    for (bool box_log_on_ = (Logger::level >= Logger::ERROR || Logger::logLevel() <= Logger::level) &&     \
                            box_log_admit(BOX_LOG_SITE(level), __func__);                                  \
         box_log_on_; box_log_on_ = false)                                                                 \
    Logger(__FILE__, __LINE__, Logger::level, __func__).stream()
#define LOG_DEBUG BOX_LOG_AT(DEBUG)
#define LOG_INFO BOX_LOG_AT(INFO)
#define LOG_WARN BOX_LOG_AT(WARN)
#define LOG_ERROR BOX_LOG_AT(ERROR)
