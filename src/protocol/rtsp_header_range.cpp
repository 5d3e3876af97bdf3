/*
 * Parses an RTSP Range header value into rtsp_header_range_t, with times in milliseconds.
 * rtsp_header_range resets the result, then walks the ';'-separated specifiers, skipping leading
 * blanks before each one. range_specifier picks the unit by its prefix and hands read_interval the
 * matching time reader: npt, clock, or smpte at 33 or 40 ms a frame, while time= fills only
 * range->time. Later specifiers overwrite earlier ones, and unknown specifiers, along with any
 * text after a parsed interval up to the next ';', are passed over. The first specifier that fails
 * makes the whole call return -1.
 */
#include "protocol/rtsp_header_range.h"

#include "protocol/text_scan.h"

#include <climits>
#include <cstring>

using protocol_text::is_digit;
using protocol_text::read_decimal;
using protocol_text::starts_with_nocase;

namespace {

// Large enough for any real time, small enough that ms never overflow.
constexpr unsigned long long kMaxSeconds = 1000000000000ull;

// Characters that end an interval's optional end time, so 'npt=5-' and 'npt=5-;...' both leave the
// end open.
bool at_specifier_end(char c)
{
    return c == '\0' || c == ',' || c == ';' || c == '\r' || c == '\n';
}

// Gives read_decimal the bound of the NUL-terminated input.
const char* scan_end(const char* p)
{
    return p + strlen(p);
}

// Reads exactly n digits.
bool read_fixed(const char** p, int n, unsigned* value)
{
    // The NUL terminator is not a digit, so a short string fails here before anything past its end
    // is read; *p moves only on success.
    unsigned v = 0;
    for (int i = 0; i < n; ++i) {
        if (!is_digit((*p)[i])) return false;
        v = v * 10 + ((*p)[i] - '0');
    }
    *p += n;
    *value = v;
    return true;
}

// "." and a decimal fraction of a second: its first three digits in ms.
uint64_t read_fraction_ms(const char** p)
{
    // Examples: '.5' gives 500; '.12345' gives 123 with all five digits consumed; a bare '.' gives
    // 0 and consumes the dot; with no '.', *p stays where it was.
    const char* s = *p;
    if (*s != '.') return 0;
    ++s;
    uint64_t ms = 0;
    int digits = 0;
    for (; is_digit(*s); ++s, ++digits) {
        if (digits < 3) ms = ms * 10 + (*s - '0');
    }
    for (int i = digits; i < 3; ++i) ms *= 10;
    *p = s;
    return ms;
}

// Seconds or hh:mm:ss (minutes and seconds modulo 60), optionally with a
// fraction; returns false when no time is there.
bool rtsp_header_range_npt_time(const char** p, uint64_t* ms)
{
    const char* s = *p;
    const char* end = scan_end(s);
    unsigned long long a = 0;
    if (read_decimal(&s, end, kMaxSeconds, &a) <= 0) return false;
    uint64_t seconds = a;
    if (*s == ':') {
        unsigned long long mm = 0, ss = 0;
        ++s;
        if (read_decimal(&s, end, kMaxSeconds, &mm) <= 0 || *s != ':') return false;
        ++s;
        if (read_decimal(&s, end, kMaxSeconds, &ss) <= 0) return false;
        // Example: '1:75:03.5' gives 3600 + 15*60 + 3 = 4503 s, so 4503500 ms; hours are not
        // reduced.
        seconds = a * 3600 + (mm % 60) * 60 + ss % 60;
    }
    *ms = seconds * 1000 + read_fraction_ms(&s);
    *p = s;
    return true;
}

// hh:mm:ss[:frames][.subframes]; hours modulo 24, minutes modulo 60;
// subframes are ignored.
bool rtsp_header_range_smpte_time(const char** p, int frame_ms, uint64_t* ms)
{
    const char* s = *p;
    const char* end = scan_end(s);
    unsigned long long part[4] = {0, 0, 0, 0};
    // Three colon-separated fields are required; a fourth, frames, is optional.
    for (int i = 0; i < 3; ++i) {
        if (i > 0 && *s++ != ':') return false;
        if (read_decimal(&s, end, kMaxSeconds, &part[i]) <= 0) return false;
    }
    // Example at 33 ms a frame: '10:07:33:05' gives (36000 + 420 + 33) * 1000 + 5*33 = 36453165
    // ms; seconds are not reduced.
    if (*s == ':') {
        ++s;
        if (read_decimal(&s, end, kMaxSeconds, &part[3]) <= 0) return false;
    }
    // Subframes are read only to be skipped and the read's result is ignored, so a bare trailing
    // '.' is accepted.
    if (*s == '.') {
        unsigned long long subframes = 0;
        ++s;
        read_decimal(&s, end, ULLONG_MAX, &subframes);
    }
    *ms = ((part[0] % 24) * 3600 + (part[1] % 60) * 60 + part[2]) * 1000 + part[3] * frame_ms;
    *p = s;
    return true;
}

int64_t days_from_civil(int64_t y, unsigned m, unsigned d)
{
    // Counts years from March, so February falls last and leap days need no special case; the
    // result is days since the Unix epoch, which itself gives 0.
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // Day of the March-based year: March is month 0 and (153*m + 2)/5 gives each month's first
    // day, so m = 1 (April) gives 31.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

unsigned days_in_month(unsigned year, unsigned month)
{
    static const unsigned days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Gregorian rule: a year divisible by 100 but not by 400 keeps 28 days in February.
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : days[month - 1];
}

// YYYYMMDDThhmmss[.fraction][Z] as ms since 1970-01-01 UTC.
bool rtsp_header_range_clock_time(const char** p, uint64_t* ms)
{
    const char* s = *p;
    unsigned year, month, day, hour, minute, second;
    if (!read_fixed(&s, 4, &year) || !read_fixed(&s, 2, &month) || !read_fixed(&s, 2, &day)) return false;
    if (*s != 'T' && *s != 't') return false;
    ++s;
    if (!read_fixed(&s, 2, &hour) || !read_fixed(&s, 2, &minute) || !read_fixed(&s, 2, &second)) return false;
    // A second of 60 is allowed for a leap second; years before 1970 are refused, which keeps days
    // non-negative for the unsigned cast below.
    if (year < 1970 || month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 ||
        minute > 59 || second > 60)
        return false;
    uint64_t fraction = read_fraction_ms(&s);
    // Only a Z suffix is taken, and the time is read as UTC.
    if (*s == 'Z' || *s == 'z') ++s;
    uint64_t days = static_cast<uint64_t>(days_from_civil(year, month, day));
    *ms = ((days * 24 + hour) * 60 + minute) * 60000 + second * 1000ull + fraction;
    *p = s;
    return true;
}

using TimeReader = bool (*)(const char**, uint64_t*);

// "start-[end]" with the given time reader; "now" and an empty start are
// allowed where allow_now says.
bool read_interval(const char** p, rtsp_header_range_t* range, TimeReader read_time, bool allow_now)
{
    const char* s = *p;
    range->from = 0;
    if (allow_now && starts_with_nocase(s, "now")) {
        range->from_value = RTSP_RANGE_TIME_NOW;
        s += 3;
    } else if (allow_now && *s == '-') {
        range->from_value = RTSP_RANGE_TIME_NOVALUE;
    } else {
        if (!read_time(&s, &range->from)) return false;
        range->from_value = RTSP_RANGE_TIME_NORMAL;
    }
    // A start without '-' fails, so 'npt=5' alone is rejected.
    if (*s != '-') return false;
    ++s;
    range->to = 0;
    // The 'now' check is made for the start only.
    if (at_specifier_end(*s)) {
        range->to_value = RTSP_RANGE_TIME_NOVALUE;
    } else {
        if (!read_time(&s, &range->to)) return false;
        range->to_value = RTSP_RANGE_TIME_NORMAL;
    }
    *p = s;
    return true;
}

bool smpte30(const char** p, uint64_t* ms)
{
    // 33 and 40 are whole milliseconds per frame at 30 and 25 frames per second.
    return rtsp_header_range_smpte_time(p, 33, ms);
}

bool smpte25(const char** p, uint64_t* ms)
{
    return rtsp_header_range_smpte_time(p, 40, ms);
}

bool rtsp_header_range_smpte(const char** p, rtsp_header_range_t* range, int type)
{
    range->type = type;
    return read_interval(p, range, type == RTSP_RANGE_SMPTE_25 ? smpte25 : smpte30, false);
}

// One range specifier at *p; false when it does not parse.
bool range_specifier(const char** p, rtsp_header_range_t* range)
{
    struct Unit {
        const char* prefix;
        int type;
    };
    // smpte-30-drop maps to the same type and 33 ms frames as plain smpte.
    static const Unit smpte[] = {{"smpte-30-drop=", RTSP_RANGE_SMPTE},
                                 {"smpte-25=", RTSP_RANGE_SMPTE_25},
                                 {"smpte=", RTSP_RANGE_SMPTE}};
    if (starts_with_nocase(*p, "npt=")) {
        *p += 4;
        range->type = RTSP_RANGE_NPT;
        return read_interval(p, range, rtsp_header_range_npt_time, true);
    }
    if (starts_with_nocase(*p, "clock=")) {
        *p += 6;
        range->type = RTSP_RANGE_CLOCK;
        return read_interval(p, range, rtsp_header_range_clock_time, false);
    }
    for (const Unit& u : smpte) {
        if (starts_with_nocase(*p, u.prefix)) {
            *p += strlen(u.prefix);
            return rtsp_header_range_smpte(p, range, u.type);
        }
    }
    if (starts_with_nocase(*p, "time=")) {
        *p += 5;
        // time= sets only range->time, leaving the type and interval as they were.
        return rtsp_header_range_clock_time(p, &range->time);
    }
    return true; // other specifiers are skipped
}

} // namespace

int rtsp_header_range(const char* value, rtsp_header_range_t* range)
{
    // Zeroed first so that fields no specifier sets read as 0, with both ends marked as having no
    // value.
    memset(range, 0, sizeof(*range));
    range->from_value = range->to_value = RTSP_RANGE_TIME_NOVALUE;
    const char* p = value;
    for (;;) {
        while (protocol_text::is_blank(*p)) ++p;
        if (!range_specifier(&p, range)) return -1;
        // Moves to the next ';', skipping whatever followed the specifier; when there is none,
        // parsing ends with 0.
        p = strchr(p, ';');
        if (!p) return 0;
        ++p;
    }
}
