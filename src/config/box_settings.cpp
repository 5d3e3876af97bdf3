#include "config/box_settings.h"

#include "boxroot/box_root.h"
#include "config/ini.h"

bool stored_flag(const FlagSetting& setting, const char* file)
{
    return ini_getl(setting.section, setting.key, setting.missing ? 1 : 0, file) != 0;
}

int32_t stored_number(const NumberSetting& setting, const char* file)
{
    // strtol stops at the ends of a long: a number too long for its field
    // is outside every rule, never what is left of it in 32 bits.
    const long number = ini_getl(setting.section, setting.key, setting.missing, file);
    return setting.rule.allows(number) ? static_cast<int32_t>(number) : setting.otherwise;
}

bool stored_flag(const FlagSetting& setting) { return stored_flag(setting, box_path(kMppIni).c_str()); }

int32_t stored_number(const NumberSetting& setting) { return stored_number(setting, box_path(kMppIni).c_str()); }

std::string stored_text(const TextSetting& setting)
{
    char value[512] = {};
    ini_gets(setting.section, setting.key, "", value, sizeof(value), box_path(kMppIni).c_str());
    return value[0] ? value : setting.missing;
}
