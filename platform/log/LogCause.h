#pragma once

// What the lines written on a thread count against while it works for one
// peer: that peer's share of the log (a sender's, a listening server's).
// The code it calls further in (the decoder, the display, the on-screen
// display) writes with the plain macros, which know nothing of the peer;
// while a cause is set on the thread, their lines count against it as the
// caller's own lines do, instead of against their call site (LogSite.h).
class LogShare {
public:
    // Whether one more line at `level` may be written; a refused one is
    // counted by the share, which tells the count itself.
    virtual bool take_line(int level) = 0;

protected:
    ~LogShare() = default;
};

namespace log_cause {
// The calling thread's cause; null while it works for no one.
inline thread_local LogShare* t_current = nullptr;
} // namespace log_cause

// Sets the calling thread's cause for a scope (null: none), and puts the
// one before back at its end. The share must outlive the scope.
class LogCauseScope {
public:
    explicit LogCauseScope(LogShare* share) : before_(log_cause::t_current) { log_cause::t_current = share; }
    ~LogCauseScope() { log_cause::t_current = before_; }
    LogCauseScope(const LogCauseScope&) = delete;
    LogCauseScope& operator=(const LogCauseScope&) = delete;

    static LogShare* current() { return log_cause::t_current; }

private:
    LogShare* before_;
};
