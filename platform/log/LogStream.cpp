/*
 * Fills the fixed buffer of LogStream. Every writer truncates at capacity instead of growing, and
 * number formatters go through a stack buffer and then append.
 */
#include "log/LogStream.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

LogStream& LogStream::append(const char* data, size_t len)
{
    // Text past the capacity is silently dropped; a full buffer takes nothing.
    if (len > avail()) len = avail();
    memcpy(buf_ + len_, data, len);
    len_ += len;
    return *this;
}

LogStream& LogStream::formatInteger(long long v)
{
    char tmp[32];
    // 32 bytes hold any 64-bit value, so snprintf's count always fits the buffer.
    int n = snprintf(tmp, sizeof(tmp), "%lld", v);
    return append(tmp, static_cast<size_t>(n));
}

LogStream& LogStream::formatInteger(unsigned long long v)
{
    char tmp[32];
    int n = snprintf(tmp, sizeof(tmp), "%llu", v);
    return append(tmp, static_cast<size_t>(n));
}

LogStream& LogStream::operator<<(double v)
{
    char tmp[48];
    int n = snprintf(tmp, sizeof(tmp), "%.12g", v);
    return append(tmp, static_cast<size_t>(n));
}

LogStream& LogStream::operator<<(const void* p)
{
    char tmp[32];
    int n = snprintf(tmp, sizeof(tmp), "%p", p);
    return append(tmp, static_cast<size_t>(n));
}

LogStream& LogStream::format(const char* fmt, ...)
{
    if (avail() == 0) return *this;
    char* const start = buf_ + len_;
    va_list args;
    va_start(args, fmt);
    const int wanted = vsnprintf(start, avail(), fmt, args);
    va_end(args);
    // An empty result or a formatting error adds nothing.
    if (wanted <= 0) return *this;
    // vsnprintf keeps the last byte for its terminator.
    size_t n = std::min(static_cast<size_t>(wanted), avail() - 1);
    auto line_end = [](char c) { return c == '\n' || c == '\r'; };
    size_t from = 0;
    while (from < n && line_end(start[from])) ++from;
    while (n > from && line_end(start[n - 1])) --n;
    for (size_t i = from; i < n; ++i) {
        if (line_end(start[i])) start[i] = ' ';
    }
    // Shifts the kept text to the start; len_ grows by only the kept bytes, so any terminator
    // vsnprintf left lies outside the text.
    memmove(start, start + from, n - from);
    len_ += n - from;
    return *this;
}
