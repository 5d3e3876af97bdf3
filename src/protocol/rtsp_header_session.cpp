/*
 * Splits a Session header value at its first ";" into the identifier and the time-out. The
 * time-out is read only when the parameter right after that ";" starts with "timeout=" (any case);
 * a missing, unparsable or non-finite value keeps 60000.
 */
#include "protocol/rtsp_header_session.h"

#include "protocol/text_scan.h"

#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

int rtsp_header_session(const char* value, rtsp_header_session_t* session)
{
    session->session[0] = '\0';
    session->timeout = 60000;

    size_t n = strcspn(value, ";");
    if (n >= sizeof(session->session)) return -1;
    memcpy(session->session, value, n);
    session->session[n] = '\0';
    if (value[n] != ';') return 0;

    const char* p = value + n + 1;
    while (protocol_text::is_blank(*p)) ++p;
    if (!protocol_text::starts_with_nocase(p, "timeout=")) return 0;
    char* end = nullptr;
    double seconds = strtod(p + 8, &end);
    if (end == p + 8 || !std::isfinite(seconds)) return 0;
    double ms = seconds * 1000.0;
    // Seconds become ms, clamped to 0 .. INT_MAX: "timeout=2.5" gives 2500, "timeout=-3" gives 0.
    session->timeout = ms <= 0 ? 0 : ms >= INT_MAX ? INT_MAX : static_cast<int>(ms);
    return 0;
}
