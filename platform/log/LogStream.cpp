#include "log/LogStream.h"

#include <cstdio>

LogStream& LogStream::append(const char* data, size_t len)
{
    if (len > avail()) len = avail();
    memcpy(buf_ + len_, data, len);
    len_ += len;
    return *this;
}

LogStream& LogStream::formatInteger(long long v)
{
    char tmp[32];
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
