/*
 * Formats library log messages and passes each to LogFormatSites under a key naming its message.
 * Trailing line ends are stripped, the text is escaped with log_text, and the prefix goes in
 * front. library_log_vformat renders a printf format into a fixed buffer and keys the line by its
 * format pointer.
 */
#include "library_log.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "config/config_file.h"

void library_log_line(LogFormatSites& sites, uintptr_t key, Logger::LogLevel level, const char* func,
                      const char* prefix, std::string_view text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    std::string line = prefix ? prefix : "";
    line += log_text(text);
    sites.write(key, level, func, line);
}

void library_log_vformat(LogFormatSites& sites, Logger::LogLevel level, const char* func, const char* prefix,
                         const char* format, va_list args)
{
    if (!format) return;
    char text[kLibraryLineMax];
    const int n = vsnprintf(text, sizeof text, format, args);
    if (n < 0) return;
    library_log_line(sites, LogFormatSites::format_key(format), level, func, prefix,
                     std::string_view(text, std::min<size_t>(static_cast<size_t>(n), sizeof text - 1)));
}
