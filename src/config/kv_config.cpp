/*
 * Reads and rewrites flat key=value files. The lookups open the file for one call through
 * ConfigFile, scan it line by line in a fixed buffer and stop at their first match. Each rewriter
 * describes its change as a KvEdit, and rewrite_config applies it under config_files_lock. It
 * first finishes any interrupted commit of the file, then reads the whole text, edits it in memory
 * with kv_edit_text and puts the result in place through a FileReplacement, so a failure at any
 * step leaves the file on disk as it was.
 */
#include "config/kv_config.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/commit_journal.h"
#include "config/config_file.h"
#include "config/kv_edit.h"
#include "log/Logging.h"

namespace {

// Line buffer sizes in bytes: 1024 for the lookups, DeleteConfig and AddOrAltConfig, 255 for
// ReadDNS, 256 for AltConfig and 4096 for change_Config.
const size_t kReadLineSize = 1024;
const size_t kDnsLineSize = 255;
const size_t kAltLineSize = 256;
const size_t kChangeLineSize = 4096;

// Opened under the lock for one call; the console hears when it cannot be.
class ConfigFile : public LockedFile {
public:
    ConfigFile(const char* who, const char* path, const char* what, const char* mode) : LockedFile(path, mode)
    {
        if (!get()) LOG_ERROR.format("%s OPEN %s %s FALID", who, path, what);
    }
};

// A line holding '=' (three characters at least, line feed included) whose
// text before the first '=' is the key.
bool is_key_line(const char* line, const char* key)
{
    if (strlen(line) < 3) return false;
    const char* eq = strchr(line, '=');
    size_t key_len = strlen(key);
    // Example: with key "ssid" and line "ssid=home\n", the first '=' is at offset 4, the key's
    // length, and the first four bytes match; "ssid2=x\n" fails because its '=' is at offset 5.
    return eq && static_cast<size_t>(eq - line) == key_len && memcmp(line, key, key_len) == 0;
}

// Copies at most size-1 bytes and terminates, so a len of 40 into size 32 keeps 31 bytes; every
// caller passes a nonzero size.
void copy_cut(const char* text, size_t len, char* out, size_t size)
{
    if (len > size - 1) len = size - 1;
    memcpy(out, text, len);
    out[len] = '\0';
}

// Finds the first line with the key; value and its length (line feed and
// one carriage return removed) point into line. 1, 0 or -1.
int find_value(const char* file, const char* key, char* line, const char** value, size_t* len)
{
    ConfigFile config("ReadConfig", file, key, "re");
    if (!config.get()) return -1;
    while (read_line(config.get(), line, kReadLineSize)) {
        if (!is_key_line(line, key)) continue;
        *value = strchr(line, '=') + 1;
        *len = strlen(*value);
        // The line feed goes first, then one carriage return: "k=v\r\n" gives "v" with length 1.
        if (*len > 0 && (*value)[*len - 1] == '\n') --*len;
        if (*len > 0 && (*value)[*len - 1] == '\r') --*len;
        return 1;
    }
    return 0;
}

int read_value(const char* file, const char* key, char* out, size_t size, bool unquote)
{
    if (!file || !key || !out || size == 0) return -1;
    // The buffer stays on this frame because the value pointer that find_value returns points into
    // it.
    char line[kReadLineSize];
    const char* value;
    size_t len;
    int found = find_value(file, key, line, &value, &len);
    if (found == 1) {
        if (unquote) {
            // The first and last characters are dropped without checking that they are quotes:
            // "\"abc\"" (5 characters) gives abc.
            value += len >= 2 ? 1 : 0;
            len = len >= 2 ? len - 2 : 0;
        }
        copy_cut(value, len, out, size);
    }
    return found;
}

int rewrite_config(const char* file, const KvEdit& edit)
{
    std::lock_guard<std::recursive_mutex> serial(config_files_lock());
    // Before the file is read: a commit not finished may have its new
    // version still to put in place.
    if (finish_unfinished_commit_before_writing(file) != 0) {
        LOG_ERROR.format("%s OPEN %s FALID", edit.who, file);
        return -1;
    }
    ConfigFile config(edit.who, file, edit.name.c_str(), edit.open_mode);
    FILE* fp = config.get();
    if (!fp) return -1;
    std::string text;
    FileReplacement replacement(file);
    // Short-circuit order: nothing is written aside unless the read and the edit succeeded, and
    // the file is replaced only after the new text is fully written; every failure logs the same
    // line and returns -1.
    if (!read_rest(fp, &text) || !kv_edit_text(&text, edit) || replacement.write_aside(file_mode_of(fp), text) != 0 ||
        replacement.put_in_place() != 0) {
        LOG_ERROR.format("%s OPEN %s FALID", edit.who, file);
        return -1;
    }
    return 0;
}

// A control character in the text would split a line.
bool writable(const char* name, const char* value)
{
    return name && value && !has_control_char(name) && !has_control_char(value);
}

}  // namespace

