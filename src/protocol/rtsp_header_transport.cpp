/*
 * Parses one Transport alternative. rtsp_header_transport resets the record to unicast RTP over
 * UDP, splits the text at ";" up to the first ",", CR, LF or the end, trims blanks and passes each
 * non-empty parameter to parameter. Bare tokens set the transport, delivery or append field;
 * "name=value" pairs are matched by name in any case. The number readers leave their target
 * untouched when no digits follow, and unknown parameters are skipped.
 */
#include "protocol/rtsp_header_transport.h"

#include "protocol/text_scan.h"

#include <climits>
#include <cstring>

using protocol_text::equals_nocase;
using protocol_text::is_blank;
using protocol_text::read_decimal;

namespace {

// "%d": an optional sign and digits.
bool read_int(const char** p, const char* end, int* value)
{
    // *p moves only on success, so a sign without digits after it is left unconsumed.
    const char* s = *p;
    bool negative = false;
    if (s < end && (*s == '-' || *s == '+')) negative = *s++ == '-';
    unsigned long long v = 0;
    if (read_decimal(&s, end, INT_MAX, &v) <= 0) return false;
    *value = negative ? -static_cast<int>(v) : static_cast<int>(v);
    *p = s;
    return true;
}

// "%hu": digits taken modulo 65536, as the C library's conversion does.
bool read_port(const char** p, const char* end, unsigned short* value)
{
    const char* s = *p;
    unsigned long long v = 0;
    // There is no cap here, so "70000" is read whole and then cut by the cast to 4464.
    int digits = read_decimal(&s, end, ULLONG_MAX, &v);
    if (digits <= 0) return false;
    *value = static_cast<unsigned short>(v);
    *p = s;
    return true;
}

// "%d-%d" or "%d": a single channel n gives n and n + 1.
void read_channels(const char* s, const char* end, int* first, int* second)
{
    int a = 0, b = 0;
    if (!read_int(&s, end, &a)) return;
    if (s < end && *s == '-') {
        ++s;
        if (read_int(&s, end, &b)) {
            *first = a;
            *second = b;
            return;
        }
    }
    *first = a;
    *second = static_cast<int>(static_cast<unsigned>(a) + 1u);
}

// "%hu-%hu" or "%hu": a single port p gives p rounded down to even and the next.
void read_ports(const char* s, const char* end, unsigned short* first, unsigned short* second)
{
    unsigned short a = 0, b = 0;
    if (!read_port(&s, end, &a)) return;
    if (s < end && *s == '-') {
        ++s;
        if (read_port(&s, end, &b)) {
            *first = a;
            *second = b;
            return;
        }
    }
    *first = a & ~1u;
    *second = static_cast<unsigned short>(*first + 1);
}

bool copy_text(char* out, size_t size, const char* s, const char* end)
{
    size_t n = end - s;
    // The text and its terminator must fit, so a 65-byte field takes at most 64 characters; on
    // failure the field is left unchanged.
    if (n >= size) return false;
    memcpy(out, s, n);
    out[n] = '\0';
    return true;
}

int parameter(rtsp_header_transport_t* t, const char* s, const char* end)
{
    size_t n = end - s;
    const char* eq = static_cast<const char*>(memchr(s, '=', n));
    if (!eq) {
        if (equals_nocase(s, n, "RTP/AVP") || equals_nocase(s, n, "RTP/AVP/UDP"))
            t->transport = RTSP_TRANSPORT_RTP_UDP;
        else if (equals_nocase(s, n, "RTP/AVP/TCP"))
            t->transport = RTSP_TRANSPORT_RTP_TCP;
        else if (equals_nocase(s, n, "RAW/RAW/UDP"))
            t->transport = RTSP_TRANSPORT_RAW;
        else if (equals_nocase(s, n, "unicast"))
            t->multicast = RTSP_TRANSPORT_UNICAST;
        else if (equals_nocase(s, n, "multicast"))
            t->multicast = RTSP_TRANSPORT_MULTICAST;
        else if (equals_nocase(s, n, "append"))
            t->append = 1;
        return 0;
    }

    size_t name_len = eq - s;
    const char* v = eq + 1;
    if (equals_nocase(s, name_len, "destination")) {
        if (!copy_text(t->destination, sizeof(t->destination), v, end)) return -1;
    } else if (equals_nocase(s, name_len, "source")) {
        if (!copy_text(t->source, sizeof(t->source), v, end)) return -1;
    } else if (equals_nocase(s, name_len, "ssrc")) {
        // Only an 8-character value is read, as hexadecimal up to its first non-hex digit:
        // "00ab12cd" gives 0xab12cd, "12zz5678" gives 0x12. Any other length leaves ssrc as it
        // was.
        if (end - v == 8) {
            unsigned int ssrc = 0;
            for (const char* c = v; c < end && protocol_text::hex_value(*c) >= 0; ++c)
                ssrc = ssrc * 16 + protocol_text::hex_value(*c);
            t->rtp.u.ssrc = ssrc;
        }
    } else if (equals_nocase(s, name_len, "layers")) {
        read_int(&v, end, &t->layer);
    } else if (equals_nocase(s, name_len, "ttl")) {
        // ttl shares the union with client_port1 and client_port2, so whichever of these comes
        // later in the header is what holds.
        read_int(&v, end, &t->rtp.m.ttl);
    } else if (equals_nocase(s, name_len, "mode")) {
        size_t len = end - v;
        // Surrounding double quotes are dropped, so mode="PLAY" and mode=play both give PLAY; any
        // other value leaves mode unchanged.
        if (len >= 2 && v[0] == '"' && v[len - 1] == '"') {
            ++v;
            len -= 2;
        }
        if (equals_nocase(v, len, "PLAY"))
            t->mode = RTSP_TRANSPORT_PLAY;
        else if (equals_nocase(v, len, "RECORD"))
            t->mode = RTSP_TRANSPORT_RECORD;
    } else if (equals_nocase(s, name_len, "interleaved")) {
        read_channels(v, end, &t->interleaved1, &t->interleaved2);
    } else if (equals_nocase(s, name_len, "client_port")) {
        read_ports(v, end, &t->rtp.u.client_port1, &t->rtp.u.client_port2);
    } else if (equals_nocase(s, name_len, "server_port")) {
        read_ports(v, end, &t->rtp.u.server_port1, &t->rtp.u.server_port2);
    } else if (equals_nocase(s, name_len, "port")) {
        read_ports(v, end, &t->rtp.m.port1, &t->rtp.m.port2);
    }
    return 0;
}

} // namespace

int rtsp_header_transport(const char* value, rtsp_header_transport_t* t)
{
    memset(t, 0, sizeof(*t));
    t->transport = RTSP_TRANSPORT_RTP_UDP;
    t->multicast = RTSP_TRANSPORT_UNICAST;

    const char* p = value;
    for (;;) {
        while (is_blank(*p)) ++p;
        const char* end = p + strcspn(p, ";,\r\n");
        const char* last = end;
        while (last > p && is_blank(last[-1])) --last;
        if (last > p && parameter(t, p, last) != 0) return -1;
        // A "," (the next alternative), CR, LF or the end stops the parse; handle_setup locates
        // later alternatives itself.
        if (*end != ';') break;
        p = end + 1;
    }
    return 0;
}
