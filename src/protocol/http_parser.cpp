#include "protocol/http_parser.h"

#include "protocol/text_scan.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <strings.h>

using protocol_text::is_blank;

namespace {

// Parser states: start line, header lines, chunked body, other bodies.
enum : int {
    kLineEnd = 7,            // CR seen at the end of the start line
    kLineDone = 8,           // start line complete
    kHeaderLineStart = 100,
    kHeaderName = 101,
    kHeaderAfterName = 102,
    kHeaderColon = 103,
    kHeaderBeforeValue = 104,
    kHeaderValue = 105,
    kHeaderAfterValue = 106,
    kHeaderCr = 107,
    kChunkSizeStart = 200,
    kChunkSize = 201,
    kChunkExtension = 202,
    kChunkSizeCr = 203,
    kChunkData = 204,
    kChunkDataEnd = 205,
    kChunkTrailerStart = 206,
    kChunkTrailer = 207,
    kChunkTrailerCr = 208,
    kChunkLastCr = 209,
    kBodyByLength = 210,
    kBodyToEnd = 211,
    kComplete = 300,
};

constexpr size_t kMaxStore = 64u << 20;     // one message's stored bytes past its header block
// Start line and headers together: far more than any real message holds,
// so that a peer trickling an endless line holds no more than this.
constexpr size_t kMaxHeaderBlock = 64u << 10;
constexpr size_t kKeepBuffer = 1u << 20;    // larger buffers are released between messages
constexpr size_t kHeadPiece = 4096;         // stored at once while the header block is read
constexpr int kInitialHeaders = 16;
// More header lines than any real client sends; beyond it the message is
// refused, so one peer cannot make the table grow without end.
constexpr int kMaxHeaders = 256;
constexpr size_t kAbsent = static_cast<size_t>(-1);

enum class LineKind { Empty, Header, Continuation };

struct Header {
    size_t name, name_len, value, value_len;
};

struct Token {
    size_t offset, length;
};

std::atomic<size_t> g_max_size{0};

} // namespace

struct http_parser_t {
    int mode;
    int state;

    char* raw;
    size_t raw_size;
    size_t raw_capacity;
    size_t header_size; // where the body starts; 0 until the header block ends
    size_t scan;        // next raw byte the header states look at

    // Start line: method, URI, version (requests) or version, status, reason.
    Token token[3];
    size_t line_end;
    char protocol[HTTP_PROTOCOL_MAX + 1];
    int major, minor;
    int status_code;

    Header* headers;
    int header_count;
    int header_capacity;
    LineKind line_kind;
    Header line; // the header line being read

    int64_t content_length;
    int connection_close;
    size_t content_encoding, transfer_encoding, cookie, location; // value offsets, 0 = absent

    int64_t chunk_size;
    int64_t chunk_received;

    http_parser_ondata ondata;
    void* param;
    size_t body_delivered;
    size_t body_limit; // stored bytes past the header block, at most kMaxStore
};

