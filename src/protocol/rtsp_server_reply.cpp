/*
 * Builds RTSP/1.0 replies in the connection's fixed reply buffer and hands each to the send
 * callback of the server's handler. Most builders format their extra headers into a local buffer
 * with Text and pass them to reply2. reply2 adds the status line, CSeq, Date, User-Agent, the
 * stored Session and Content-Length. The DESCRIBE and ANNOUNCE builders write the whole reply
 * themselves and send it through send_formatted. A reply that overflows the reply buffer is
 * replaced by a 513 reply, while an extra header block that overflows its local buffer returns -1
 * with nothing sent.
 */
#include "protocol/rtsp_server.h"

#include "protocol/rtsp_server_internal.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <initializer_list>

namespace {

constexpr char kUserAgent[] = "dazi-v2020";
constexpr char kPublic[] = "Public: DESCRIBE,SETUP,TEARDOWN,PLAY,PAUSE,ANNOUNCE,RECORD,GET_PARAMETER,SET_PARAMETER\r\n";
// Room for the extra headers of SETUP, PLAY and GET_PARAMETER replies; RECORD uses 128 bytes.
constexpr int kExtraHeaderSize = 1024;

// printf-style appending into a fixed buffer that remembers overflow.
class Text {
public:
    // Empties the buffer at once, so a Text that adds nothing still holds a valid empty string;
    // size must be at least 1.
    Text(char* buffer, int size) : buffer_(buffer), size_(size) { buffer_[0] = '\0'; }

    __attribute__((format(printf, 2, 3))) void add(const char* format, ...)
    {
        // Once overflowed, later adds are ignored, so a caller checks length() only once at the
        // end.
        if (length_ < 0) return;
        va_list args;
        va_start(args, format);
        int n = vsnprintf(buffer_ + length_, size_ - length_, format, args);
        va_end(args);
        // n counts the full output, and a fit also needs a byte for the terminator: with size 16
        // and length 10 the room is 6, so a 6-character add gives -1 and a 5-character add gives
        // length 15.
        length_ = n < 0 || n >= size_ - length_ ? -1 : length_ + n;
    }

    // -1 once something did not fit.
    int length() const { return length_; }

private:
    char* buffer_;
    int size_;
    int length_ = 0;
};

const char* now_rfc822(const rtsp_server_t* rtsp, char buffer[30])
{
    // A null from the formatter leaves the Date header empty rather than failing the reply.
    const char* date = rfc822_datetime_format(rtsp->clock(nullptr), buffer);
    return date ? date : "";
}

int send_reply(rtsp_server_t* rtsp, int bytes)
{
    // Without a send callback nothing is sent and -1 is returned.
    if (!rtsp->handler.send) return -1;
    return rtsp->handler.send(rtsp->sendparam, rtsp->reply, bytes);
}

// The reply behind every status reply and most builders; a reply that does
// not fit the buffer is answered 513 instead.
int reply2(rtsp_server_t* rtsp, int code, const char* header, const void* body, int bytes)
{
    char date[30];
    Text text(rtsp->reply, sizeof(rtsp->reply));
    text.add("RTSP/1.0 %d %s\r\nCSeq: %u\r\nDate: %s\r\nUser-Agent: %s\r\n", code, rtsp_get_reason_phrase(code),
             rtsp->cseq, now_rfc822(rtsp, date), kUserAgent);
    // The session stored by a SETUP reply goes into every later reply; session_timeout is in ms,
    // so 60000 shows as timeout=60.
    if (rtsp->session[0]) text.add("Session: %s;timeout=%d\r\n", rtsp->session, rtsp->session_timeout / 1000);
    if (header && header[0]) text.add("%s", header);
    text.add("Content-Length: %d\r\n\r\n", bytes);

    int n = text.length();
    // The body must fit strictly inside what the headers leave, e.g. with 2048 bytes and 200 used
    // by headers a body of at most 1847 bytes is sent; a negative body size also leads to 513.
    if (n < 0 || bytes < 0 || bytes >= static_cast<int>(sizeof(rtsp->reply)) - n) {
        // A 513 that itself does not fit ends the recursion with -1.
        if (code == 513) return -1;
        return reply2(rtsp, 513, nullptr, nullptr, 0);
    }
    if (bytes > 0) memcpy(rtsp->reply + n, body, bytes);
    return send_reply(rtsp, n + bytes);
}

// A Range header for play and record replies; ms shown as seconds.
void add_range(Text& text, const int64_t* nptstart, const int64_t* nptend)
{
    if (!nptstart) return;
    if (nptend)
        text.add("Range: npt=%.3f-%.3f\r\n", *nptstart / 1000.0, *nptend / 1000.0);
    else
        text.add("Range: npt=%.3f-\r\n", *nptstart / 1000.0);
}

// A ready-formatted SDP reply; too large ones are answered 513.
int send_formatted(rtsp_server_t* rtsp, const Text& text)
{
    // The formatted text already holds the whole reply, body included, so its length is what is
    // sent.
    if (text.length() < 0) return reply2(rtsp, 513, nullptr, nullptr, 0);
    return send_reply(rtsp, text.length());
}

} // namespace

