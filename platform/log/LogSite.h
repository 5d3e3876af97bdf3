#pragma once

#include <atomic>
#include <cstdint>

// One place in the code that writes log lines (one expansion of LOG_DEBUG,
// LOG_ERROR and the others), and the backstop that keeps any one line from
// filling the log, whatever makes it repeat: a peer's connections, the
// files of a disk, a fault that comes back. A site writes its first
// kBurstLines freely (start-up, a change of screen mode or a meeting of
// nine senders never use them up), then one line a second, and the lines
// come back at that pace while it is quiet. What it holds back meanwhile is
// counted, and told in one line naming the site once a whole second has
// passed without a line held back: by the next line any site writes after
// that, or by tell_held, which the program calls on a slow tick and at its
// end.
//
// Used from every thread: a line is admitted with an atomic or two and no
// lock; the first line held back after a quiet spell takes a lock, once.
class LogSite {
public:
    static constexpr int kBurstLines = 40;
    static constexpr int64_t kNanosPerLine = 1000 * 1000 * 1000;
    static constexpr int64_t kQuietNanos = 1000 * 1000 * 1000;

    constexpr LogSite(const char* file, int line, int level) : file_(file), line_(line), level_(level) {}
    LogSite(const LogSite&) = delete;
    LogSite& operator=(const LogSite&) = delete;

    // Whether one more line may be written now; `func` names the function
    // the site is in, for the line that tells a count.
    bool admit(const char* func) { return admit(func, now_nanos()); }
    // The same at `now` (steady clock, in nanoseconds).
    bool admit(const char* func, int64_t now);

    // Tells the count of each site that has been quiet a whole second at
    // `now`, or of every site that holds lines back with `all`.
    static void tell_held(bool all = false) { tell_held(all, now_nanos()); }
    static void tell_held(bool all, int64_t now);

    static int64_t now_nanos();
    int level() const { return level_; }

private:
    void hold(const char* func, int64_t now);
    void tell(uint64_t lines);
    static void tell_quiet_ones(int64_t now);

    const char* file_;
    int line_;
    int level_;
    std::atomic<int64_t> due_{0};        // when the line after the burst's last is due
    std::atomic<uint64_t> held_{0};      // lines held back and not yet told
    std::atomic<int64_t> last_held_{0};  // when the last of them was
    std::atomic<const char*> func_{nullptr};
    std::atomic<bool> listed_{false};    // among the sites that hold lines back
    LogSite* next_listed_ = nullptr;     // under the list's lock
};
