/*
 * Runs each complete RTSP request through checks and on to the owner's callbacks.
 * rtsp_server_input feeds bytes to the HTTP parser. Once a request is whole, handle_request resets
 * the session and CSeq, rejects anything but RTSP/1.0 (505) or a request without CSeq (400) and
 * takes the Session header. dispatch then picks the callback by method. The parser is cleared
 * after every complete or failed message, and the replies use the session, cseq and time-out left
 * in the record.
 */
#include "protocol/rtsp_server.h"

#include "protocol/rtsp_header_range.h"
#include "protocol/rtsp_header_session.h"
#include "protocol/rtsp_server_internal.h"

#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace {

constexpr int kDefaultSessionTimeout = 60000;

bool is(const char* method, const char* name)
{
    return strcasecmp(method, name) == 0;
}

const char* session_or_null(const rtsp_server_t* rtsp)
{
    return rtsp->session[0] ? rtsp->session : nullptr;
}

// A Content-Length of 0 or below is passed on as 0 bytes.
int body_length(const http_parser_t* parser)
{
    int64_t length = http_get_content_length(parser);
    return length > 0 ? static_cast<int>(length) : 0;
}

// Each alternative is parsed into its own slot. One that fails (an over-long destination or
// source) rejects the whole SETUP with 461, as does a missing header.
int handle_setup(rtsp_server_t* rtsp, const char* uri)
{
    const char* value = http_get_header_by_name(rtsp->parser, "Transport");
    if (!value) return rtsp_server_reply(rtsp, 461);

    // Alternatives beyond the 16th are not looked at.
    rtsp_header_transport_t transports[RTSP_SERVER_MAX_TRANSPORTS];
    size_t count = 0;
    for (const char* p = value; p && count < RTSP_SERVER_MAX_TRANSPORTS; ++count) {
        if (rtsp_header_transport(p, &transports[count]) != 0) return rtsp_server_reply(rtsp, 461);
        // p becomes null when no "," is left, ending the loop with count alternatives: "a,b" gives
        // 2.
        p = strchr(p, ',');
        if (p) ++p;
    }
    return rtsp->handler.onsetup(rtsp->param, rtsp, uri, session_or_null(rtsp), transports, count);
}

// The Range start in ms, when the header parses.
const int64_t* range_start(rtsp_server_t* rtsp, int64_t* npt)
{
    const char* value = http_get_header_by_name(rtsp->parser, "Range");
    rtsp_header_range_t range;
    // A missing or unparsable header, or a from of all ones, yields no start; otherwise the start
    // in ms is written to the caller's npt.
    if (!value || rtsp_header_range(value, &range) != 0 || range.from == static_cast<uint64_t>(-1)) return nullptr;
    *npt = static_cast<int64_t>(range.from);
    return npt;
}

const double* scale_of(rtsp_server_t* rtsp, double* scale)
{
    const char* value = http_get_header_by_name(rtsp->parser, "Scale");
    if (!value) return nullptr;
    *scale = strtod(value, nullptr);
    return scale;
}

int handle_announce(rtsp_server_t* rtsp, const char* uri)
{
    const char* type = http_get_content_type(rtsp->parser);
    http_header_content_type_t content_type;
    // Anything but a parseable application/sdp Content-Type, in any case, is refused with 406
    // before onannounce sees the body.
    if (!type || http_header_content_type(type, &content_type) != 0 ||
        strcasecmp(content_type.media_type, "application") != 0 ||
        strcasecmp(content_type.media_subtype, "sdp") != 0)
        return rtsp_server_reply(rtsp, 406);
    return rtsp->handler.onannounce(rtsp->param, rtsp, uri, http_get_content(rtsp->parser),
                                    body_length(rtsp->parser));
}

// Methods match in any case. A method whose callback is null falls through to 501, except OPTIONS,
// which has a default reply. npt and scale live here so the pointers handed to a callback stay
// valid through its call.
int dispatch(rtsp_server_t* rtsp, const char* method, const char* uri)
{
    const rtsp_server_handler_t& h = rtsp->handler;
    const char* session = session_or_null(rtsp);
    int64_t npt = 0;
    double scale = 0;

    if (is(method, "OPTIONS")) {
        if (h.onoptions) return h.onoptions(rtsp->param, rtsp, uri);
        return rtsp_server_reply_options(rtsp, 200);
    }
    if (is(method, "DESCRIBE") && h.ondescribe) return h.ondescribe(rtsp->param, rtsp, uri);
    if (is(method, "SETUP") && h.onsetup) return handle_setup(rtsp, uri);
    if (is(method, "PLAY") && h.onplay) {
        // PLAY, RECORD, PAUSE and TEARDOWN need a Session header that parsed; without one the
        // reply is 454.
        if (!session) return rtsp_server_reply(rtsp, 454);
        return h.onplay(rtsp->param, rtsp, uri, session, range_start(rtsp, &npt), scale_of(rtsp, &scale));
    }
    if (is(method, "RECORD") && h.onrecord) {
        if (!session) return rtsp_server_reply(rtsp, 454);
        return h.onrecord(rtsp->param, rtsp, uri, session, range_start(rtsp, &npt), scale_of(rtsp, &scale));
    }
    if (is(method, "PAUSE") && h.onpause) {
        if (!session) return rtsp_server_reply(rtsp, 454);
        return h.onpause(rtsp->param, rtsp, uri, session, range_start(rtsp, &npt));
    }
    if (is(method, "TEARDOWN") && h.onteardown) {
        if (!session) return rtsp_server_reply(rtsp, 454);
        return h.onteardown(rtsp->param, rtsp, uri, session);
    }
    if (is(method, "ANNOUNCE") && h.onannounce) return handle_announce(rtsp, uri);
    if (is(method, "GET_PARAMETER") && h.ongetparameter)
        return h.ongetparameter(rtsp->param, rtsp, uri, session, http_get_content(rtsp->parser),
                                body_length(rtsp->parser));
    if (is(method, "SET_PARAMETER") && h.onsetparameter)
        return h.onsetparameter(rtsp->param, rtsp, uri, session, http_get_content(rtsp->parser),
                                body_length(rtsp->parser));
    return rtsp_server_reply(rtsp, 501);
}