namespace {

// Appends bytes to the raw buffer within the size limit; false when refused.
bool store(http_parser_t* p, const void* data, size_t bytes)
{
    const size_t limit = p->header_size ? p->header_size + p->body_limit : kMaxHeaderBlock;
    if (bytes > kMaxStore || p->raw_size + bytes > limit) return false;
    if (p->raw_capacity - p->raw_size < bytes + 1) {
        size_t step = p->raw_capacity <= 16384 ? 8192 : p->raw_capacity <= (4u << 20) ? (2u << 20) : (50u << 20);
        size_t grow = bytes + 1 > step ? bytes + 1 : step;
        // A header block never needs more than its limit: a client that
        // sends no end of headers makes the box touch no more than that.
        if (!p->header_size && p->raw_capacity + grow > kMaxHeaderBlock + 1)
            grow = kMaxHeaderBlock + 1 - p->raw_capacity;
        char* raw = static_cast<char*>(realloc(p->raw, p->raw_capacity + grow));
        if (!raw) return false;
        p->raw = raw;
        p->raw_capacity += grow;
    }
    memcpy(p->raw + p->raw_size, data, bytes);
    p->raw_size += bytes;
    p->raw[p->raw_size] = '\0';
    return true;
}

// "%16[^/]/%d.%d": protocol name, major and minor version.
bool parse_version(http_parser_t* p, const Token& t)
{
    const char* s = p->raw + t.offset;
    const char* end = s + t.length;
    const char* slash = static_cast<const char*>(memchr(s, '/', t.length));
    if (!slash || slash == s || slash - s > HTTP_PROTOCOL_MAX) return false;
    memcpy(p->protocol, s, slash - s);
    p->protocol[slash - s] = '\0';
    int* parts[2] = {&p->major, &p->minor};
    const char* c = slash + 1;
    for (int i = 0; i < 2; ++i) {
        if (i == 1) {
            if (c == end || *c != '.') return false;
            ++c;
        }
        int digits = 0, v = 0;
        for (; c < end && protocol_text::is_digit(*c) && digits < 9; ++c, ++digits)
            v = v * 10 + (*c - '0');
        if (digits == 0) return false;
        *parts[i] = v;
    }
    return true;
}

int finish_start_line(http_parser_t* p, size_t pos)
{
    if (p->line_end == kAbsent) p->line_end = pos;
    for (Token& t : p->token) {
        if (t.offset == kAbsent) t = {p->line_end, 0};
        p->raw[t.offset + t.length] = '\0';
    }
    const Token& version = p->mode == HTTP_PARSER_REQUEST ? p->token[2] : p->token[0];
    if (version.length < 5 || !parse_version(p, version)) return -1;
    if (p->mode == HTTP_PARSER_REQUEST) {
        if (p->token[0].length == 0 || p->token[1].length == 0) return -1;
    } else {
        const Token& code = p->token[1];
        if (code.length != 3) return -1;
        p->status_code = atoi(p->raw + code.offset);
    }
    p->state = kHeaderLineStart;
    return 0;
}

// Content-Length as an unsigned decimal; a negative or overflowing value is
// malformed.
int read_content_length(const char* value, int64_t* length)
{
    if (*value == '-') return -1;
    if (*value == '+') ++value;
    int64_t v = 0;
    for (; protocol_text::is_digit(*value); ++value) {
        if (v > (INT64_MAX - 9) / 10) return -1;
        v = v * 10 + (*value - '0');
    }
    *length = v;
    return 0;
}

bool transfer_is_chunked(const http_parser_t* p)
{
    return p->transfer_encoding && strcasecmp(p->raw + p->transfer_encoding, "chunked") == 0;
}

// The headers the parser itself looks at.
enum class Known { Other, ContentLength, Connection, ContentEncoding, SetCookie, Location, TransferEncoding };

// One comparison a header: its length picks the only name it can be.
Known known_header(const char* name, size_t length)
{
    auto is = [&](const char* word, Known k) {
        return (name[0] | 0x20) == (word[0] | 0x20) && strncasecmp(name, word, length) == 0 ? k : Known::Other;
    };
    switch (length) {
    case 8: return is("Location", Known::Location);
    case 10: return (name[0] | 0x20) == 'c' ? is("Connection", Known::Connection) : is("Set-Cookie", Known::SetCookie);
    case 14: return is("Content-Length", Known::ContentLength);
    case 16: return is("Content-Encoding", Known::ContentEncoding);
    case 17: return is("Transfer-Encoding", Known::TransferEncoding);
    default: return Known::Other;
    }
}

// Remembers what the parser itself needs from a header.
int header_hook(http_parser_t* p, Header& h)
{
    const char* value = p->raw + h.value;
    switch (known_header(p->raw + h.name, h.name_len)) {
    case Known::ContentLength:
        if (transfer_is_chunked(p)) return 0;
        return read_content_length(value, &p->content_length);
    case Known::Connection: p->connection_close = strcasecmp(value, "close") == 0 ? 1 : 0; break;
    case Known::ContentEncoding: p->content_encoding = h.value; break;
    case Known::SetCookie: p->cookie = h.value; break;
    case Known::Location: p->location = h.value; break;
    case Known::TransferEncoding:
        p->transfer_encoding = h.value;
        if (h.value_len > 7 && strncasecmp(value, "chunked", 7) == 0) {
            h.value_len = 7;
            p->raw[h.value + 7] = '\0';
        }
        break;
    case Known::Other: break;
    }
    return 0;
}

int add_header(http_parser_t* p)
{
    Header& line = p->line;
    if (line.name_len == 0) return -1;
    if (p->header_count >= kMaxHeaders) return -12;
    if (p->header_count + 1 >= p->header_capacity) {
        int capacity = p->header_count * 3 / 2;
        if (capacity < p->header_count + 2) capacity = p->header_count + 2;
        Header* headers = static_cast<Header*>(realloc(p->headers, capacity * sizeof(Header)));
        if (!headers) return -12;
        p->headers = headers;
        p->header_capacity = capacity;
    }
    p->raw[line.name + line.name_len] = '\0';
    p->raw[line.value + line.value_len] = '\0';
    Header& h = p->headers[p->header_count++];
    h = line;
    return header_hook(p, h);
}

// A folded line continues the previous header's value after one space.
int continue_header(http_parser_t* p)
{
    if (p->header_count == 0) return -1;
    Header& h = p->headers[p->header_count - 1];
    if (p->line.value_len == 0) return 0;
    size_t end = h.value + h.value_len;
    p->raw[end] = ' ';
    memmove(p->raw + end + 1, p->raw + p->line.value, p->line.value_len);
    h.value_len += 1 + p->line.value_len;
    p->raw[h.value + h.value_len] = '\0';
    return header_hook(p, h);
}

// After the empty line: which body, if any, follows.
void start_body(http_parser_t* p, size_t header_end)
{
    p->header_size = header_end;
    if (transfer_is_chunked(p)) {
        // A chunked body's length is its chunks', whatever a Content-Length
        // line before the Transfer-Encoding said (one after it is passed over).
        p->content_length = -1;
        p->state = kChunkSizeStart;
    } else if (p->content_length >= 0) {
        p->state = p->content_length > 0 ? kBodyByLength : kComplete;
    } else if (p->mode == HTTP_PARSER_REQUEST || strcasecmp(p->protocol, "HTTP") != 0 ||
               p->status_code == 204 || p->status_code == 304 ||
               (p->status_code >= 100 && p->status_code < 200)) {
        p->state = kComplete;
    } else {
        p->state = kBodyToEnd;
    }
}

int finish_header_line(http_parser_t* p, size_t pos)
{
    int r = 0;
    switch (p->line_kind) {
    case LineKind::Empty:
        start_body(p, pos + 1);
        return 0;
    case LineKind::Header:
        r = add_header(p);
        break;
    case LineKind::Continuation:
        r = continue_header(p);
        break;
    }
    p->state = kHeaderLineStart;
    return r;
}

// CR or LF at i ends the start line.
int end_start_line(http_parser_t* p, size_t i)
{
    p->line_end = i;
    if (p->raw[i] == '\n') return finish_start_line(p, i);
    p->state = kLineEnd;
    return 0;
}

// Start-line states 0-6: three tokens separated by blanks. A request's URI
// may hold blanks: its last token is always the version.
int start_line_char(http_parser_t* p, size_t i, bool* again)
{
    char c = p->raw[i];
    int s = p->state;
    Token& t = p->token[s / 2 < 3 ? s / 2 : 2];
    switch (s) {
    case 0:
    case 2:
    case 4:
        if (is_blank(c)) return 0;
        if (c == '\r' || c == '\n') return end_start_line(p, i);
        t = {i, 0};
        p->state = s + 1;
        return 0;
    case 1:
    case 3:
    case 5:
        if (is_blank(c) || c == '\r' || c == '\n') {
            t.length = i - t.offset;
            p->state = s + 1;
            *again = true;
        }
        return 0;
    case 6:
        if (is_blank(c)) return 0;
        if (c == '\r' || c == '\n') return end_start_line(p, i);
        if (p->mode == HTTP_PARSER_REQUEST) {
            p->token[1].length = p->token[2].offset + p->token[2].length - p->token[1].offset;
            p->state = 4;
        } else {
            p->state = 5; // the reason phrase goes on
        }
        *again = true;
        return 0;
    case kLineEnd:
        if (c != '\n') return -1;
        return finish_start_line(p, i);
    }
    return -1;
}

int header_char(http_parser_t* p, size_t i, bool* again)
{
    char c = p->raw[i];
    Header& line = p->line;
    switch (p->state) {
    case kHeaderLineStart:
        if (is_blank(c)) {
            p->line_kind = LineKind::Continuation;
            p->state = kHeaderBeforeValue;
        } else if (c == '\r' || c == '\n') {
            p->line_kind = LineKind::Empty;
            if (c == '\n') return finish_header_line(p, i);
            p->state = kHeaderCr;
        } else {
            p->line_kind = LineKind::Header;
            line = {i, 0, i, 0};
            p->state = kHeaderName;
            *again = true; // a line that begins with ":" has an empty name
        }
        return 0;
    case kHeaderName:
        if (c == ':' || is_blank(c) || c == '\r' || c == '\n') {
            line.name_len = i - line.name;
            p->state = kHeaderAfterName;
            *again = true;
        }
        return 0;
    case kHeaderAfterName:
        if (!is_blank(c)) {
            p->state = kHeaderColon;
            *again = true;
        }
        return 0;
    case kHeaderColon:
        if (c != ':') return -1;
        p->state = kHeaderBeforeValue;
        return 0;
    case kHeaderBeforeValue:
        if (!is_blank(c)) {
            line.value = i;
            line.value_len = 0;
            p->state = kHeaderValue;
            *again = true;
        }
        return 0;
    case kHeaderValue:
        if (is_blank(c) || c == '\r' || c == '\n') {
            line.value_len = i - line.value;
            p->state = kHeaderAfterValue;
            *again = true;
        }
        return 0;
    case kHeaderAfterValue:
        if (is_blank(c)) return 0;
        if (c == '\r') {
            p->state = kHeaderCr;
        } else if (c == '\n') {
            return finish_header_line(p, i);
        } else {
            p->state = kHeaderValue; // the blanks belong to the value
        }
        return 0;
    case kHeaderCr:
        if (c != '\n') return -1;
        return finish_header_line(p, i);
    }
    return -1;
}

// Where the first carriage return or line feed stands at or after `from`,
// or `end`. Eight bytes at a time: a line is mostly text.
size_t find_line_break(const char* raw, size_t from, size_t end)
{
    constexpr uint64_t kOnes = 0x0101010101010101ull, kHighs = 0x8080808080808080ull;
    size_t at = from;
    for (; at + 8 <= end; at += 8) {
        uint64_t word;
        memcpy(&word, raw + at, 8);
        const uint64_t lf = word ^ (kOnes * '\n'), cr = word ^ (kOnes * '\r');
        // A byte that was zero sets its high bit (bytes above a real hit may too).
        const uint64_t hits = ((lf - kOnes) & ~lf & kHighs) | ((cr - kOnes) & ~cr & kHighs);
        if (hits) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
            return at + static_cast<size_t>(__builtin_ctzll(hits)) / 8;
#else
            break; // the byte loop below finds it
#endif
        }
    }
    for (; at < end; ++at)
        if (raw[at] == '\r' || raw[at] == '\n') return at;
    return end;
}

