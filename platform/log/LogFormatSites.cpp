/*
 * Logs a library's messages through a grid of rate-limited sites, one per level and slot. A
 * message's key picks the slot; the site's pace then decides whether the line is written.
 */
#include "log/LogFormatSites.h"

#include <algorithm>

LogFormatSites::LogFormatSites(const char* library) : library_(library)
{
    for (int level = 0; level < kLevels; ++level) {
        // Each site is tagged with the library as its file and the slot as its line number, so a
        // held-back count names the slot.
        for (int slot = 0; slot < kSlots; ++slot) sites_[level][slot].emplace(library, slot, Logger::DEBUG + level);
    }
}

void LogFormatSites::write(uintptr_t key, Logger::LogLevel level, const char* func, std::string_view text)
{
    // TRACE is raised to DEBUG and FATAL lowered to ERROR, keeping the index within the grid.
    level = std::clamp(level, Logger::DEBUG, Logger::ERROR);
    if (level < Logger::ERROR && Logger::logLevel() > level) return;
    // Mixed so that formats a few bytes apart fall in different slots.
    const uint64_t mixed = static_cast<uint64_t>(key) * 0x9E3779B97F4A7C15ull;
    // The top 6 bits of the product give 0..63, so with 64 slots the modulo changes nothing.
    const int slot = static_cast<int>(mixed >> 58) % kSlots;
    LogSite& site = *sites_[level - Logger::DEBUG][slot];
    if (!box_log_admit(site, func)) return;
    Logger(library_, slot, level, func).stream() << text;
}

uintptr_t LogFormatSites::text_key(std::string_view text)
{
    // FNV-1a over the bytes that are not digits.
    uint64_t hash = 14695981039346656037ull;
    for (char c : text) {
        // Skipping digits makes "fd 12" and "fd 13" hash alike.
        if (c >= '0' && c <= '9') continue;
        hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    }
    return static_cast<uintptr_t>(hash);
}