int handle_request(rtsp_server_t* rtsp)
{
    http_parser_t* parser = rtsp->parser;

    // Every reply to this request, error replies included, carries this
    // request's CSeq and no session left over from an earlier one.
    rtsp->session[0] = '\0';
    rtsp->session_timeout = kDefaultSessionTimeout;
    unsigned int cseq = 0;
    bool has_cseq = http_get_header_by_name2(parser, "CSeq", &cseq) == 0;
    rtsp->cseq = cseq;

    char protocol[HTTP_PROTOCOL_MAX + 1];
    int major = 0, minor = 0;
    http_get_version(parser, protocol, &major, &minor);
    // The version is checked first, so a request failing both checks gets 505.
    if (strcasecmp(protocol, "RTSP") != 0 || major != 1 || minor != 0) return rtsp_server_reply(rtsp, 505);
    if (!has_cseq) return rtsp_server_reply(rtsp, 400);

    const char* value = http_get_header_by_name(parser, "Session");
    rtsp_header_session_t session;
    // A Session header that fails to parse (identifier over 127 characters) is ignored, leaving no
    // session.
    if (value && rtsp_header_session(value, &session) == 0) {
        // Both buffers are 128 bytes, so the terminator comes along.
        memcpy(rtsp->session, session.session, sizeof(rtsp->session));
        rtsp->session_timeout = session.timeout;
    }
    return dispatch(rtsp, http_get_request_method(parser), http_get_request_uri(parser));
}

} // namespace

rtsp_server_t* rtsp_server_create(const char* ip, unsigned short port, const rtsp_server_handler_t* handler,
                                  void* param, void* sendparam)
{
    // calloc leaves the session empty and cseq 0 until a request sets them.
    auto* rtsp = static_cast<rtsp_server_t*>(calloc(1, sizeof(rtsp_server_t)));
    if (!rtsp) return nullptr;
    rtsp->parser = http_parser_create(HTTP_PARSER_REQUEST, nullptr, nullptr);
    if (!rtsp->parser) {
        free(rtsp);
        return nullptr;
    }
    if (ip) {
        strncpy(rtsp->ip, ip, sizeof(rtsp->ip) - 1);
        rtsp->ip[sizeof(rtsp->ip) - 1] = '\0';
    }
    rtsp->port = port;
    rtsp->handler = *handler;
    rtsp->param = param;
    rtsp->sendparam = sendparam;
    rtsp->session_timeout = kDefaultSessionTimeout;
    rtsp->clock = time;
    return rtsp;
}

int rtsp_server_destroy(rtsp_server_t* rtsp)
{
    if (!rtsp) return 0;
    // onclose is called before anything is freed.
    if (rtsp->handler.onclose) rtsp->handler.onclose(rtsp->sendparam);
    http_parser_destroy(rtsp->parser);
    free(rtsp);
    return 0;
}

int rtsp_server_input(rtsp_server_t* rtsp, const void* data, size_t* bytes)
{
    int r = http_parser_input(rtsp->parser, data, bytes);
    if (r < 0) {
        // An owner that keeps the connection goes on with the next message.
        http_parser_clear(rtsp->parser);
        return r;
    }
    // 1 or 2: the request is incomplete, and the parser keeps what it has for the next call.
    if (r > 0) return r;
    r = handle_request(rtsp);
    // Cleared only after the callbacks have run, since they read headers and body from the parser.
    http_parser_clear(rtsp->parser);
    return r;
}

const char* rtsp_server_get_header(rtsp_server_t* rtsp, const char* name)
{
    return http_get_header_by_name(rtsp->parser, name);
}

unsigned int rtsp_server_get_cseq(rtsp_server_t* rtsp)
{
    return rtsp->cseq;
}

const char* rtsp_server_get_client(rtsp_server_t* rtsp, unsigned short* port)
{
    if (port) *port = rtsp->port;
    return rtsp->ip;
}

void rtsp_server_set_session_timeout(rtsp_server_t* rtsp, int seconds)
{
    // Seconds become ms: 30 gives 30000. handle_request puts the default back at every request, so
    // this holds only for replies to the current one.
    rtsp->session_timeout = seconds * 1000;
}

void rtsp_server_set_body_limit(rtsp_server_t* rtsp, size_t bytes)
{
    http_parser_set_body_limit(rtsp->parser, bytes);
}