// The whole line at `from`, when its end is stored: where its text ends (at
// the carriage return before the line feed, or at the line feed) and its
// line feed. kIncomplete when the line goes on past the stored bytes; -1 when
// a carriage return is not followed by a line feed, which no line may hold.
constexpr int kIncomplete = 1;
int find_line(const http_parser_t* p, size_t from, size_t* text_end, size_t* lf)
{
    const size_t at = find_line_break(p->raw, from, p->raw_size);
    if (at == p->raw_size) return kIncomplete;
    *text_end = at;
    if (p->raw[at] == '\n') {
        *lf = at;
        return 0;
    }
    if (at + 1 == p->raw_size) return kIncomplete;
    if (p->raw[at + 1] != '\n') return -1;
    *lf = at + 1;
    return 0;
}

size_t skip_blanks(const char* raw, size_t at, size_t end)
{
    while (at < end && is_blank(raw[at])) ++at;
    return at;
}

// Past the last character that is not a blank.
size_t trim_blanks(const char* raw, size_t from, size_t end)
{
    while (end > from && is_blank(raw[end - 1])) --end;
    return end;
}

// A whole start line at once: blank-separated tokens, the same pieces as
// the states of start_line_char give.
int start_line(http_parser_t* p, size_t from, size_t end, size_t lf)
{
    const char* raw = p->raw;
    Token first = {kAbsent, 0}, second = {kAbsent, 0}, last = {kAbsent, 0};
    size_t before_last_end = kAbsent; // end of the token before the last
    int count = 0;
    for (size_t at = skip_blanks(raw, from, end); at < end; at = skip_blanks(raw, at, end)) {
        size_t stop = at;
        while (stop < end && !is_blank(raw[stop])) ++stop;
        if (count >= 1) before_last_end = last.offset + last.length;
        last = {at, stop - at};
        if (count == 0) first = last;
        if (count == 1) second = last;
        ++count;
        at = stop;
    }
    p->token[0] = first;
    p->token[1] = second;
    if (count >= 3) {
        // A request's URI, a reply's reason phrase may hold blanks.
        if (p->mode == HTTP_PARSER_REQUEST) {
            p->token[1].length = before_last_end - second.offset;
            p->token[2] = last;
        } else {
            size_t third = skip_blanks(raw, second.offset + second.length, end);
            p->token[2] = {third, last.offset + last.length - third};
        }
    }
    p->line_end = end;
    return finish_start_line(p, lf);
}

