/*
 * Reads mpp.ini settings and gathers the web callbacks' writes into one all-or-nothing save. The
 * first SettingsSave on a thread owns a ConfigTransaction journaled at kSettingsCommitJournal and
 * takes the thread-local slot; saves made while it is open forward every put, then and undo to it.
 * finish commits, then runs the queued then actions; an owner destroyed unfinished runs its undo
 * actions instead.
 */
#include "web/settings_file.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "boxroot/box_root.h"
#include "config/config_file.h"
#include "config/config_transaction.h"
#include "config/ini.h"
#include "log/Logging.h"
#include "main.h"

namespace {

std::string ini_file() { return box_path(kMppIni); }

// The save open on this thread, which a save made inside it joins.
thread_local SettingsSave* t_open_save = nullptr;

} // namespace

bool setting_get_text(const char* section, const char* key, const char* def, char* out, size_t size)
{
    char value[512] = {};
    ini_gets(section, key, def, value, sizeof(value), ini_file().c_str());
    return copy_whole(out, size, value);
}

std::mutex& settings_saves()
{
    static std::mutex lock;
    return lock;
}

// outer_ is read before the slot is set, so a nested save sees the open one; only the outermost
// save creates the transaction and takes the slot.
SettingsSave::SettingsSave() : outer_(t_open_save)
{
    if (outer_) return;
    changes_ = std::make_unique<ConfigTransaction>(box_path(kSettingsCommitJournal));
    t_open_save = this;
}

SettingsSave::~SettingsSave()
{
    if (outer_) return;
    if (t_open_save == this) t_open_save = nullptr;
    if (!finished_)
        for (const auto& action : undo_) action();
}

void SettingsSave::put(const char* file, const char* section, const char* key, const char* value)
{
    if (outer_) return outer_->put(file, section, key, value);
    changes_->put_ini(box_path(file), section, key, value);
}

void SettingsSave::put_number(const char* file, const char* section, const char* key, long value)
{
    put(file, section, key, std::to_string(value).c_str());
}

void SettingsSave::put_line(const char* file, const char* key, const char* value)
{
    if (outer_) return outer_->put_line(file, key, value);
    changes_->put_line(box_path(file), key, value);
}

void SettingsSave::put_quoted(const char* file, const char* key, const char* value)
{
    if (outer_) return outer_->put_quoted(file, key, value);
    changes_->put_quoted(box_path(file), key, value);
}

bool SettingsSave::put_changed(const FlagSetting& setting, int32_t value)
{
    const bool on = value != 0;
    if (stored_flag(setting) == on) return false;
    put_number(kMppIni, setting.section, setting.key, on ? 1 : 0);
    return true;
}

bool SettingsSave::put_changed(const NumberSetting& setting, int32_t value)
{
    if (stored_number(setting) == value) return false;
    put_number(kMppIni, setting.section, setting.key, value);
    return true;
}

bool SettingsSave::put_text_changed(const char* section, const char* key, const char* value, const char* compare_def)
{
    char was[512] = {};
    // compare_def is the value taken when the key is absent, so an absent key and a value equal to
    // compare_def both store nothing.
    ini_gets(section, key, compare_def, was, sizeof(was), ini_file().c_str());
    if (strcmp(was, value) == 0) return false;
    put(kMppIni, section, key, value);
    return true;
}

void SettingsSave::then(std::function<void()> action)
{
    if (outer_) return outer_->then(std::move(action));
    then_.push_back(std::move(action));
}

void SettingsSave::undo(std::function<void()> action)
{
    if (outer_) return outer_->undo(std::move(action));
    undo_.push_back(std::move(action));
}

int32_t SettingsSave::finish()
{
    if (outer_ || finished_) return 0;
    // On failure finished_ stays false and the slot stays set, so the destructor later runs the
    // undo actions.
    if (changes_->commit() != 0) {
        LOG_ERROR << "web settings not stored: the save changed nothing";
        return -1;
    }
    finished_ = true;
    // An action's own save is one of its own.
    t_open_save = nullptr;
    for (const auto& action : then_) action();
    return 0;
}

void request_command(int id, int delay_ms)
{
    // The local copy keeps the control object alive for the send.
    std::shared_ptr<CMirrorCtrl> ctx = spMirrorCtrlPtr;
    if (ctx)
        async_send_msg(ctx->async_efd.load(), AsyncIPCMsg{static_cast<uint32_t>(id), static_cast<uint32_t>(delay_ms)});
}

bool any_control_char(const char* const* texts, size_t count)
{
    for (size_t i = 0; i < count; ++i)
        if (texts[i] && has_control_char(texts[i])) return true;
    return false;
}

bool copy_whole(char* to, size_t size, const char* from)
{
    if (!to || size == 0) return false;
    to[0] = '\0';
    const size_t n = from ? strnlen(from, size) : 0;
    // strnlen stops at size, so n == size means no terminator fits; e.g. with size 4, "abc" is
    // copied and "abcd" fails, leaving to empty.
    if (n == size) return false;
    memcpy(to, from, n);
    to[n] = '\0';
    return true;
}
