// Fuzz target: the message parser in both modes, fed in slices, and the RTSP
// protocol layer answering whatever requests come out of the same bytes.
#include "protocol/http_parser.h"
#include "protocol/rtsp_server.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>

namespace {

// Touches every accessor of a complete message.
void read_message(const http_parser_t* p)
{
    char protocol[HTTP_PROTOCOL_MAX + 1];
    int major, minor;
    http_get_version(p, protocol, &major, &minor);
    volatile size_t sink = strlen(protocol);
    for (const char* s : {http_get_request_method(p), http_get_request_uri(p), http_get_status_reason(p),
                          http_get_content_type(p), http_get_content_encoding(p), http_get_transfer_encoding(p),
                          http_get_cookie(p), http_get_location(p)})
        if (s) sink = sink + strlen(s);
    for (int i = 0; i < http_get_header_count(p); ++i) {
        const char *name, *value;
        if (http_get_header(p, i, &name, &value) == 0) sink = sink + strlen(name) + strlen(value);
    }
    int64_t length = http_get_content_length(p);
    const auto* body = static_cast<const volatile char*>(http_get_content(p));
    if (length > 0) sink = sink + body[length - 1];
    unsigned cseq;
    http_get_header_by_name2(p, "CSeq", &cseq);
    (void)sink;
}

void parse(int mode, const uint8_t* data, size_t size, size_t slice)
{
    http_parser_t* p = http_parser_create(mode, nullptr, nullptr);
    size_t at = 0;
    while (at < size) {
        size_t n = size - at < slice ? size - at : slice;
        size_t left = n;
        int r = http_parser_input(p, data + at, &left);
        at += n - left;
        if (r < 0) break;
        if (r == 0) {
            read_message(p);
            http_parser_clear(p);
        }
    }
    size_t none = 0;
    if (http_parser_input(p, "", &none) == 0) read_message(p);
    http_parser_destroy(p);
}

int send_nothing(void*, const void*, size_t)
{
    return 0;
}

int describe(void*, rtsp_server_t* rtsp, const char*)
{
    return rtsp_server_reply_describe(rtsp, 200, "v=0\r\n");
}

int setup(void*, rtsp_server_t* rtsp, const char*, const char* session, const rtsp_header_transport_t t[], size_t n)
{
    return rtsp_server_reply_setup(rtsp, 200, session ? session : "s", t[n - 1].destination);
}

int play(void*, rtsp_server_t* rtsp, const char*, const char*, const int64_t* npt, const double*)
{
    return rtsp_server_reply_play(rtsp, 200, npt, npt, rtsp_server_get_header(rtsp, "RTP-Info"));
}

int pause(void*, rtsp_server_t* rtsp, const char*, const char*, const int64_t* npt)
{
    return rtsp_server_reply_record(rtsp, 200, npt, nullptr);
}

int teardown(void*, rtsp_server_t* rtsp, const char*, const char*)
{
    return rtsp_server_reply_teardown(rtsp, 200);
}

int announce(void*, rtsp_server_t* rtsp, const char*, const void*, int)
{
    return rtsp_server_reply_announce(rtsp, 200);
}

int parameter(void*, rtsp_server_t* rtsp, const char*, const char*, const void* content, int bytes)
{
    return rtsp_server_reply_get_parameter(rtsp, 200, content, bytes);
}

void serve(const uint8_t* data, size_t size, size_t slice)
{
    rtsp_server_handler_t h = {nullptr,  send_nothing, describe, setup,   play,      pause,
                               teardown, announce,     play,     nullptr, parameter, parameter};
    rtsp_server_t* rtsp = rtsp_server_create("127.0.0.1", 554, &h, nullptr, nullptr);
    size_t at = 0;
    while (at < size) {
        size_t n = size - at < slice ? size - at : slice;
        size_t left = n;
        rtsp_server_input(rtsp, data + at, &left);
        at += n - left;
    }
    rtsp_server_destroy(rtsp);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    // Whole, and in slices whose size the first byte chooses, so that the
    // stream itself stays as given (captured requests seed it unchanged).
    for (size_t slice : {size, size_t(1) + data[0] % 32}) {
        parse(HTTP_PARSER_REQUEST, data, size, slice);
        parse(HTTP_PARSER_RESPONSE, data, size, slice);
        serve(data, size, slice);
    }
    return 0;
}