// A whole header line at once, as the states of header_char read it.
int header_line(http_parser_t* p, size_t from, size_t end, size_t lf)
{
    const char* raw = p->raw;
    Header& line = p->line;
    size_t value_from;
    if (from == end) {
        p->line_kind = LineKind::Empty;
        return finish_header_line(p, lf);
    }
    if (is_blank(raw[from])) {
        p->line_kind = LineKind::Continuation;
        value_from = from;
    } else {
        p->line_kind = LineKind::Header;
        size_t name_end = from;
        while (name_end < end && raw[name_end] != ':' && !is_blank(raw[name_end])) ++name_end;
        size_t colon = skip_blanks(raw, name_end, end);
        if (colon == end || raw[colon] != ':') return -1;
        line.name = from;
        line.name_len = name_end - from;
        value_from = colon + 1;
    }
    // An empty value starts at the line's end.
    line.value = skip_blanks(raw, value_from, end);
    line.value_len = trim_blanks(raw, line.value, end) - line.value;
    return finish_header_line(p, lf);
}

// Runs the start-line and header states over the stored bytes not yet seen:
// a whole line at once where its line feed is in hand, else byte by byte.
int parse_head(http_parser_t* p)
{
    while (p->scan < p->raw_size && p->state < kChunkSizeStart) {
        if (p->state == 0 || p->state == kHeaderLineStart) {
            size_t end, lf;
            int r = find_line(p, p->scan, &end, &lf);
            if (r < 0) return r;
            if (r == 0) {
                r = p->state == 0 ? start_line(p, p->scan, end, lf) : header_line(p, p->scan, end, lf);
                if (r < 0) return r;
                p->scan = lf + 1;
                continue;
            }
        }
        // Most bytes are inside a header value: skip to its next blank or line end.
        if (p->state == kHeaderValue) {
            const char* c = p->raw + p->scan;
            while (*c != ' ' && *c != '\t' && *c != '\r' && *c != '\n' && *c != '\0') ++c;
            p->scan = c - p->raw;
            if (p->scan >= p->raw_size) break;
        }
        bool again = false;
        int r = p->state < kHeaderLineStart ? start_line_char(p, p->scan, &again)
                                            : header_char(p, p->scan, &again);
        if (r < 0) return r;
        if (!again) ++p->scan;
    }
    return 0;
}