const char* rtsp_get_reason_phrase(int code)
{
    switch (code) {
    case 451: return "Parameter Not Understood";
    case 452: return "Conference Not Found";
    case 453: return "Not Enough Bandwidth";
    case 454: return "Session Not Found";
    case 455: return "Method Not Valid in This State";
    case 456: return "Header Field Not Valid for Resource";
    case 457: return "Invalid Range";
    case 458: return "Parameter Is Read-Only";
    case 459: return "Aggregate Operation Not Allowed";
    case 460: return "Only Aggregate Operation Allowed";
    case 461: return "Unsupported Transport";
    case 462: return "Destination Unreachable";
    case 505: return "RTSP Version Not Supported";
    case 551: return "Option not supported";
    }
    // Codes other than these RTSP-specific ones take their phrase from the HTTP table.
    return http_reason_phrase(code);
}

int rtsp_server_reply(rtsp_server_t* rtsp, int code)
{
    return reply2(rtsp, code, nullptr, nullptr, 0);
}

int rtsp_server_reply_options(rtsp_server_t* rtsp, int code)
{
    return reply2(rtsp, code, kPublic, nullptr, 0);
}

int rtsp_server_reply_describe(rtsp_server_t* rtsp, int code, const char* sdp, const char* content_base)
{
    // Only a 200 carries the SDP; any other code gets a plain status reply through reply2.
    if (code != 200) return rtsp_server_reply(rtsp, code);
    char date[30];
    Text text(rtsp->reply, sizeof(rtsp->reply));
    // Formatted straight into the reply buffer, this reply carries no User-Agent or stored Session
    // header.
    text.add("RTSP/1.0 200 OK\r\nCSeq: %u\r\nDate: %s\r\n", rtsp->cseq, now_rfc822(rtsp, date));
    if (content_base) text.add("Content-Base: %s\r\n", content_base);
    // Content-Length is the SDP's strlen, matching the body appended after the blank line.
    text.add("Content-Type: application/sdp\r\nContent-Length: %zu\r\n\r\n%s", strlen(sdp), sdp);
    return send_formatted(rtsp, text);
}

int rtsp_server_reply_describe1(rtsp_server_t* rtsp, int code, int port, const char* sdp, const char* session,
                                const char* content_base)
{
    if (code != 200) return rtsp_server_reply(rtsp, code);
    char date[30];
    Text text(rtsp->reply, sizeof(rtsp->reply));
    // Uses the session given here in the header, not the stored one, and names the agent in a
    // Server header.
    text.add("RTSP/1.0 200 OK\r\nCSeq: %u\r\nDate: %s\r\nPort: %d\r\nSession: %s\r\nServer: %s\r\n", rtsp->cseq,
             now_rfc822(rtsp, date), port, session, kUserAgent);
    if (content_base) text.add("Content-Base: %s\r\n", content_base);
    text.add("Content-Type: application/sdp\r\nContent-Length: %zu\r\n\r\n%s", strlen(sdp), sdp);
    return send_formatted(rtsp, text);
}

