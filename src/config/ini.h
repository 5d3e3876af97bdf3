#pragma once

// Reader and writer of INI settings files (/params/conf/mpp.ini and the
// like). Every call opens the named file, does its work and closes it, so
// what one thread writes the next read of any thread sees. Section and key
// names are compared without regard to ASCII case; a null or empty section
// names the entries before the first header. All calls of the process are
// serialised by one lock, a writer also holds a file lock beside the file
// ("<file>.lock") against writers in other processes, and a write replaces
// the file in one rename, so readers need no lock.

// The value of a key cut to size-1 characters, or the default (null counts
// as empty); returns the number of characters placed. 0, buffer untouched,
// when size < 1 or key or buffer is null.
int ini_gets(const char* section, const char* key, const char* def, char* buffer, int size, const char* file);
// Decimal, or hexadecimal when the second character is x or X ("0x1F").
long ini_getl(const char* section, const char* key, long def, const char* file);
// The same, for a number the caller takes only from low to high: a stored
// number outside (one too long for its type among them) gives the default.
long ini_getl_within(const char* section, const char* key, long def, long low, long high, const char* file);
// The same, for an int: a stored number an int cannot hold gives the default.
int ini_getint(const char* section, const char* key, int def, const char* file);
float ini_getf(const char* section, const char* key, float def, const char* file);
// Y/1/T give 1, N/0/F give 0 (first character only), else the default.
int ini_getbool(const char* section, const char* key, int def, const char* file);

// Name of section header number index (from 0), or ""; returns its length.
int ini_getsection(int index, char* buffer, int size, const char* file);
// Key of entry number index (from 0) of the section, or ""; returns its length.
int ini_getkey(const char* section, int index, char* buffer, int size, const char* file);
// 1 when the section holds at least one entry.
int ini_hassection(const char* section, const char* file);
// 1 when the key exists in the section.
int ini_haskey(const char* section, const char* key, const char* file);

// Called for every entry in file order (section "" before the first
// header); returning 0 stops the walk.
typedef int (*INI_CALLBACK)(const char* section, const char* key, const char* value, void* user);
// 1 when the callback is set and the file could be read, else 0.
int ini_browse(INI_CALLBACK cb, void* user, const char* file);

// Writes the entry; a null value deletes the key, a null key the whole
// section. 1 on success, 0 on failure (the file is then unchanged). Text
// holding a control character is refused, and so is a name that would not
// be found again: a section or key with a blank at either end or longer than
// a line holds, a key starting with '[', ';' or '#' or holding '='.
int ini_puts(const char* section, const char* key, const char* value, const char* file);
int ini_putl(const char* section, const char* key, long value, const char* file);
// Written as "%f" (six decimals).
int ini_putf(const char* section, const char* key, float value, const char* file);
