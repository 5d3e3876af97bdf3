#pragma once

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

// A bounded text buffer that log lines are streamed into. Text that does not
// fit is dropped, so a log call never allocates and never overflows.
class LogStream {
public:
    static constexpr size_t kCapacity = 4000;

    LogStream& operator<<(bool v) { return append(v ? "1" : "0", 1); }
    LogStream& operator<<(char v) { return append(&v, 1); }
    LogStream& operator<<(short v) { return formatInteger(static_cast<long long>(v)); }
    LogStream& operator<<(unsigned short v) { return formatInteger(static_cast<unsigned long long>(v)); }
    LogStream& operator<<(int v) { return formatInteger(static_cast<long long>(v)); }
    LogStream& operator<<(unsigned int v) { return formatInteger(static_cast<unsigned long long>(v)); }
    LogStream& operator<<(long v) { return formatInteger(static_cast<long long>(v)); }
    LogStream& operator<<(unsigned long v) { return formatInteger(static_cast<unsigned long long>(v)); }
    LogStream& operator<<(long long v) { return formatInteger(v); }
    LogStream& operator<<(unsigned long long v) { return formatInteger(v); }
    LogStream& operator<<(float v) { return *this << static_cast<double>(v); }
    LogStream& operator<<(double v);
    LogStream& operator<<(const void* p);
    LogStream& operator<<(const char* s) { return s ? append(s, strlen(s)) : append("(null)", 6); }
    LogStream& operator<<(const unsigned char* s) { return *this << reinterpret_cast<const char*>(s); }
    LogStream& operator<<(const std::string& s) { return append(s.data(), s.size()); }
    LogStream& operator<<(std::string_view s) { return append(s.data(), s.size()); }

    // The text a printf format makes, cut where the buffer ends. One call is
    // one line: the line ends the format's own line breaks stood for are
    // left out at either end, and one inside becomes a blank, so that a
    // line written for a console keeps its words and never splits the log.
    LogStream& format(const char* fmt, ...) __attribute__((format(printf, 2, 3)));

    LogStream& append(const char* data, size_t len);
    std::string_view text() const { return {buf_, len_}; }
    size_t avail() const { return kCapacity - len_; }
    void reset() { len_ = 0; }

private:
    LogStream& formatInteger(long long v);
    LogStream& formatInteger(unsigned long long v);

    char buf_[kCapacity];
    size_t len_ = 0;
};
