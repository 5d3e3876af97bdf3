#pragma once

// How an INI file's lines are read, recognised and written; shared by the
// readers and the writer.

#include <cstddef>
#include <cstdio>

// One line buffer: a read takes at most 511 characters, so a longer line
// is seen as several lines.
constexpr size_t kIniLineSize = 512;
// The longest key and section name a written line holds.
constexpr size_t kIniMaxKeyChars = 508;
constexpr size_t kIniMaxSectionChars = 507;

// Control characters and space (bytes 1 to 32).
inline bool ini_blank(unsigned char c) { return c >= 1 && c <= 32; }

const char* ini_skip_blanks(const char* text);

// The first non-blank character is '[': where a section's entries end.
bool ini_starts_bracket(const char* line);

struct IniSpan {
    const char* text;
    size_t len;
};

// A header: first non-blank '[' and a ']' behind it; the name is the text
// up to the last ']', blanks trimmed.
bool ini_section_name(const char* line, IniSpan* name);

// An entry: not a comment (';' or '#'), split at the first '=' or, when
// there is none, the first ':'. The key is trimmed; the value starts at its
// first non-blank character and still needs ini_clean_value.
bool ini_entry(const char* line, IniSpan* key, const char** value);

// Same name regardless of ASCII case; a null wanted name is "".
bool ini_name_is(IniSpan name, const char* wanted);

// Reads up to and including the header of the first section of that name
// (nothing for the unnamed section). false when there is none.
bool ini_find_section(FILE* fp, const char* section, char* line);
// Reads the section's next entry into line (kIniLineSize bytes); false at
// the next line starting with '[' or at the end of the file.
bool ini_next_entry(FILE* fp, char* line, IniSpan* key, const char** value);
// The first entry of that name in the section; *value points into line.
bool ini_find_key(FILE* fp, const char* section, const char* key, char* line, const char** value);

// A value as the file holds it made ready for the caller: trailing comment
// and blanks dropped, surrounding quotes removed, cut to size-1 and
// terminated. out may lie in the same buffer at or before value. Returns
// the length.
size_t ini_clean_value(const char* value, char* out, size_t size);

// "[name]\n"; nothing for an empty name.
void ini_write_section(FILE* fp, const char* name);
// "key=value\n", the value quoted when it would not read back as given.
void ini_write_entry(FILE* fp, const char* key, const char* value);
