#pragma once

#include <cstdarg>
#include <cstdint>
#include <string_view>

#include "log/LogFormatSites.h"

// The lines the libraries hand to the log callbacks the box gives them,
// written through the logger: each after `prefix`, without the line end
// the library put at its end, its control bytes escaped (a library quotes
// what peers send: a sending box's name, a stream's bytes), from the place
// of its message among the library's (LogFormatSites.h).

// A finished line; `key` tells its message (LogFormatSites::format_key or
// text_key).
void library_log_line(LogFormatSites& sites, uintptr_t key, Logger::LogLevel level, const char* func,
                      const char* prefix, std::string_view text);
// A line in printf form, known by its format; at most kLibraryLineMax
// characters of it are made.
void library_log_vformat(LogFormatSites& sites, Logger::LogLevel level, const char* func, const char* prefix,
                         const char* format, va_list args) __attribute__((format(printf, 5, 0)));

inline constexpr size_t kLibraryLineMax = 1024;
