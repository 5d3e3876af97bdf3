#include "web/settings_file.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "boxroot/box_root.h"
#include "config/config_file.h"
#include "config/ini.h"
#include "config/kv_config.h"
#include "log/Logging.h"
#include "main.h"
#include "web/daemon_conf.h"

namespace {

std::string ini_file() { return box_path(kMppIni); }

} // namespace

long setting_get(const char* section, const char* key, long def)
{
    return ini_getl(section, key, def, ini_file().c_str());
}

bool setting_get_text(const char* section, const char* key, const char* def, char* out, size_t size)
{
    char value[512] = {};
    ini_gets(section, key, def, value, sizeof(value), ini_file().c_str());
    return copy_whole(out, size, value);
}

int32_t setting_get_number(const char* section, const char* key, long def, const NumberRule& rule)
{
    return ini_get_number(section, key, def, rule, ini_file().c_str());
}

bool SettingsSave::put(const char* file, const char* section, const char* key, const char* value)
{
    return !failed_ && done(ini_puts(section, key, value, box_path(file).c_str()) == 1, file, key);
}

bool SettingsSave::put_number(const char* file, const char* section, const char* key, long value)
{
    return !failed_ && done(ini_putl(section, key, value, box_path(file).c_str()) == 1, file, key);
}

bool SettingsSave::put_line(const char* file, const char* key, const char* value)
{
    return !failed_ && done(daemon_conf_put(file, key, value), file, key);
}

bool SettingsSave::put_quoted(const char* file, const char* key, const char* value)
{
    return !failed_ && done(AltConfig(box_path(file).c_str(), key, value) == 0, file, key);
}

bool SettingsSave::put_changed(const char* section, const char* key, long value, long compare_def,
                               const NumberRule& rule)
{
    return setting_get_number(section, key, compare_def, rule) != value && put_number(kMppIni, section, key, value);
}

bool SettingsSave::put_text_changed(const char* section, const char* key, const char* value, const char* compare_def)
{
    char was[512] = {};
    ini_gets(section, key, compare_def, was, sizeof(was), ini_file().c_str());
    return strcmp(was, value) != 0 && put(kMppIni, section, key, value);
}

bool SettingsSave::done(bool stored, const char* file, const char* key)
{
    if (!stored) {
        failed_ = true;
        LOG_ERROR << "web settings not stored: " << key << " of " << file;
    }
    return stored;
}

void request_command(int id, int delay_ms)
{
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
    if (n == size) return false;
    memcpy(to, from, n);
    to[n] = '\0';
    return true;
}