// Hands body bytes to the callback or keeps them; false when refused.
bool deliver(http_parser_t* p, const char* data, size_t bytes)
{
    if (p->ondata) {
        p->ondata(p->param, data, bytes, p->body_delivered);
    } else if (!store(p, data, bytes)) {
        return false;
    }
    p->body_delivered += bytes;
    return true;
}

void chunk_size_done(http_parser_t* p)
{
    if (p->chunk_size > 0) {
        p->chunk_received = 0;
        p->state = kChunkData;
    } else {
        p->state = kChunkTrailerStart;
    }
}

// Chunked body; *used counts the bytes taken.
int parse_chunked(http_parser_t* p, const char* data, size_t bytes, size_t* used)
{
    size_t i = 0;
    while (i < bytes && p->state != kComplete) {
        char c = data[i];
        int hex = protocol_text::hex_value(c);
        switch (p->state) {
        case kChunkSizeStart:
            if (hex < 0) return -1;
            p->chunk_size = hex;
            p->state = kChunkSize;
            break;
        case kChunkSize:
            if (hex >= 0) {
                if (p->chunk_size > (INT64_MAX >> 4)) return -1;
                p->chunk_size = p->chunk_size * 16 + hex;
            } else if (c == ' ' || c == ';') {
                p->state = kChunkExtension;
            } else if (c == '\r') {
                p->state = kChunkSizeCr;
            } else if (c == '\n') {
                chunk_size_done(p);
            } else if (c != '\t') {
                return -1;
            }
            break;
        case kChunkExtension:
            if (c == '\r')
                p->state = kChunkSizeCr;
            else if (c == '\n')
                chunk_size_done(p);
            break;
        case kChunkSizeCr:
            if (c != '\n') return -1;
            chunk_size_done(p);
            break;
        case kChunkData: {
            size_t take = bytes - i;
            if (static_cast<int64_t>(take) > p->chunk_size - p->chunk_received)
                take = static_cast<size_t>(p->chunk_size - p->chunk_received);
            if (!deliver(p, data + i, take)) return -12;
            p->chunk_received += take;
            i += take;
            if (p->chunk_received == p->chunk_size) p->state = kChunkDataEnd;
            continue;
        }
        case kChunkDataEnd:
            if (c == '\n') p->state = kChunkSizeStart;
            break;
        case kChunkTrailerStart:
            if (c == '\n')
                p->state = kComplete;
            else if (c == '\r')
                p->state = kChunkLastCr;
            else
                p->state = kChunkTrailer;
            break;
        case kChunkTrailer:
            if (c == '\n')
                p->state = kChunkTrailerStart;
            else if (c == '\r')
                p->state = kChunkTrailerCr;
            break;
        case kChunkTrailerCr:
            if (c != '\n') return -1;
            p->state = kChunkTrailerStart;
            break;
        case kChunkLastCr:
            if (c != '\n') return -1;
            p->state = kComplete;
            break;
        }
        ++i;
    }
    *used = i;
    return 0;
}

