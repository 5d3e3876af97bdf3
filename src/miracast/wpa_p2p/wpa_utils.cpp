/*
 * Helpers for the supplicant-facing code: level-filtered debug printing into the process log,
 * level names, wall-clock and monotonic time, sleep and memory wrappers, a bounded copy, a list of
 * unique texts, and building a command line in a fixed buffer. The list helpers, write_cmd and
 * dup_binstr work only on data the caller owns. The three debug globals are the only shared state.
 */
#include "miracast/wpa_p2p/wpa_utils.h"

#include <strings.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/config_file.h"
#include "log/Logging.h"

int wpa_debug_level = MSG_INFO;
int wpa_debug_timestamp = 0;
int wpa_debug_show_keys = 0;

namespace {

// Indexed directly by level, so the order must match MSG_EXCESSIVE (0) through MSG_ERROR (5).
const char* const kLevelNames[] = {"EXCESSIVE", "MSGDUMP", "DEBUG", "INFO", "WARNING", "ERROR"};

} // namespace


void wpa_printf(int level, const char* fmt, ...)
{
    // With the default level 3, for example, a MSG_DEBUG (2) line is dropped.
    if (level < wpa_debug_level) return;
    // One write per line, so lines of other threads do not cut into it.
    char line[2048];
    va_list args;
    va_start(args, fmt);
    // Text longer than 2047 characters is cut.
    vsnprintf(line, sizeof(line), fmt, args);
    va_end(args);
    if (!wpa_debug_timestamp) {
        LOG_INFO << log_text(line);
        return;
    }
    struct os_time tv;
    os_get_time(&tv);
    LOG_INFO.format("%ld.%06u: %s", tv.sec, static_cast<unsigned int>(tv.usec), log_text(line).c_str());
}

const char* debug_level_str(int level)
{
    // The range check keeps the index inside the six names.
    if (level < MSG_EXCESSIVE || level > MSG_ERROR) return "?";
    return kLevelNames[level];
}

int str_to_debug_level(const char* s)
{
    if (!s) return -1;
    for (int level = MSG_EXCESSIVE; level <= MSG_ERROR; ++level)
        if (strcasecmp(s, kLevelNames[level]) == 0) return level;
    return -1;
}

int os_get_time(struct os_time* t)
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    t->sec = tv.tv_sec;
    t->usec = tv.tv_usec;
    return 0;
}

int os_get_reltime(struct os_reltime* t)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    t->sec = ts.tv_sec;
    // Nanoseconds become microseconds with truncation: 1,500,999 ns gives 1500 us.
    t->usec = ts.tv_nsec / 1000;
    return 0;
}

void os_sleep(long secs, long usecs)
{
    if (secs > 0) sleep(static_cast<unsigned int>(secs));
    if (usecs > 0) usleep(static_cast<useconds_t>(usecs));
}

void* os_zalloc(size_t size) { return calloc(1, size); }

void os_free(void* ptr) { free(ptr); }

// "abcdef" with size 4 writes "abc" and returns 6, so a result of size or more tells the caller
// the copy was cut. With size 0 nothing is written.
size_t os_strlcpy(char* dest, const char* src, size_t size)
{
    size_t length = strlen(src);
    if (size > 0) {
        size_t copied = std::min(length, size - 1);
        memcpy(dest, src, copied);
        dest[copied] = '\0';
    }
    return length;
}

int os_program_init() { return 0; }

void os_program_deinit() {}

int cli_txt_list_add(cli_txt_list* list, const char* txt)
{
    // A linear search keeps each text at most once, so adding a duplicate still returns 0.
    if (cli_txt_list_get(list, txt)) return 0;
    list->emplace_back(txt);
    return 0;
}

int cli_txt_list_add_word(cli_txt_list* list, const char* txt, char separator)
{
    const char* end = strchr(txt, separator);
    // "wlan0 extra" with ' ' adds "wlan0".
    char* word = dup_binstr(txt, end ? static_cast<size_t>(end - txt) : strlen(txt));
    if (!word) return -1;
    int result = cli_txt_list_add(list, word);
    os_free(word);
    return result;
}

const std::string* cli_txt_list_get(const cli_txt_list* list, const char* txt)
{
    for (const std::string& entry : *list)
        if (entry == txt) return &entry;
    return nullptr;
}

void cli_txt_list_del(cli_txt_list* list, const char* txt)
{
    // Drops every entry equal to txt.
    list->remove_if([txt](const std::string& entry) { return entry == txt; });
}

void cli_txt_list_flush(cli_txt_list* list) { list->clear(); }

int write_cmd(char* buf, size_t len, const char* cmd, int argc, const char* const argv[])
{
    if (len == 0) return -1;
    size_t used = 0;
    auto append = [&](const char* text, bool blank) {
        int written = snprintf(buf + used, len - used, blank ? " %s" : "%s", text);
        // A count equal to the room left means the terminator did not fit. With len 8 and "SET"
        // using 3, " abcd" needs all 5 bytes left and fails.
        if (written < 0 || static_cast<size_t>(written) >= len - used) return false;
        used += static_cast<size_t>(written);
        return true;
    };
    bool fits = append(cmd, false);
    for (int i = 0; fits && i < argc; ++i) fits = append(argv[i], true);
    if (!fits) {
        LOG_ERROR << "Too long command";
        return -1;
    }
    return 0;
}

char* dup_binstr(const void* src, size_t len)
{
    // Allocated with malloc, so os_free's free releases it. Exactly len bytes are copied, zero
    // bytes included.
    char* copy = static_cast<char*>(malloc(len + 1));
    if (!copy) return nullptr;
    memcpy(copy, src, len);
    copy[len] = '\0';
    return copy;
}
