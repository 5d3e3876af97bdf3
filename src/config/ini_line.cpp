/*
 * Parses and writes single INI lines: skipping blanks, recognising headers and entries, comparing
 * names regardless of case, cleaning and quoting values. It also holds the section and key
 * searches that readers and the writer share. The searches read a FILE onward from its current
 * position with read_line into a caller's kIniLineSize buffer. ini_find_key runs ini_find_section,
 * then ini_next_entry until a name matches. Because ini_next_entry stops at the next '[' line, a
 * key is only ever found in its own section.
 */
#include "config/ini_line.h"

#include <cstring>

#include "config/config_file.h"

namespace {

// Written lines fit the line buffer whole, '\n' included.
const size_t kMaxLineText = kIniLineSize - 2;

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Drops trailing blanks only; "ab  " with len 4 gives 2.
size_t trimmed_length(const char* text, size_t len)
{
    while (len > 0 && ini_blank(static_cast<unsigned char>(text[len - 1]))) --len;
    return len;
}

}  // namespace

const char* ini_skip_blanks(const char* text)
{
    while (ini_blank(static_cast<unsigned char>(*text))) ++text;
    return text;
}

bool ini_starts_bracket(const char* line) { return *ini_skip_blanks(line) == '['; }

bool ini_section_name(const char* line, IniSpan* name)
{
    const char* open = ini_skip_blanks(line);
    if (*open != '[') return false;
    // The last ']' closes the name, so "[a]b]" names the section "a]b".
    const char* close = strrchr(open, ']');
    if (!close) return false;
    const char* begin = ini_skip_blanks(open + 1);
    *name = {begin, trimmed_length(begin, static_cast<size_t>(close - begin))};
    return true;
}

bool ini_entry(const char* line, IniSpan* key, const char** value)
{
    const char* begin = ini_skip_blanks(line);
    if (*begin == ';' || *begin == '#') return false;
    const char* sep = strchr(begin, '=');
    // ':' counts only when the line has no '=', so "a:b=c" has key "a:b".
    if (!sep) sep = strchr(begin, ':');
    if (!sep) return false;
    *key = {begin, trimmed_length(begin, static_cast<size_t>(sep - begin))};
    *value = ini_skip_blanks(sep + 1);
    return true;
}

bool ini_name_is(IniSpan name, const char* wanted)
{
    if (!wanted) wanted = "";
    // Lengths are compared first, so a name that is only a prefix of wanted never matches.
    if (strlen(wanted) != name.len) return false;
    for (size_t i = 0; i < name.len; ++i) {
        if (ascii_lower(name.text[i]) != ascii_lower(wanted[i])) return false;
    }
    return true;
}

size_t ini_clean_value(const char* value, char* out, size_t size)
{
    // A ';' or '#' outside double quotes starts a comment. "" and \" are
    // quote characters inside the text and do not open or close a quote.
    bool quoted = false;
    size_t end = 0;
    while (value[end]) {
        char c = value[end];
        // Both pairs are stepped over whole, so their quote never toggles quoted; in "a""b" the
        // text stays unquoted.
        if ((c == '"' && value[end + 1] == '"') || (c == '\\' && value[end + 1] == '"')) {
            end += 2;
            continue;
        }
        if (c == '"') {
            quoted = !quoted;
        } else if (!quoted && (c == ';' || c == '#')) {
            break;
        }
        ++end;
    }
    // Blanks in front of a comment go too: "abc  ; note" ends at 3.
    end = trimmed_length(value, end);

    size_t n = 0;
    // Quotes are removed only when they are both the first and last character; "x" y keeps every
    // character.
    if (end >= 2 && value[0] == '"' && value[end - 1] == '"') {
        // Writing never overtakes reading: out may lie at or before value.
        for (size_t i = 1; i < end - 1 && n + 1 < size; ++n) {
            // A pair is read only when its quote is not the closing one (i + 1 < end - 1).
            bool pair = (value[i] == '"' || value[i] == '\\') && i + 1 < end - 1 && value[i + 1] == '"';
            out[n] = pair ? '"' : value[i];
            i += pair ? 2 : 1;
        }
    } else {
        // size must be at least 1, since the terminator is written at out[n].
        n = end < size ? end : size - 1;
        memmove(out, value, n);
    }
    out[n] = '\0';
    return n;
}

void ini_write_section(FILE* fp, const char* name)
{
    if (!name || !*name) return;
    // Cut to 507 characters, "[" + name + "]\n" is at most 510 characters and reads back as one
    // line.
    size_t len = strnlen(name, kIniMaxSectionChars);
    fputc('[', fp);
    fwrite(name, 1, len, fp);
    fputs("]\n", fp);
}

void ini_write_entry(FILE* fp, const char* key, const char* value)
{
    char line[kIniLineSize];
    // A key of at most 508 characters plus '=' is 509, put stops at 510, and '\n' makes at most
    // 511: one read of kIniLineSize.
    size_t n = strnlen(key, kIniMaxKeyChars);
    memcpy(line, key, n);
    line[n++] = '=';
    auto put = [&](char c) {
        // A value past the line's room is cut without notice; the closing quote can be lost with
        // it.
        if (n < kMaxLineText) line[n++] = c;
    };
    size_t len = strlen(value);
    // Quoted when a quote or comment character, or a space at either end,
    // would otherwise be lost on reading (a network name " Room 07" must
    // read back with its space).
    if (strpbrk(value, "\";#") || (len > 0 && (value[0] == ' ' || value[len - 1] == ' '))) {
        put('"');
        for (size_t i = 0; i < len; ++i) {
            // A quote is written as \", which ini_clean_value reads back as a single quote.
            if (value[i] == '"') put('\\');
            put(value[i]);
        }
        put('"');
    } else {
        for (size_t i = 0; i < len; ++i) put(value[i]);
    }
    line[n++] = '\n';
    fwrite(line, 1, n, fp);
}

bool ini_find_section(FILE* fp, const char* section, char* line)
{
    // The unnamed section is read from wherever the stream stands, which is the start for a fresh
    // file.
    if (!section || !*section) return true;
    IniSpan name;
    while (read_line(fp, line, kIniLineSize)) {
        // Only the first header with that name is used; later sections of the same name are never
        // searched.
        if (ini_section_name(line, &name) && ini_name_is(name, section)) return true;
    }
    return false;
}

bool ini_next_entry(FILE* fp, char* line, IniSpan* key, const char** value)
{
    while (read_line(fp, line, kIniLineSize)) {
        // The header line is consumed, so a caller cannot continue into the next section from it.
        if (ini_starts_bracket(line)) return false;
        if (ini_entry(line, key, value)) return true;
    }
    return false;
}

bool ini_find_key(FILE* fp, const char* section, const char* key, char* line, const char** value)
{
    if (!ini_find_section(fp, section, line)) return false;
    IniSpan name;
    while (ini_next_entry(fp, line, &name, value)) {
        if (ini_name_is(name, key)) return true;
    }
    return false;
}