int parse_body(http_parser_t* p, const char* data, size_t bytes, size_t* used)
{
    *used = 0;
    if (p->state == kBodyByLength) {
        size_t take = bytes;
        size_t left = static_cast<size_t>(p->content_length) - p->body_delivered;
        if (take > left) take = left;
        if (!deliver(p, data, take)) return -1;
        *used = take;
        if (p->body_delivered == static_cast<size_t>(p->content_length)) p->state = kComplete;
        return 0;
    }
    if (p->state == kBodyToEnd) {
        if (!deliver(p, data, bytes)) return -1;
        *used = bytes;
        return 0;
    }
    return parse_chunked(p, data, bytes, used);
}

int status_of(const http_parser_t* p)
{
    if (p->state == kComplete) return 0;
    return p->state < kChunkSizeStart ? 1 : 2;
}

void clear_message(http_parser_t* p)
{
    p->state = 0;
    p->raw_size = 0;
    p->header_size = 0;
    p->scan = 0;
    if (p->raw) p->raw[0] = '\0';
    for (Token& t : p->token) t = {kAbsent, 0};
    p->line_end = kAbsent;
    p->protocol[0] = '\0';
    p->major = p->minor = 0;
    p->status_code = 0;
    p->header_count = 0;
    p->line = {};
    p->line_kind = LineKind::Empty;
    p->content_length = -1;
    p->connection_close = -1;
    p->content_encoding = p->transfer_encoding = p->cookie = p->location = 0;
    p->chunk_size = p->chunk_received = 0;
    p->body_delivered = 0;
}

