#pragma once

// Flat configuration files of "key=value" lines without sections (such as
// wpa_supplicant.conf). A key matches the text before a line's first '='
// exactly: case and blanks count. Failures are written to the log.
// These calls share the settings file's lock; a rewrite replaces the file in
// one rename.

#include <cstddef>

// The value behind '=' of the first line with this key, line end removed,
// cut to size-1 characters and terminated. 1 found, 0 not found, -1 when
// the file cannot be opened (or a null argument / size 0).
int ReadConfig(const char* file, const char* key, char* value, size_t size);
// The same without the value's first and last characters (its quotes);
// a value of fewer than two characters gives "".
int ReadConfig2(const char* file, const char* key, char* value, size_t size);
// 1 when some line, its line feed removed, equals text; 0 if none; -1.
int ReadConfig1(const char* file, const char* text);

constexpr size_t kDnsEntrySize = 32;
// For each line holding prefix and not starting with '#': the text from the
// prefix's length on, line feed removed, cut to 31 characters, goes into
// entries[*count] and *count grows; stops when *count reaches capacity.
// 0, or -1 when the file cannot be opened.
int ReadDNS(const char* file, const char* prefix, char (*entries)[kDnsEntrySize], int* count, int capacity);

// The rewriters return 0 on success, -1 on failure (file unchanged). Text
// holding a control character is refused.

// Every line with this key becomes key="value".
int AltConfig(const char* file, const char* key, const char* value);
// Every line with this key becomes key=value; appended when there is none.
int AddOrAltConfig(const char* file, const char* key, const char* value);
// Drops every line with this key.
int DeleteConfig(const char* file, const char* key);
// Every line starting with prefix (which holds its own separator, as in
// "ssid=") becomes prefix followed by value; appended when there is none.
int change_Config(const char* file, const char* prefix, const char* value);
