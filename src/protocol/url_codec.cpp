/*
 * Converts text to and from form-style URL encoding. url_encode copies unreserved bytes, turns
 * blanks into "+" and escapes every other byte as uppercase "%XX"; url_decode reverses this and
 * also reads "%%" as one "%". Both write into the caller's buffer and return the length without
 * the NUL. Both return -1 when the buffer runs out, and add the NUL only when a byte is left over.
 */
#include "protocol/uri.h"

#include "protocol/text_scan.h"

#include <cstring>

namespace {

bool is_unreserved(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.' || c == '~';
}

void terminate(char* out, int n, int size)
{
    if (n < size) out[n] = '\0';
}

} // namespace

int url_encode(const char* in, int bytes, char* out, int size)
{
    static const char hex[] = "0123456789ABCDEF";
    if (bytes < 0) bytes = static_cast<int>(strlen(in));
    int n = 0;
    for (int i = 0; i < bytes; ++i) {
        auto c = static_cast<unsigned char>(in[i]);
        if (is_unreserved(c) || c == ' ') {
            // size counts bytes for the output, not a separate NUL slot: a 3-byte result in a
            // buffer of 3 succeeds and returns 3 without a terminator.
            if (n + 1 > size) return -1;
            out[n++] = c == ' ' ? '+' : static_cast<char>(c);
        } else {
            if (n + 3 > size) return -1;
            out[n++] = '%';
            // High nibble first, then low: the byte 0x2F gives "%2F".
            out[n++] = hex[c >> 4];
            out[n++] = hex[c & 0x0F];
        }
    }
    terminate(out, n, size);
    return n;
}

int url_decode(const char* in, int bytes, char* out, int size)
{
    if (bytes < 0) bytes = static_cast<int>(strlen(in));
    int n = 0;
    for (int i = 0; i < bytes;) {
        char c = in[i];
        if (c == '%') {
            if (i + 1 < bytes && in[i + 1] == '%') {
                c = '%';
                i += 2;
            } else {
                // hi is read only when two bytes follow the "%". A cut escape such as a trailing
                // "%A" leaves hi at -1, which forces lo to -1 and the failure path.
                int hi = i + 2 < bytes ? protocol_text::hex_value(in[i + 1]) : -1;
                int lo = hi >= 0 ? protocol_text::hex_value(in[i + 2]) : -1;
                if (lo < 0) {
                    terminate(out, n, size);
                    return -1;
                }
                c = static_cast<char>(hi * 16 + lo);
                i += 3;
            }
        } else {
            if (c == '+') c = ' ';
            ++i;
        }
        if (n >= size) return -1;
        out[n++] = c;
    }
    terminate(out, n, size);
    return n;
}
