#pragma once

// Reading and changing keys of the settings file (mpp.ini) for the web
// callbacks: each write compares with the stored value first and writes
// only a change.

#include <cstddef>

long setting_get(const char* section, const char* key, long def);
// False (out left empty) when the stored text does not fit out whole.
bool setting_get_text(const char* section, const char* key, const char* def, char* out, size_t size);
// True when the value differs from the stored one (read with compare_def)
// and was written.
bool setting_put_changed(const char* section, const char* key, long value, long compare_def);
bool setting_put_text_changed(const char* section, const char* key, const char* value, const char* compare_def);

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
