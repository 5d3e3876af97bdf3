#pragma once

// Reading and changing keys of the settings file (mpp.ini) for the web
// callbacks: each write compares with the stored value first and writes
// only a change.

#include <cstddef>
#include <cstdint>

#include "config/number_rules.h"

long setting_get(const char* section, const char* key, long def);
// False (out left empty) when the stored text does not fit out whole.
bool setting_get_text(const char* section, const char* key, const char* def, char* out, size_t size);
// The stored number under its rule (by default: what a record's int32
// field holds): one the rule does not allow reads as the default, never as
// a cut number.
int32_t setting_get_number(const char* section, const char* key, long def, const NumberRule& rule = kAnyInt32Rule);

// The stores of one save. The first that fails (a full or read-only
// folder) ends them: the save then answers -1 and asks for no restart, so
// that a change that was not stored is never reported as done, and nothing
// after it is written. Each store returns true when it was made; a failure
// is logged with the key and its file. Files are named as the box sees
// them ("/params/conf/mpp.ini").
class SettingsSave {
public:
    // An entry of an INI file; section "" for a flat file's top-level key.
    bool put(const char* file, const char* section, const char* key, const char* value);
    bool put_number(const char* file, const char* section, const char* key, long value);
    // A "key=value" line of a daemon's file, as the daemon reads it.
    bool put_line(const char* file, const char* key, const char* value);
    // A double-quoted value of a wpa_supplicant file.
    bool put_quoted(const char* file, const char* key, const char* value);
    // A key of mpp.ini, written only when the value differs from the stored
    // one (read with compare_def, under the rule); false when it is the same.
    bool put_changed(const char* section, const char* key, long value, long compare_def,
                     const NumberRule& rule = kAnyInt32Rule);
    bool put_text_changed(const char* section, const char* key, const char* value, const char* compare_def);

    bool failed() const { return failed_; }
    // -1 when a store failed, else 0.
    int32_t status() const { return failed_ ? -1 : 0; }

private:
    bool done(bool stored, const char* file, const char* key);

    bool failed_ = false;
};

// Asks the core to reboot in a second (IPC_MSG_REBOOT with 1000 ms), or
// another command with the same delay.
void request_command(int id, int delay_ms = 1000);

// True when a text of a record holds a control character: such a text never
// goes into a settings or configuration file.
bool any_control_char(const char* const* texts, size_t count);

// Copies the text with its terminator when it fits in size bytes; else
// leaves `to` empty and returns false. A value is never cut: a cut address
// or name would be shown, saved back and used as a different one.
bool copy_whole(char* to, size_t size, const char* from);
template <size_t N>
bool copy_whole(char (&to)[N], const char* from)
{
    return copy_whole(to, N, from);
}
