#pragma once
// Character helpers shared by the protocol library's text parsers.
#include <cstddef>
#include <cstring>
#include <strings.h>

namespace protocol_text {

inline bool is_blank(int c) { return c == ' ' || c == '\t'; }

// Value of a hexadecimal digit (either case), -1 for any other character.
inline int hex_value(int c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

inline bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Reads decimal digits at *p (not past end) into *value and moves *p past
// them. Returns the count of digits, 0 when there are none, -1 when the
// number exceeds limit.
inline int read_decimal(const char** p, const char* end, unsigned long long limit, unsigned long long* value)
{
    unsigned long long v = 0;
    int digits = 0;
    const char* s = *p;
    for (; s < end && is_digit(*s); ++s, ++digits) {
        unsigned d = *s - '0';
        if (v > (limit - d) / 10) return -1;
        v = v * 10 + d;
    }
    *p = s;
    *value = v;
    return digits;
}

// True when the n characters at s equal word exactly, ignoring case.
inline bool equals_nocase(const char* s, size_t n, const char* word)
{
    size_t i = 0;
    for (; i < n; ++i) {
        if (word[i] == '\0') return false;
        int a = s[i], b = word[i];
        if (a >= 'A' && a <= 'Z') a += 'a' - 'A';
        if (b >= 'A' && b <= 'Z') b += 'a' - 'A';
        if (a != b) return false;
    }
    return word[i] == '\0';
}

// True when s begins with prefix, ignoring case.
inline bool starts_with_nocase(const char* s, const char* prefix)
{
    size_t n = 0;
    while (prefix[n]) ++n;
    return strncasecmp(s, prefix, n) == 0;
}

} // namespace protocol_text
