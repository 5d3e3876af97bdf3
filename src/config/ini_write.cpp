#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "config/config_file.h"
#include "config/ini.h"
#include "config/ini_line.h"

namespace {

// Copies the old file's lines to the new one and keeps track of how the
// copy ends, so that appended text starts on a line of its own.
struct LineCopy {
    LineCopy(FILE* from, FILE* to) : in(from), out(to) {}

    FILE* in;
    FILE* out;
    char line[kIniLineSize];
    size_t len = 0;
    bool copied = false;
    char last = '\n';

    bool read()
    {
        len = read_line(in, line, sizeof line);
        return len > 0;
    }
    void keep()
    {
        fwrite(line, 1, len, out);
        copied = true;
        last = line[len - 1];
    }
    void keep_rest()
    {
        while (read()) keep();
    }
    // The line feed before appended text. Also written when nothing has
    // been copied since the section's header (or the file is empty), which
    // leaves one empty line in front of an entry appended to a header that
    // ends the file.
    void end_line()
    {
        if (!copied || last != '\n') fputc('\n', out);
    }
};

// Writes the new version of the file: the entry put in place, the key
// (value null) or the section (key null) left out.
void rewrite(LineCopy& copy, const char* section, const char* key, const char* value)
{
    if (section && *section) {
        bool found = false;
        IniSpan name;
        while (copy.read()) {
            if (ini_section_name(copy.line, &name) && ini_name_is(name, section)) {
                found = true;
                break;
            }
            copy.keep();
        }
        if (!found) {
            if (key && value) {
                copy.end_line();
                ini_write_section(copy.out, section);
                ini_write_entry(copy.out, key, value);
            }
            return;
        }
        if (!key) {
            // The section goes, header and every line up to the next one.
            while (copy.read()) {
                if (ini_starts_bracket(copy.line)) {
                    copy.keep();
                    copy.keep_rest();
                    break;
                }
            }
            return;
        }
        copy.keep();
        copy.copied = false;
    }

    IniSpan name;
    const char* old_value;
    while (copy.read()) {
        if (ini_starts_bracket(copy.line)) {
            // A new key goes behind the section's last line, in front of
            // the next header.
            if (value) ini_write_entry(copy.out, key, value);
            copy.keep();
            copy.keep_rest();
            return;
        }
        if (ini_entry(copy.line, &name, &old_value) && ini_name_is(name, key)) {
            if (value) ini_write_entry(copy.out, key, value);
            copy.keep_rest();
            return;
        }
        copy.keep();
    }
    if (value) {
        copy.end_line();
        ini_write_entry(copy.out, key, value);
    }
}

int create_file(const char* section, const char* key, const char* value, const char* file)
{
    FileReplacement replacement(file);
    FILE* out = replacement.open(-1);
    if (!out) return 0;
    ini_write_section(out, section);
    ini_write_entry(out, key, value);
    return replacement.commit() == 0 ? 1 : 0;
}

// Whether the file must change at all: an equal value and a key to delete
// that is not there leave it untouched.
bool needs_rewrite(FILE* in, const char* section, const char* key, const char* value)
{
    if (!key) return section && *section;
    char line[kIniLineSize];
    const char* old_value;
    if (!ini_find_key(in, section, key, line, &old_value)) return value != nullptr;
    if (!value) return true;
    ini_clean_value(old_value, line, sizeof line);
    return strcmp(line, value) != 0;
}

bool blank_at_an_end(const char* name)
{
    size_t len = strlen(name);
    return len > 0 && (ini_blank(static_cast<unsigned char>(name[0])) ||
                       ini_blank(static_cast<unsigned char>(name[len - 1])));
}

// Whether a name written into the file is found again by that name. The
// reader trims blanks at both ends; a line starting with '[' ends a
// section's entries, one starting with ';' or '#' is a comment, and a key
// ends at its first '='. Longer names are cut when written.
bool section_reads_back(const char* section)
{
    return !section || (!blank_at_an_end(section) && strlen(section) <= kIniMaxSectionChars);
}

bool key_reads_back(const char* key)
{
    return !key || (!blank_at_an_end(key) && key[0] != '[' && key[0] != ';' && key[0] != '#' &&
                    !strchr(key, '=') && strlen(key) <= kIniMaxKeyChars);
}

}  // namespace

int ini_puts(const char* section, const char* key, const char* value, const char* file)
{
    if (!file) return 0;
    for (const char* text : {section, key, value}) {
        if (text && has_control_char(text)) return 0;
    }
    // Such a name would be written again and again and never found.
    if (!section_reads_back(section) || !key_reads_back(key)) return 0;

    std::lock_guard<std::recursive_mutex> serial(config_files_lock());
    // Nothing to delete from a file that is not there, and nothing is made.
    if (!(key && value) && access(file, F_OK) != 0 && errno == ENOENT) return 1;
    FileWriterLock writers(file);
    if (!writers.held()) return 0;
    LockedFile old_file(file, "rbe");
    FILE* in = old_file.get();
    if (!in) {
        // Only a file that is not there is created; one that cannot be
        // read is left alone.
        if (errno != ENOENT) return 0;
        return (key && value) ? create_file(section, key, value, file) : 1;
    }
    if (!needs_rewrite(in, section, key, value)) return 1;
    rewind(in);
    FileReplacement replacement(file);
    LineCopy copy(in, replacement.open(file_mode_of(in)));
    if (!copy.out) return 0;
    rewrite(copy, section, key, value);
    return (!ferror(in) && replacement.commit() == 0) ? 1 : 0;
}

int ini_putl(const char* section, const char* key, long value, const char* file)
{
    char text[32];
    snprintf(text, sizeof text, "%ld", value);
    return ini_puts(section, key, text, file);
}

int ini_putf(const char* section, const char* key, float value, const char* file)
{
    char text[64];
    snprintf(text, sizeof text, "%f", static_cast<double>(value));
    return ini_puts(section, key, text, file);
}
