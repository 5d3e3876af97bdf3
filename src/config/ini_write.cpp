#include "config/ini_write.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

#include "config/commit_journal.h"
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

// The new version of a file, written to memory.
class TextWriter {
public:
    TextWriter() : fp_(open_memstream(&data_, &size_)) {}
    ~TextWriter()
    {
        if (fp_) fclose(fp_);
        free(data_);
    }
    TextWriter(const TextWriter&) = delete;
    TextWriter& operator=(const TextWriter&) = delete;

    FILE* get() const { return fp_; }
    // Ends the text; false when writing it failed.
    bool take(std::string* text)
    {
        bool written = fp_ && !ferror(fp_);
        if (fp_) written = fclose(fp_) == 0 && written;
        fp_ = nullptr;
        if (written) text->assign(data_, size_);
        return written;
    }

private:
    char* data_ = nullptr;
    size_t size_ = 0;
    FILE* fp_;
};

}  // namespace

bool ini_put_allowed(const char* section, const char* key, const char* value)
{
    for (const char* text : {section, key, value}) {
        if (text && has_control_char(text)) return false;
    }
    // Such a name would be written again and again and never found.
    return section_reads_back(section) && key_reads_back(key);
}

bool ini_put_text(std::optional<std::string>* text, const char* section, const char* key, const char* value)
{
    TextWriter out;
    if (!out.get()) return false;
    if (!*text) {
        // A missing file is made only to hold an entry.
        if (!(key && value)) return true;
        ini_write_section(out.get(), section);
        ini_write_entry(out.get(), key, value);
    } else {
        TextReader in(**text);
        if (!in.get()) return false;
        if (!needs_rewrite(in.get(), section, key, value)) return true;
        rewind(in.get());
        LineCopy copy(in.get(), out.get());
        rewrite(copy, section, key, value);
        if (ferror(in.get())) return false;
    }
    std::string changed;
    if (!out.take(&changed)) return false;
    *text = std::move(changed);
    return true;
}

int ini_puts(const char* section, const char* key, const char* value, const char* file)
{
    if (!file || !ini_put_allowed(section, key, value)) return 0;

    std::lock_guard<std::recursive_mutex> serial(config_files_lock());
    if (finish_unfinished_commit_before_writing(file) != 0) return 0;
    // Nothing to delete from a file that is not there, and nothing is made.
    if (!(key && value) && access(file, F_OK) != 0 && errno == ENOENT) return 1;
    FileWriterLock writers(file);
    if (!writers.held()) return 0;
    // Only a file that is not there is created; one that cannot be read is
    // left alone.
    FileText old_file;
    if (read_file_text(file, "rbe", &old_file) != 0) return 0;
    std::optional<std::string> text = old_file.text;
    if (!ini_put_text(&text, section, key, value)) return 0;
    if (text == old_file.text) return 1;
    FileReplacement replacement(file);
    return (replacement.write_aside(old_file.mode, *text) == 0 && replacement.put_in_place() == 0) ? 1 : 0;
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
