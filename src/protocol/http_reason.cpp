/*
 * Turns a numeric status code into its reason phrase, and formats a time as an RFC 822 GMT date
 * for reply headers. Each table holds the phrases of one hundred-block in code order, so a code's
 * phrase sits at the index given by the code minus the block base.
 */
#include "protocol/http_parser.h"

#include <cstdio>

namespace {

const char* const k1xx[] = {"Continue", "Switching Protocols", "Processing", "Early Hints"};
const char* const k2xx[] = {"OK", "Created", "Accepted", "Non-Authoritative Information", "No Content",
                            "Reset Content", "Partial Content", "Multi-Status", "Already Reported"};
const char* const k3xx[] = {"Multiple Choices", "Move Permanently", "Found", "See Other", "Not Modified",
                            "Use Proxy", "Unused", "Temporary Redirect", "Permanent Redirect"};
const char* const k4xx[] = {
    "Bad Request", "Unauthorized", "Payment Required", "Forbidden", "Not Found", "Method Not Allowed",
    "Not Acceptable", "Proxy Authentication Required", "Request Timeout", "Conflict", "Gone",
    "Length Required", "Precondition Failed", "Request Entity Too Large", "Request-URI Too Long",
    "Unsupported Media Type", "Request Range Not Satisfiable", "Expectation Failed", "I'm a teapot",
    "", // 419
    "Bad Extension", "Extension Required", "Unprocessable Entity", "Interval Too Brief", "Failed Dependency",
    "Unordered Collection", "Upgrade Required",
    "", // 427
    "Precondition Required", "Too Many Requests", "Stale Credentials", "Request Header Fields Too Large",
    "Missing Username", "Use TLS",
    "", "", "", // 434-436
    "Allocation Mismatch", "Stale Nonce",
    "", "", // 439-440
    "Wrong Credentials", "Unsupported Transport Address"};
const char* const k5xx[] = {"Internal Server Error", "Not Implemented", "Bad Gateway", "Service Unavailable",
                            "Gateway Timeout", "HTTP Version Not Supported", "Variant Also Negotiates",
                            "Insufficient Storage", "Loop Detected", "Bandwidth Limit Exceeded", "Not Extended",
                            "Network Authentication Required",
                            "", // 512
                            "Message Too Large"};

// Each table position stands for one code, so the blank entries keep the places of unassigned
// codes; adding or dropping one would shift every later phrase, and these counts catch that.
static_assert(sizeof(k1xx) / sizeof(k1xx[0]) == 4 && sizeof(k2xx) / sizeof(k2xx[0]) == 9 &&
              sizeof(k3xx) / sizeof(k3xx[0]) == 9 && sizeof(k4xx) / sizeof(k4xx[0]) == 43 &&
              sizeof(k5xx) / sizeof(k5xx[0]) == 14, "one phrase per code");

template <size_t N>
const char* lookup(const char* const (&table)[N], int index)
{
    // An index outside the table, including a negative one, yields "unknown", while a blank slot
    // yields an empty string: 419 returns "" but 450 (index 50 of 43) returns "unknown".
    return index >= 0 && static_cast<size_t>(index) < N ? table[index] : "unknown";
}

const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

} // namespace

const char* http_reason_phrase(int code)
{
    // Integer division picks the block: 404 gives block 4 and index 4, "Not Found". Codes below
    // 100 or negative codes give block 0 or a negative block and fall through to "unknown".
    switch (code / 100) {
    case 1: return lookup(k1xx, code - 100);
    case 2: return lookup(k2xx, code - 200);
    case 3: return lookup(k3xx, code - 300);
    case 4: return lookup(k4xx, code - 400);
    case 5: return lookup(k5xx, code - 500);
    }
    return "unknown";
}

const char* rfc822_datetime_format(time_t seconds, char buffer[30])
{
    struct tm t;
    // gmtime_r fills tm_wday with 0 to 6 and tm_mon with 0 to 11, which index the name tables; it
    // fails for a time it cannot represent.
    if (!gmtime_r(&seconds, &t)) return nullptr;
    int n = snprintf(buffer, 30, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[t.tm_wday], t.tm_mday,
                     kMonths[t.tm_mon], t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
    // The date takes 29 characters plus the terminator. A year past 9999 widens the %04d field, so
    // n reaches 30 and the result is null.
    return n > 0 && n < 30 ? buffer : nullptr;
}
