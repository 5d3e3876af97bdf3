#pragma once

// Small helpers of the supplicant-facing code, in the supplicant's own style:
// debug printing with levels, time and memory wrappers, lists of texts and
// command-line assembly. Any thread unless said otherwise.

#include <cstddef>
#include <list>
#include <string>

// Debug levels of wpa_printf.
enum {
    MSG_EXCESSIVE = 0,
    MSG_MSGDUMP = 1,
    MSG_DEBUG = 2,
    MSG_INFO = 3,
    MSG_WARNING = 4,
    MSG_ERROR = 5,
};

// Lines below this level are not printed (informational and up by default).
extern int wpa_debug_level;
// A time stamp in front of every printed line when set.
extern int wpa_debug_timestamp;
// Key material in hex dumps when set (nothing here dumps keys).
extern int wpa_debug_show_keys;

// Writes the formatted text as one log line when `level` reaches
// wpa_debug_level, after "seconds.microseconds: " of the wall clock when
// wpa_debug_timestamp is set.
void wpa_printf(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// "EXCESSIVE" ... "ERROR" for 0 to 5, "?" for any other level.
const char* debug_level_str(int level);
// The level of a name (any letter case), -1 for an unknown name.
int str_to_debug_level(const char* s);

struct os_time {
    long sec;
    long usec;
};
struct os_reltime {
    long sec;
    long usec;
};

// The wall clock. 0.
int os_get_time(struct os_time* t);
// A clock for intervals that a change of the wall clock does not move. 0.
int os_get_reltime(struct os_reltime* t);
// Sleeps `secs` seconds, then `usecs` microseconds.
void os_sleep(long secs, long usecs);
// Zero-filled memory of `size` bytes (free with os_free), null when none.
void* os_zalloc(size_t size);
void os_free(void* ptr);
// Copies at most size - 1 characters and terminates; the length of src.
size_t os_strlcpy(char* dest, const char* src, size_t size);
int os_program_init();
void os_program_deinit();

// A list of texts, each held once.
using cli_txt_list = std::list<std::string>;

// Adds a copy of `txt` unless it is there already. 0.
int cli_txt_list_add(cli_txt_list* list, const char* txt);
// Adds the part of `txt` before the first `separator` (all of it without one).
int cli_txt_list_add_word(cli_txt_list* list, const char* txt, char separator);
// The entry equal to `txt`, null when absent.
const std::string* cli_txt_list_get(const cli_txt_list* list, const char* txt);
void cli_txt_list_del(cli_txt_list* list, const char* txt);
void cli_txt_list_flush(cli_txt_list* list);

// Writes `cmd` and each argument after one blank into buf (len bytes with
// the terminator); "Too long command" and -1 when it does not fit.
int write_cmd(char* buf, size_t len, const char* cmd, int argc, const char* const argv[]);
// A terminated copy of `len` bytes of `src` (free with os_free), null when none.
char* dup_binstr(const void* src, size_t len);