const char* raw_at(const http_parser_t* p, size_t offset)
{
    return offset ? p->raw + offset : nullptr;
}

} // namespace

http_parser_t* http_parser_create(int mode, http_parser_ondata ondata, void* param)
{
    auto* p = static_cast<http_parser_t*>(calloc(1, sizeof(http_parser_t)));
    if (!p) return nullptr;
    p->headers = static_cast<Header*>(malloc(kInitialHeaders * sizeof(Header)));
    if (!p->headers) {
        free(p);
        return nullptr;
    }
    p->header_capacity = kInitialHeaders;
    p->body_limit = kMaxStore;
    p->mode = mode;
    p->ondata = ondata;
    p->param = param;
    clear_message(p);
    return p;
}

void http_parser_set_body_limit(http_parser_t* parser, size_t bytes)
{
    parser->body_limit = bytes < kMaxStore ? bytes : kMaxStore;
}

void http_parser_destroy(http_parser_t* parser)
{
    if (!parser) return;
    free(parser->raw);
    free(parser->headers);
    free(parser);
}

void http_parser_clear(http_parser_t* parser)
{
    // A rare huge message should not pin its memory for the connection's life.
    if (parser->raw_capacity > kKeepBuffer) {
        free(parser->raw);
        parser->raw = nullptr;
        parser->raw_capacity = 0;
    }
    clear_message(parser);
}

void http_parser_reset(http_parser_t* parser, int mode)
{
    http_parser_clear(parser);
    parser->mode = mode;
}

int http_parser_input(http_parser_t* parser, const void* data, size_t* bytes)
{
    http_parser_t* p = parser;
    const char* in = static_cast<const char*>(data);
    size_t n = *bytes;
    size_t used = 0;

    if (p->state == kComplete) return 0;
    if (n == 0 && p->state == kBodyToEnd) {
        p->state = kComplete;
        return 0;
    }

    // The header block is stored a piece at a time and read where it lies;
    // bytes after its end are taken back and read as the body or left over.
    while (p->state < kChunkSizeStart && used < n) {
        size_t take = n - used < kHeadPiece ? n - used : kHeadPiece;
        if (!store(p, in + used, take)) {
            // Near the size limit: up to the next line feed only, as a line
            // that fits may still end the header block.
            const char* lf = static_cast<const char*>(memchr(in + used, '\n', take));
            take = lf ? static_cast<size_t>(lf - (in + used)) + 1 : take;
            if (!store(p, in + used, take)) {
                *bytes = n - used;
                return -12;
            }
        }
        int r = parse_head(p);
        if (r < 0) {
            // Taken: the piece up to the end of the line that failed (found
            // in the input, as the stored copy is cut into strings).
            const size_t piece = p->raw_size - take;
            const size_t from = p->scan > piece ? p->scan - piece : 0;
            const void* lf = memchr(in + used + from, '\n', take - from);
            const size_t taken = lf ? static_cast<size_t>(static_cast<const char*>(lf) - (in + used)) + 1 : take;
            *bytes = n - used - taken;
            return r;
        }
        if (p->state >= kChunkSizeStart) {
            size_t beyond = p->raw_size - p->header_size;
            p->raw_size = p->header_size;
            p->raw[p->raw_size] = '\0';
            take -= beyond;
        }
        used += take;
    }

    if (p->state >= kChunkSizeStart && p->state != kComplete && used < n) {
        size_t taken = 0;
        int r = parse_body(p, in + used, n - used, &taken);
        used += taken;
        if (r < 0) {
            *bytes = n - used;
            return r;
        }
    }

    *bytes = n - used;
    return status_of(p);
}

