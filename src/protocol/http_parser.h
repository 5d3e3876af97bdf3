#pragma once
// Incremental parser of HTTP-style messages (RTSP and HTTP requests and
// replies): fed arbitrary slices of a byte stream, it reports when one whole
// message is in hand. Also the reason-phrase table, the RFC 822 date and the
// Content-Type splitter used by the RTSP replies.
#include <cstddef>
#include <cstdint>
#include <ctime>

struct http_parser_t;

enum {
    HTTP_PARSER_RESPONSE = 0,
    HTTP_PARSER_REQUEST = 1,
};

// Longest protocol name of a start line ("RTSP", "HTTP").
constexpr int HTTP_PROTOCOL_MAX = 16;

// Receives body bytes as they arrive, with their offset in the body. Without
// it the body stays in the parser and http_get_content returns it.
typedef void (*http_parser_ondata)(void* param, const void* data, size_t bytes, size_t offset);

http_parser_t* http_parser_create(int mode, http_parser_ondata ondata, void* param);
void http_parser_destroy(http_parser_t* parser);
// Ready for the next message; the mode is kept.
void http_parser_clear(http_parser_t* parser);
void http_parser_reset(http_parser_t* parser, int mode);

// Feeds *bytes bytes. Returns 0 when one message is complete (*bytes then
// holds the count of bytes not consumed, to be fed again after
// http_parser_clear), 1 when more input is needed in the start line or
// headers, 2 when more input is needed in the body, -1 for a malformed
// message and -12 when the message is too large (a start line and headers
// over 64 KiB, more than 256 header lines, a stored body over 64 MiB) or
// memory ran out.
// A reply whose body runs to the end of the connection completes when
// input is called with 0 bytes.
int http_parser_input(http_parser_t* parser, const void* data, size_t* bytes);
// The most body bytes the parser stores for one message (64 MiB unless set
// lower; bytes handed to ondata are not stored); a message with a longer
// body is refused with a negative result, as one over 64 MiB is.
void http_parser_set_body_limit(http_parser_t* parser, size_t bytes);

// Accessors, valid after a complete message.
int http_get_version(const http_parser_t* parser, char protocol[HTTP_PROTOCOL_MAX + 1], int* major, int* minor);
int http_get_status_code(const http_parser_t* parser);
const char* http_get_status_reason(const http_parser_t* parser);
const char* http_get_request_method(const http_parser_t* parser);
const char* http_get_request_uri(const http_parser_t* parser);
const void* http_get_content(const http_parser_t* parser);
int64_t http_get_content_length(const http_parser_t* parser); // -1 when absent
int http_get_connection(const http_parser_t* parser);         // 1 close, 0 other, -1 absent
int http_get_header_count(const http_parser_t* parser);
int http_get_header(const http_parser_t* parser, int index, const char** name, const char** value);
// First header whose name matches, ignoring case; null when absent.
const char* http_get_header_by_name(const http_parser_t* parser, const char* name);
// The header read as an unsigned decimal integer; -1 when absent, or when
// its value is not only digits or does not fit 32 bits.
int http_get_header_by_name2(const http_parser_t* parser, const char* name, unsigned int* value);
const char* http_get_content_type(const http_parser_t* parser);
const char* http_get_content_encoding(const http_parser_t* parser);
const char* http_get_transfer_encoding(const http_parser_t* parser);
const char* http_get_cookie(const http_parser_t* parser);
const char* http_get_location(const http_parser_t* parser);

// A process-wide body-size setting, stored for callers; the parser's own
// limits are fixed (64 KiB of headers, 64 MiB of stored body).
void http_set_max_size(size_t bytes);
size_t http_get_max_size();

// A Content-Type value split into type, subtype and up to 3 parameters
// (pointers into the text given; a parameter without "=" has no value).
struct http_header_content_type_t {
    char media_type[16];
    char media_subtype[16];
    struct {
        const char* name;
        size_t name_len;
        const char* value;
        size_t value_len;
    } parameters[3];
    int parameter_count;
};
int http_header_content_type(const char* text, http_header_content_type_t* content_type);

const char* http_reason_phrase(int code);
// "Sun, 06 Nov 1994 08:49:37 GMT" into buffer; null when it does not fit.
const char* rfc822_datetime_format(time_t seconds, char buffer[30]);
