#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "log/Logging.h"

// The places of a library that logs through one callback of ours. The
// callback is one place in our code, yet each message the library writes
// is a place in its code: a message that repeats is held to its first
// burst and then a line a second (LogSite.h) while the library's other
// messages still get through. A message is known by its key: the address
// of its printf format, for a library that passes one (its formats are
// constant text), or else the shape of its text (text_key). Keys are
// hashed into kSlots places: formats a few bytes apart never share one,
// other keys may (about one pair in kSlots).
//
// Used from every thread, as LogSite is.
class LogFormatSites {
public:
    static constexpr int kSlots = 64;

    // `library` names the lines' file in their tag ("ffmpeg:12 av_log").
    explicit LogFormatSites(const char* library);
    LogFormatSites(const LogFormatSites&) = delete;
    LogFormatSites& operator=(const LogFormatSites&) = delete;

    // Writes `text` as one line at `level` from the place of `key`, while
    // g_logLevel lets the level through (error lines always) and within
    // the place's pace, or the calling thread's cause (LogCause.h). `func`
    // names the library's callback. The text is written as it is: outside
    // text must come with its control bytes escaped.
    void write(uintptr_t key, Logger::LogLevel level, const char* func, std::string_view text);

    // The key of a message by its printf format.
    static uintptr_t format_key(const char* format) { return reinterpret_cast<uintptr_t>(format); }
    // The key of a message whose format is not known: its text less its
    // digits, so that "fd 12" and "fd 13" are one message.
    static uintptr_t text_key(std::string_view text);

private:
    static constexpr int kLevels = Logger::ERROR - Logger::DEBUG + 1;

    const char* library_;
    std::optional<LogSite> sites_[kLevels][kSlots];
};