int http_get_version(const http_parser_t* parser, char protocol[HTTP_PROTOCOL_MAX + 1], int* major, int* minor)
{
    memcpy(protocol, parser->protocol, sizeof(parser->protocol));
    *major = parser->major;
    *minor = parser->minor;
    return 0;
}

int http_get_status_code(const http_parser_t* parser)
{
    return parser->status_code;
}

const char* http_get_status_reason(const http_parser_t* parser)
{
    return parser->mode == HTTP_PARSER_RESPONSE && parser->raw ? parser->raw + parser->token[2].offset : nullptr;
}

const char* http_get_request_method(const http_parser_t* parser)
{
    return parser->mode == HTTP_PARSER_REQUEST && parser->raw ? parser->raw + parser->token[0].offset : nullptr;
}

const char* http_get_request_uri(const http_parser_t* parser)
{
    return parser->mode == HTTP_PARSER_REQUEST && parser->raw ? parser->raw + parser->token[1].offset : nullptr;
}

const void* http_get_content(const http_parser_t* parser)
{
    return parser->raw ? parser->raw + parser->header_size : "";
}

int64_t http_get_content_length(const http_parser_t* parser)
{
    return parser->content_length;
}

int http_get_connection(const http_parser_t* parser)
{
    return parser->connection_close;
}

int http_get_header_count(const http_parser_t* parser)
{
    return parser->header_count;
}

int http_get_header(const http_parser_t* parser, int index, const char** name, const char** value)
{
    if (index < 0 || index >= parser->header_count) return -22;
    *name = parser->raw + parser->headers[index].name;
    *value = parser->raw + parser->headers[index].value;
    return 0;
}

const char* http_get_header_by_name(const http_parser_t* parser, const char* name)
{
    const size_t length = strlen(name);
    for (int i = 0; i < parser->header_count; ++i) {
        const Header& h = parser->headers[i];
        if (h.name_len == length && strncasecmp(parser->raw + h.name, name, length) == 0)
            return parser->raw + h.value;
    }
    return nullptr;
}

int http_get_header_by_name2(const http_parser_t* parser, const char* name, unsigned int* value)
{
    // Only digits that fit 32 bits: an empty, signed or overflowing value
    // counts as absent instead of wrapping.
    const char* text = http_get_header_by_name(parser, name);
    if (!text) return -1;
    const char* end = text + strlen(text);
    unsigned long long number = 0;
    if (protocol_text::read_decimal(&text, end, UINT32_MAX, &number) <= 0 || text != end) return -1;
    *value = static_cast<unsigned int>(number);
    return 0;
}

const char* http_get_content_type(const http_parser_t* parser)
{
    return http_get_header_by_name(parser, "Content-Type");
}

const char* http_get_content_encoding(const http_parser_t* parser)
{
    return raw_at(parser, parser->content_encoding);
}

const char* http_get_transfer_encoding(const http_parser_t* parser)
{
    return raw_at(parser, parser->transfer_encoding);
}

const char* http_get_cookie(const http_parser_t* parser)
{
    return raw_at(parser, parser->cookie);
}

const char* http_get_location(const http_parser_t* parser)
{
    return raw_at(parser, parser->location);
}

void http_set_max_size(size_t bytes)
{
    g_max_size = bytes;
}

size_t http_get_max_size()
{
    return g_max_size;
}
