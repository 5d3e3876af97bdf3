// Fuzz target: the parsers of header values and URIs that RTSP requests
// carry, each given the input as a NUL-terminated text.
#include "protocol/base_encoding.h"
#include "protocol/http_parser.h"
#include "protocol/rtsp_header_range.h"
#include "protocol/rtsp_header_session.h"
#include "protocol/rtsp_header_transport.h"
#include "protocol/uri.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<char> text(data, data + size);
    text.push_back('\0');
    const char* value = text.data();

    rtsp_header_transport_t transport;
    rtsp_header_transport(value, &transport);
    rtsp_header_range_t range;
    rtsp_header_range(value, &range);
    rtsp_header_session_t session;
    rtsp_header_session(value, &session);
    http_header_content_type_t content_type;
    http_header_content_type(value, &content_type);

    if (uri_t* uri = uri_parse(value, static_cast<int>(size))) {
        char path[64], user[16], password[16];
        uri_path(uri, path, sizeof(path));
        uri_userinfo(uri, user, sizeof(user), password, sizeof(password));
        uri_free(uri);
    }
    std::vector<char> out(size * 3 + 1);
    // Outputs of half the needed size reach the "does not fit" paths too.
    url_decode(value, static_cast<int>(size), out.data(), static_cast<int>(size / 2));
    url_encode(value, static_cast<int>(size), out.data(), static_cast<int>(out.size()));
    url_encode(value, static_cast<int>(size), out.data(), static_cast<int>(size / 2));
    base64_decode(out.data(), value, size);
    base32_decode(out.data(), value, size);
    base16_decode(out.data(), value, size);
    return 0;
}