int rtsp_server_reply_setup(rtsp_server_t* rtsp, int code, const char* session, const char* transport)
{
    // An oversized session id is refused with -1 and no reply, leaving the stored session
    // unchanged.
    if (session && strlen(session) >= sizeof(rtsp->session)) return -1;
    char header[kExtraHeaderSize];
    Text text(header, sizeof(header));
    text.add("Transport: %s\r\n", transport ? transport : "");
    // The transport text must fit the extra header buffer, else -1 with nothing sent or stored.
    if (text.length() < 0) return -1;
    // Stored before the reply so that this reply and later ones carry it; a null session clears
    // it, dropping the Session header.
    snprintf(rtsp->session, sizeof(rtsp->session), "%s", session ? session : "");
    return reply2(rtsp, code, header, nullptr, 0);
}

int rtsp_server_reply_play(rtsp_server_t* rtsp, int code, const int64_t* nptstart, const int64_t* nptend,
                           const char* rtpinfo)
{
    char header[kExtraHeaderSize];
    Text text(header, sizeof(header));
    add_range(text, nptstart, nptend);
    // RTP-Info follows Range and is left out when null.
    if (rtpinfo) text.add("RTP-Info: %s\r\n", rtpinfo);
    if (text.length() < 0) return -1;
    return reply2(rtsp, code, header, nullptr, 0);
}

int rtsp_server_reply_record(rtsp_server_t* rtsp, int code, const int64_t* nptstart, const int64_t* nptend)
{
    char header[128];
    Text text(header, sizeof(header));
    add_range(text, nptstart, nptend);
    if (text.length() < 0) return -1;
    return reply2(rtsp, code, header, nullptr, 0);
}

int rtsp_server_reply_pause(rtsp_server_t* rtsp, int code)
{
    // PAUSE, TEARDOWN and SET_PARAMETER replies carry only the common headers.
    return rtsp_server_reply(rtsp, code);
}

int rtsp_server_reply_teardown(rtsp_server_t* rtsp, int code)
{
    return rtsp_server_reply(rtsp, code);
}

int rtsp_server_reply_set_parameter(rtsp_server_t* rtsp, int code)
{
    return rtsp_server_reply(rtsp, code);
}

int rtsp_server_reply_announce(rtsp_server_t* rtsp, int code)
{
    if (code != 200) return rtsp_server_reply(rtsp, code);
    char date[30];
    Text text(rtsp->reply, sizeof(rtsp->reply));
    // Ends the header with no Content-Length, as this reply has no body.
    text.add("RTSP/1.0 200 OK\r\nCSeq: %u\r\nDate: %s\r\n\r\n", rtsp->cseq, now_rfc822(rtsp, date));
    return send_formatted(rtsp, text);
}

int rtsp_server_reply_get_parameter(rtsp_server_t* rtsp, int code, const void* content, int bytes)
{
    char header[kExtraHeaderSize];
    Text text(header, sizeof(header));
    // Copies each of these headers that the parsed request carries into the reply, ahead of the
    // body.
    for (const char* name : {"Content-Type", "Content-Encoding", "Content-Language"}) {
        const char* value = http_get_header_by_name(rtsp->parser, name);
        if (value) text.add("%s: %s\r\n", name, value);
    }
    if (text.length() < 0) return -1;
    return reply2(rtsp, code, header, content, bytes);
}

int rtsp_server_reply_quib(rtsp_server_t* rtsp, const void* data, int bytes)
{
    // Here the raw data may fill the whole buffer; it is zeroed first, so bytes past the data are
    // zero.
    if (bytes < 0 || bytes > static_cast<int>(sizeof(rtsp->reply))) return -1;
    memset(rtsp->reply, 0, sizeof(rtsp->reply));
    memcpy(rtsp->reply, data, bytes);
    return send_reply(rtsp, bytes);
}

int rtsp_server_send_interleaved_data(rtsp_server_t* rtsp, const void* data, size_t bytes)
{
    if (!rtsp->handler.send) return -1;
    // Interleaved media bypass the reply buffer and go to the send callback as given.
    return rtsp->handler.send(rtsp->sendparam, data, bytes);
}
