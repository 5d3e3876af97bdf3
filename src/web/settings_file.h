#pragma once

// Reading and changing the box's settings for the web callbacks: each save
// compares with the stored value first, read as the box runs it
// (config/box_settings.h), and stores only a change.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "config/box_settings.h"

class ConfigTransaction;

// False (out left empty) when the stored text does not fit out whole.
bool setting_get_text(const char* section, const char* key, const char* def, char* out, size_t size);

// The web saves read, compare and write the same files: one at a time, so
// that what a save read and checked still holds when it is stored.
std::mutex& settings_saves();

// The stores of one save, stored all or nothing when it finishes: every
// file it changes is written aside first and put in place only once all
// are, so that a save answered -1 leaves every file as it was. What the save
// does with what it stored (a redraw, a volume, a restart, a log line of the
// new value) is handed to then() and runs only once all is stored.
//
// A save made while another is open on the same thread joins it: its
// stores and its actions wait for the outer save, which stores both parts
// or neither (a net_settings save carries the access point's save and the
// network's). Files are named as the box sees them ("/params/conf/mpp.ini").
class SettingsSave {
public:
    SettingsSave();
    ~SettingsSave(); // unfinished: nothing stored, nothing run
    SettingsSave(const SettingsSave&) = delete;
    SettingsSave& operator=(const SettingsSave&) = delete;

    // An entry of an INI file; section "" for a flat file's top-level key.
    void put(const char* file, const char* section, const char* key, const char* value);
    void put_number(const char* file, const char* section, const char* key, long value);
    // A "key=value" line of a daemon's file, as the daemon reads it.
    void put_line(const char* file, const char* key, const char* value);
    // A double-quoted value of a wpa_supplicant file.
    void put_quoted(const char* file, const char* key, const char* value);
    // A setting of mpp.ini, stored (a flag as 0 or 1) only when it differs
    // from the stored one as the box runs it; true when it does.
    bool put_changed(const FlagSetting& setting, int32_t value);
    bool put_changed(const NumberSetting& setting, int32_t value);
    bool put_text_changed(const char* section, const char* key, const char* value, const char* compare_def);

    // Runs once everything is stored; `undo`, when nothing could be.
    void then(std::function<void()> action);
    void undo(std::function<void()> action);

    // Stores the save (an outer one: with every save that joined it) and
    // runs its actions: 0, or -1 when nothing could be stored. A joined
    // save answers 0: the outer one stores it.
    int32_t finish();

private:
    SettingsSave* const outer_;
    std::unique_ptr<ConfigTransaction> changes_;
    std::vector<std::function<void()>> then_, undo_;
    bool finished_ = false;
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