int ReadConfig(const char* file, const char* key, char* value, size_t size)
{
    return read_value(file, key, value, size, false);
}

int ReadConfig2(const char* file, const char* key, char* value, size_t size)
{
    return read_value(file, key, value, size, true);
}

int ReadConfig1(const char* file, const char* text)
{
    if (!file || !text) return -1;
    ConfigFile config("ReadConfig1", file, text, "re");
    if (!config.get()) return -1;
    char line[kReadLineSize];
    size_t len;
    while ((len = read_line(config.get(), line, sizeof line))) {
        // Empty lines ("\n") are skipped. Only the line feed is removed, so a line ending "\r\n"
        // keeps its '\r' and does not compare equal.
        if (len < 2) continue;
        if (line[len - 1] == '\n') line[len - 1] = '\0';
        if (strcmp(line, text) == 0) return 1;
    }
    return 0;
}

// *count is both input and output: entries are filled from its current value, so several calls can
// fill one array; capacity bounds the total count.
int ReadDNS(const char* file, const char* prefix, char (*entries)[kDnsEntrySize], int* count, int capacity)
{
    if (!file || !prefix || !entries || !count) return -1;
    ConfigFile config("ReadDNS", file, prefix, "re");
    if (!config.get()) return -1;
    char line[kDnsLineSize];
    size_t len;
    while (*count < capacity && (len = read_line(config.get(), line, sizeof line))) {
        // The prefix may sit anywhere in the line, but the entry is taken from offset
        // strlen(prefix) of the line's start. Example: an 11-character prefix on a 20-character
        // line plus line feed gives len 20, so 9 characters are copied. A line no longer than the
        // prefix still stores an empty entry and counts it.
        if (len < 2 || line[0] == '#' || !strstr(line, prefix)) continue;
        if (line[len - 1] == '\n') --len;
        size_t from = strlen(prefix);
        copy_cut(line + from, len > from ? len - from : 0, entries[*count], kDnsEntrySize);
        ++*count;
    }
    return 0;
}

bool kv_edit_text(std::string* text, const KvEdit& edit)
{
    TextReader in(*text);
    if (!in.get()) return false;
    std::string edited;
    std::vector<char> line(edit.line_size);
    bool matched = false;
    size_t len;
    while ((len = read_line(in.get(), line.data(), line.size()))) {
        // By prefix the line only has to start with the name, as with "ssid=" on "ssid=x\n"; by
        // key, is_key_line demands the exact text before '='.
        bool match = edit.by_prefix ? strncmp(line.data(), edit.name.c_str(), edit.name.size()) == 0
                                    : is_key_line(line.data(), edit.name.c_str());
        // Each matching line adds its own copy, so two lines with the key give two replacement
        // lines, and with "" both are dropped.
        if (match) {
            edited += edit.replacement;
            matched = true;
        } else {
            edited.append(line.data(), len);
        }
    }
    if (edit.append && !matched) {
        // Appended on a line of its own, never joined to a last line that
        // lacks its line feed.
        if (!edited.empty() && edited.back() != '\n') edited += '\n';
        edited += edit.replacement;
    }
    *text = std::move(edited);
    return true;
}

std::optional<KvEdit> alt_config_edit(const char* key, const char* value)
{
    if (!writable(key, value)) return std::nullopt;
    // The fields in order are who, name, by_prefix, replacement, append, open mode and line size;
    // key ssid with value home gives ssid="home" and a line feed.
    return KvEdit{"AltConfig", key, false, std::string(key) + "=\"" + value + "\"\n", false, "r+e", kAltLineSize};
}

std::optional<KvEdit> add_or_alt_config_edit(const char* key, const char* value)
{
    if (!writable(key, value)) return std::nullopt;
    return KvEdit{"AddOrAltConfig", key, false, std::string(key) + "=" + value + "\n", true, "r+e", kReadLineSize};
}

int AltConfig(const char* file, const char* key, const char* value)
{
    const std::optional<KvEdit> edit = alt_config_edit(key, value);
    // A refused edit or a null file returns -1 without opening the file or logging.
    return file && edit ? rewrite_config(file, *edit) : -1;
}

int AddOrAltConfig(const char* file, const char* key, const char* value)
{
    const std::optional<KvEdit> edit = add_or_alt_config_edit(key, value);
    return file && edit ? rewrite_config(file, *edit) : -1;
}

int DeleteConfig(const char* file, const char* key)
{
    if (!file || !key) return -1;
    return rewrite_config(file, {"DeleteConfig", key, false, "", false, "r+e", kReadLineSize});
}

int change_Config(const char* file, const char* prefix, const char* value)
{
    if (!file || !writable(prefix, value)) return -1;
    // Prefix "ssid=" with value "home" gives "ssid=home\n". The file is opened only for reading
    // ("re"), because the new text goes to a separate file.
    return rewrite_config(file, {"change_Config", prefix, true, std::string(prefix) + value + "\n", true, "re",
                                 kChangeLineSize});
}
