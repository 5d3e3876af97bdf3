/*
 * Reads INI settings for the calls declared in ini.h. Each call opens the file through LockedFile
 * in mode "rbe" (read, binary, close-on-exec) and finds its target with the line helpers. The
 * result is copied into the caller's buffer, cut to fit. The numeric and boolean getters all go
 * through ini_gets with an empty default, so a missing key and a key with an empty value both give
 * the caller's default.
 */
#include <climits>
#include <cstdlib>
#include <cstring>

#include "config/config_file.h"
#include "config/ini.h"
#include "config/ini_line.h"

namespace {

const char kReadMode[] = "rbe";

int copy_cut(const char* text, size_t len, char* buffer, int size)
{
    // The caller guarantees size of at least 1; for len 10 and size 4, three characters and a
    // terminator are written.
    if (len > static_cast<size_t>(size - 1)) len = static_cast<size_t>(size - 1);
    memcpy(buffer, text, len);
    buffer[len] = '\0';
    return static_cast<int>(len);
}

}  // namespace

int ini_gets(const char* section, const char* key, const char* def, char* buffer, int size, const char* file)
{
    if (size < 1 || !key || !buffer) return 0;
    LockedFile ini(file, kReadMode);
    char line[kIniLineSize];
    const char* value = nullptr;
    if (ini.get() && ini_find_key(ini.get(), section, key, line, &value)) {
        // A key that is found wins even when its value is empty; the default is used only when the
        // file or key is absent.
        return static_cast<int>(ini_clean_value(value, buffer, static_cast<size_t>(size)));
    }
    // A null default is treated as the empty string.
    return copy_cut(def ? def : "", def ? strlen(def) : 0, buffer, size);
}

long ini_getl(const char* section, const char* key, long def, const char* file)
{
    char value[64];
    // Values longer than 63 characters are cut before they are parsed.
    int len = ini_gets(section, key, "", value, sizeof value, file);
    if (len == 0) return def;
    // Only the second character picks hexadecimal: "0x1F" gives 31, while "-0x1F" is parsed as
    // decimal and stops at 'x', giving 0.
    bool hex = len >= 2 && (value[1] == 'x' || value[1] == 'X');
    return strtol(value, nullptr, hex ? 16 : 10);
}

long ini_getl_within(const char* section, const char* key, long def, long low, long high, const char* file)
{
    // strtol stops at LONG_MIN and LONG_MAX, so no stored text overflows.
    const long value = ini_getl(section, key, def, file);
    // For low 0 and high 10, a stored 12 gives def.
    return value < low || value > high ? def : value;
}

int ini_getint(const char* section, const char* key, int def, const char* file)
{
    // The range check keeps the narrowing cast exact.
    return static_cast<int>(ini_getl_within(section, key, def, INT_MIN, INT_MAX, file));
}

float ini_getf(const char* section, const char* key, float def, const char* file)
{
    char value[64];
    if (ini_gets(section, key, "", value, sizeof value, file) == 0) return def;
    // Text that does not begin with a number gives 0.0, not the default.
    return strtof(value, nullptr);
}

int ini_getbool(const char* section, const char* key, int def, const char* file)
{
    // A two-byte buffer keeps only the first character, so "yes" and "y" read alike.
    char value[2] = "";
    ini_gets(section, key, "", value, sizeof value, file);
    switch (value[0]) {
    case 'y': case 'Y': case '1': case 't': case 'T': return 1;
    case 'n': case 'N': case '0': case 'f': case 'F': return 0;
    default: return def;
    }
}

int ini_getsection(int index, char* buffer, int size, const char* file)
{
    if (index < 0 || size < 1 || !buffer) return 0;
    buffer[0] = '\0';
    LockedFile ini(file, kReadMode);
    char line[kIniLineSize];
    IniSpan name;
    while (ini.get() && read_line(ini.get(), line, sizeof line)) {
        // index counts down as headers pass: index 1 skips the first header and returns the
        // second.
        if (ini_section_name(line, &name) && index-- == 0) return copy_cut(name.text, name.len, buffer, size);
    }
    return 0;
}

int ini_getkey(const char* section, int index, char* buffer, int size, const char* file)
{
    if (index < 0 || size < 1 || !buffer) return 0;
    buffer[0] = '\0';
    LockedFile ini(file, kReadMode);
    char line[kIniLineSize];
    IniSpan key;
    const char* value;
    // A null or empty section finds the entries before the first header.
    if (!ini.get() || !ini_find_section(ini.get(), section, line)) return 0;
    while (ini_next_entry(ini.get(), line, &key, &value)) {
        if (index-- == 0) return copy_cut(key.text, key.len, buffer, size);
    }
    return 0;
}

int ini_hassection(const char* section, const char* file)
{
    LockedFile ini(file, kReadMode);
    char line[kIniLineSize];
    IniSpan key;
    const char* value;
    // True only when the section has at least one entry; a bare header gives 0.
    return ini.get() && ini_find_section(ini.get(), section, line) && ini_next_entry(ini.get(), line, &key, &value);
}

int ini_haskey(const char* section, const char* key, const char* file)
{
    if (!key) return 0;
    LockedFile ini(file, kReadMode);
    char line[kIniLineSize];
    const char* value;
    return ini.get() && ini_find_key(ini.get(), section, key, line, &value);
}

int ini_browse(INI_CALLBACK cb, void* user, const char* file)
{
    if (!cb) return 0;
    LockedFile ini(file, kReadMode);
    if (!ini.get()) return 0;
    // Section name, key and value share one buffer: the section name at
    // the front, the line read behind it.
    char buf[kIniLineSize];
    buf[0] = '\0';
    size_t section_len = 0;
    for (;;) {
        // Each line is read into the room behind the current section name and its terminator, so a
        // 100-character section name leaves 411 bytes for the line.
        char* line = buf + section_len + 1;
        if (!read_line(ini.get(), line, sizeof buf - section_len - 1)) break;
        IniSpan name;
        if (ini_section_name(line, &name)) {
            // The name lies inside line and may overlap its new place at the front of buf, hence
            // memmove.
            memmove(buf, name.text, name.len);
            buf[name.len] = '\0';
            section_len = name.len;
            continue;
        }
        IniSpan key;
        const char* value_in_line;
        if (!ini_entry(line, &key, &value_in_line)) continue;
        char* key_text = line + (key.text - line);
        // This overwrites a blank or the separator that follows the key; the value starts after
        // the separator, so it is untouched.
        key_text[key.len] = '\0';
        char* value = line + (value_in_line - line);
        // The value is cleaned in place and may use the buffer up to its end.
        ini_clean_value(value, value, static_cast<size_t>(buf + sizeof buf - value));
        if (!cb(buf, key_text, value, user)) break;
    }
    // The result is 1 whether the walk ran to the end or the callback stopped it.
    return 1;
}
