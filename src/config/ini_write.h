#pragma once

// The INI writer's core on a file's text held in memory, for a caller that
// changes several files and stores them together (ConfigTransaction).
// ini_puts is this core applied to the file on disk.

#include <optional>
#include <string>

// Whether ini_puts takes the entry: no control character in it, and names
// that would be found again.
bool ini_put_allowed(const char* section, const char* key, const char* value);

// Makes in `text` the change ini_puts(section, key, value) makes in a file
// holding it; no text stands for a missing file, which an entry with a
// value creates. The text stays as it is wherever ini_puts would not write.
// false, text unchanged, when the memory for the new text runs out.
bool ini_put_text(std::optional<std::string>* text, const char* section, const char* key, const char* value);
