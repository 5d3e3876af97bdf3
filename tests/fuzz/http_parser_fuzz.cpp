// Fuzz target: the message parser in both modes, and the RTSP protocol layer
// answering whatever requests come out of the same bytes, each fed whole and
// in slices; the two must agree.
#include "protocol/http_parser.h"
#include "protocol/rtsp_server.h"
#include "protocol/rtsp_server_internal.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <initializer_list>

namespace {

void add(std::string* out, const char* s)
{
    out->append(s ? s : "(null)");
    out->push_back('\n');
}

// Everything the accessors show of a complete message, as text.
void read_message(const http_parser_t* p, std::string* out)
{
    char protocol[HTTP_PROTOCOL_MAX + 1];
    int major, minor;
    http_get_version(p, protocol, &major, &minor);
    *out += std::string(protocol) + "/" + std::to_string(major) + "." + std::to_string(minor) + " " +
            std::to_string(http_get_status_code(p)) + "\n";
    for (const char* s : {http_get_request_method(p), http_get_request_uri(p), http_get_status_reason(p),
                          http_get_content_type(p), http_get_content_encoding(p), http_get_transfer_encoding(p),
                          http_get_cookie(p), http_get_location(p)})
        add(out, s);
    for (int i = 0; i < http_get_header_count(p); ++i) {
        const char *name, *value;
        if (http_get_header(p, i, &name, &value) == 0) *out += std::string(name) + ": " + value + "\n";
    }
    int64_t length = http_get_content_length(p);
    const auto* body = static_cast<const char*>(http_get_content(p));
    *out += std::to_string(length) + " " + std::to_string(http_get_connection(p)) + "\n";
    out->append(body, length >= 0 ? static_cast<size_t>(length) : strlen(body));
    unsigned cseq = 0;
    *out += "\ncseq " + std::to_string(http_get_header_by_name2(p, "CSeq", &cseq)) + " " + std::to_string(cseq) + "\n";
}

// The messages found in the stream fed in slices, and how it ended.
std::string parse(int mode, const uint8_t* data, size_t size, size_t slice)
{
    std::string out;
    http_parser_t* p = http_parser_create(mode, nullptr, nullptr);
    size_t at = 0;
    int r = 1;
    while (at < size) {
        size_t n = size - at < slice ? size - at : slice;
        size_t left = n;
        r = http_parser_input(p, data + at, &left);
        at += n - left;
        if (r < 0) break;
        if (r == 0) {
            read_message(p, &out);
            http_parser_clear(p);
        }
    }
    if (r >= 0) {
        size_t none = 0;
        r = http_parser_input(p, "", &none);
        if (r == 0) read_message(p, &out);
    }
    out += "status " + std::to_string(r) + "\n";
    http_parser_destroy(p);
    return out;
}

// Collects the replies.
int send_reply(void* sendparam, const void* data, size_t bytes)
{
    static_cast<std::string*>(sendparam)->append(static_cast<const char*>(data), bytes);
    return 0;
}

time_t fixed_clock(time_t* t)
{
    if (t) *t = 0;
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

// The replies to the requests in the stream, up to its first malformed
// message (after it, where the next message starts depends on the slicing).
std::string serve(const uint8_t* data, size_t size, size_t slice)
{
    std::string replies;
    rtsp_server_handler_t h = {nullptr,  send_reply, describe, setup,   play,      pause,
                               teardown, announce,   play,     nullptr, parameter, parameter};
    rtsp_server_t* rtsp = rtsp_server_create("127.0.0.1", 554, &h, nullptr, &replies);
    rtsp->clock = fixed_clock;
    size_t at = 0;
    while (at < size) {
        size_t n = size - at < slice ? size - at : slice;
        size_t left = n;
        int r = rtsp_server_input(rtsp, data + at, &left);
        at += n - left;
        if (r < 0) {
            replies += "error " + std::to_string(r);
            break;
        }
    }
    rtsp_server_destroy(rtsp);
    return replies;
}

void same(const std::string& whole, const std::string& sliced)
{
    if (whole != sliced) {
        fprintf(stderr, "whole and sliced parsing differ:\n--- whole\n%s\n--- sliced\n%s\n", whole.c_str(),
                sliced.c_str());
        abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    // Whole, and in slices whose size the first byte chooses, so that the
    // stream itself stays as given (captured requests seed it unchanged);
    // both must give the same messages, replies and end.
    size_t slice = size_t(1) + data[0] % 32;
    for (int mode : {HTTP_PARSER_REQUEST, HTTP_PARSER_RESPONSE})
        same(parse(mode, data, size, size), parse(mode, data, size, slice));
    same(serve(data, size, size), serve(data, size, slice));
    return 0;
}
