/*
 * Splits a Content-Type value into media type, subtype and at most three parameters. Parameter
 * names and values point into the input without a terminator, so their lengths bound them. For
 * "text/html; charset=utf-8" it gives "text", "html", and charset with the value utf-8 of length
 * 5.
 */
#include "protocol/http_parser.h"

#include "protocol/text_scan.h"

#include <cstring>

using protocol_text::is_blank;

namespace {

bool at_line_end(char c)
{
    return c == '\0' || c == '\r' || c == '\n';
}

// Length of text[0, n) without its trailing blanks.
size_t trimmed(const char* text, size_t n)
{
    while (n > 0 && is_blank(text[n - 1])) --n;
    return n;
}

} // namespace

int http_header_content_type(const char* text, http_header_content_type_t* out)
{
    // Zeroing first leaves the copied type and subtype terminated, since only lengths below each
    // field's size are copied.
    memset(out, 0, sizeof(*out));
    const char* p = text;
    while (is_blank(*p)) ++p;

    size_t type_len = strcspn(p, "/;\r\n");
    // The type must end at a slash and leave room for its terminator.
    if (p[type_len] != '/' || type_len >= sizeof(out->media_type)) return -1;
    memcpy(out->media_type, p, type_len);
    p += type_len + 1;

    size_t subtype_len = strcspn(p, " \t;\r\n");
    if (subtype_len >= sizeof(out->media_subtype)) return -1;
    memcpy(out->media_subtype, p, subtype_len);
    p += subtype_len;

    while (!at_line_end(*p) && out->parameter_count < 3) {
        p += strcspn(p, ";\r\n");
        if (*p != ';') break;
        ++p;
        while (is_blank(*p)) ++p;
        auto& param = out->parameters[out->parameter_count++];
        size_t name_len = strcspn(p, "=;\r\n");
        param.name = p;
        param.name_len = trimmed(p, name_len);
        p += name_len;
        // A parameter without "=" keeps its zeroed value and length.
        if (*p != '=') continue;
        ++p;
        while (is_blank(*p)) ++p;
        size_t value_len = strcspn(p, ";\r\n");
        param.value = p;
        param.value_len = trimmed(p, value_len);
        p += value_len;
    }
    return 0;
}
