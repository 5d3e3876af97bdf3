/*
 * Checks the HTTP/RTSP message parser against literal streams and against its limits. Most cases
 * go through feed, which pushes a stream in given pieces, snapshots each completed message through
 * the public accessors into a Message, clears the parser and goes on with the unconsumed tail. The
 * parameterized suite requires that feeding a stream whole, byte by byte and split at each single
 * point gives the same Outcome. Other tests drive http_parser_input directly to check leftover
 * counts, header and body limits, the body callback and mode switching. Separate tests cover
 * content-type splitting, reason phrases and RFC 822 dates, and http_set_max_size, whose value is
 * process-wide and is put back to 0.
 */
#include "protocol/http_parser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// What the accessors show of one complete message.
struct Message {
    // Empty wherever the accessor returns null, through str.
    std::string method, uri, reason, protocol;
    // status stays 0 for requests, as every request row expects.
    int major = 0, minor = 0, status = 0;
    Headers headers;
    std::string content;
    // -1 when the message has no usable length, which the table expects even for a chunked reply
    // that also carries Content-Length.
    int64_t content_length = -1;
    // -1 without a Connection header; the connection_close row expects 1.
    int connection = -1;

    // Defaulted, so a difference in any field, header order included, fails the comparison.
    bool operator==(const Message&) const = default;
};

std::string str(const char* s)
{
    // A std::string cannot be built from null, hence the empty string.
    return s ? s : "";
}

Message snapshot(const http_parser_t* p, bool with_body)
{
    Message m;
    // One byte past the protocol maximum for the terminating NUL.
    char protocol[HTTP_PROTOCOL_MAX + 1];
    http_get_version(p, protocol, &m.major, &m.minor);
    m.protocol = protocol;
    m.method = str(http_get_request_method(p));
    m.uri = str(http_get_request_uri(p));
    m.reason = str(http_get_status_reason(p));
    m.status = http_get_status_code(p);
    for (int i = 0; i < http_get_header_count(p); ++i) {
        const char *name, *value;
        // Every index below the count must resolve.
        EXPECT_EQ(0, http_get_header(p, i, &name, &value));
        m.headers.emplace_back(name, value);
    }
    m.content_length = http_get_content_length(p);
    m.connection = http_get_connection(p);
    if (with_body) {
        const char* body = static_cast<const char*>(http_get_content(p));
        // The body runs to the end of what was stored: its NUL, or its length.
        m.content = m.content_length >= 0 ? std::string(body, m.content_length) : std::string(body);
    }
    return m;
}

// Every message completed while feeding a stream cut into pieces, and the
// status of the last call.
struct Outcome {
    std::vector<Message> messages;
    // Starts at 1 like a stream still waiting. feed puts it back to 1 after each completed
    // message, so a stream ending on a message boundary shows 1, not 0.
    int status = 1;
    bool operator==(const Outcome&) const = default;
};

// cuts are ascending offsets into stream, and the pieces between them are fed in turn. A negative
// status ends the run with the messages completed so far. end_of_input adds one empty input, which
// can complete a reply whose body runs to the end of the stream.
Outcome feed(int mode, const std::string& stream, const std::vector<size_t>& cuts, bool end_of_input)
{
    Outcome out;
    http_parser_t* p = http_parser_create(mode, nullptr, nullptr);
    size_t start = 0;
    std::vector<size_t> bounds = cuts;
    bounds.push_back(stream.size());
    for (size_t bound : bounds) {
        // An empty piece, from a repeated cut, is skipped by the while loop.
        std::string piece = stream.substr(start, bound - start);
        start = bound;
        while (!piece.empty()) {
            size_t n = piece.size();
            // On 0, n comes back as the bytes of the piece left unread after the completed
            // message.
            out.status = http_parser_input(p, piece.data(), &n);
            if (out.status < 0) {
                http_parser_destroy(p);
                return out;
            }
            if (out.status != 0) {
                // With a positive status the parser must have taken the whole piece, because this
                // loop drops whatever is left.
                EXPECT_EQ(0u, n) << "bytes left over without a complete message";
                break;
            }
            out.messages.push_back(snapshot(p, true));
            // Without clearing, the parser goes on returning the completed message and takes no
            // more bytes.
            http_parser_clear(p);
            out.status = 1;
            // Goes on with the tail the parser left, which may already hold the next message.
            piece = piece.substr(piece.size() - n);
        }
    }
    if (end_of_input) {
        size_t n = 0;
        // A zero-length input marks the end of the stream.
        out.status = http_parser_input(p, "", &n);
        if (out.status == 0) {
            out.messages.push_back(snapshot(p, true));
            http_parser_clear(p);
            out.status = 1;
        }
    }
    http_parser_destroy(p);
    return out;
}

struct StreamCase {
    const char* name;
    int mode;
    std::string stream;
    bool end_of_input;
    int status; // of the last call
    std::vector<Message> messages;
};

// An RTSP/1.0 request with status 0, minor 0, and length -1 unless it is given.
Message request(std::string method, std::string uri, Headers headers, std::string content = "",
                int64_t length = -1)
{
    Message m;
    m.method = std::move(method);
    m.uri = std::move(uri);
    m.protocol = "RTSP";
    m.major = 1;
    m.headers = std::move(headers);
    m.content = std::move(content);
    m.content_length = length;
    return m;
}

Message response(std::string protocol, int major, int minor, int status, std::string reason, Headers headers,
                 std::string content = "", int64_t length = -1)
{
    Message m;
    m.protocol = std::move(protocol);
    m.major = major;
    m.minor = minor;
    m.status = status;
    m.reason = std::move(reason);
    m.headers = std::move(headers);
    m.content = std::move(content);
    m.content_length = length;
    return m;
}

const int REQ = HTTP_PARSER_REQUEST;
const int RSP = HTTP_PARSER_RESPONSE;

std::vector<StreamCase> stream_cases()
{
    // Rows expecting -1 are refused at their fault, rows expecting 2 stop inside a body, and rows
    // expecting 1 end on a boundary or inside an unfinished start line. A URI runs from the first
    // blank to the blank before the version, so it may hold blanks. A reason loses its trailing
    // blanks, a bare LF ends a line like CRLF, and a status needs exactly three digits. Folded
    // lines join with one blank. Under chunked coding, extensions, a blank after the size and
    // trailer lines are dropped, and Content-Length is ignored in either order. A value starting
    // with chunked is stored as "chunked".
    std::vector<StreamCase> cases = {
        {"uri_with_blank", REQ, "DESCRIBE rtsp://h/a b RTSP/1.0\r\nCSeq: 2\r\n\r\n", false, 1,
         {request("DESCRIBE", "rtsp://h/a b", {{"CSeq", "2"}})}},
        {"uri_with_several_blanks", REQ, "GET /a  b c HTTP/1.1\r\n\r\n", false, 1,
         {[] {
             // An HTTP/1.1 request, so protocol and minor differ from the request helper's
             // defaults.
             Message m = request("GET", "/a  b c", {});
             m.protocol = "HTTP";
             m.minor = 1;
             return m;
         }()}},
        {"rtsp_200_without_length_ends_at_empty_line", RSP, "RTSP/1.0 200 OK\r\nCSeq: 1\r\n\r\n", false, 1,
         {response("RTSP", 1, 0, 200, "OK", {{"CSeq", "1"}})}},
        {"http_200_without_length_waits_for_end", RSP, "HTTP/1.1 200 OK\r\nServer: x\r\n\r\nhello world", false, 2, {}},
        {"http_200_without_length_ends_with_input", RSP, "HTTP/1.1 200 OK\r\nServer: x\r\n\r\nhello world", true, 1,
         {response("HTTP", 1, 1, 200, "OK", {{"Server", "x"}}, "hello world")}},
        {"http_204_has_no_body", RSP, "HTTP/1.1 204 No Content\r\n\r\n", false, 1,
         {response("HTTP", 1, 1, 204, "No Content", {})}},
        {"http_304_has_no_body", RSP, "HTTP/1.0 304 Not Modified\r\n\r\n", false, 1,
         {response("HTTP", 1, 0, 304, "Not Modified", {})}},
        {"http_100_has_no_body", RSP, "HTTP/1.1 100 Continue\r\n\r\n", false, 1,
         {response("HTTP", 1, 1, 100, "Continue", {})}},
        {"reason_with_blanks", RSP, "RTSP/1.0 454 Session Not Found  \r\nCSeq: 9\r\n\r\n", false, 1,
         {response("RTSP", 1, 0, 454, "Session Not Found", {{"CSeq", "9"}})}},
        {"reason_absent", RSP, "RTSP/1.0 200\r\n\r\n", false, 1, {response("RTSP", 1, 0, 200, "", {})}},
        {"bare_line_feeds", RSP, "RTSP/1.0 200 OK\nCSeq: 1\n\n", false, 1,
         {response("RTSP", 1, 0, 200, "OK", {{"CSeq", "1"}})}},
        {"status_of_two_digits", RSP, "RTSP/1.0 20 OK\r\n\r\n", false, -1, {}},
        {"status_of_four_digits", RSP, "HTTP/1.1 2000 OK\r\n\r\n", false, -1, {}},
        {"response_version_too_short", RSP, "R/1. 200 OK\r\n\r\n", false, -1, {}},
        {"request_version_too_short", REQ, "OPTIONS * R/1\r\n\r\n", false, -1, {}},
        {"version_not_numbers", RSP, "RTSP/x.y 200 OK\r\n\r\n", false, -1, {}},
        {"request_without_uri", REQ, "OPTIONS\r\n\r\n", false, -1, {}},
        {"empty_start_line", REQ, "\r\nOPTIONS * RTSP/1.0\r\n\r\n", false, -1, {}},
        {"cr_without_lf_in_start_line", REQ, "OPTIONS * RTSP/1.0\rX", false, -1, {}},
        {"two_messages_in_one_slice", REQ,
         "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\nOPTIONS rtsp://h/x RTSP/1.0\r\nCSeq: 2\r\n\r\n", false, 1,
         {request("OPTIONS", "*", {{"CSeq", "1"}}), request("OPTIONS", "rtsp://h/x", {{"CSeq", "2"}})}},
        {"folded_header", REQ, "OPTIONS * RTSP/1.0\r\nX: a\r\n b\r\nY: c\r\n\t d  e \r\n\r\n", false, 1,
         {request("OPTIONS", "*", {{"X", "a b"}, {"Y", "c d  e"}})}},
        {"blanks_inside_and_around_values", REQ, "OPTIONS * RTSP/1.0\r\nName :   two  words  \r\nE:\r\n\r\n", false,
         1, {request("OPTIONS", "*", {{"Name", "two  words"}, {"E", ""}})}},
        {"continuation_before_any_header", REQ, "OPTIONS * RTSP/1.0\r\n bad\r\n\r\n", false, -1, {}},
        {"header_without_colon", REQ, "OPTIONS * RTSP/1.0\r\nCSeq 1\r\n\r\n", false, -1, {}},
        {"header_with_empty_name", REQ, "OPTIONS * RTSP/1.0\r\n: x\r\n\r\n", false, -1, {}},
        {"cr_without_lf_in_header", REQ, "OPTIONS * RTSP/1.0\r\nA: b\rc\r\n\r\n", false, -1, {}},
        {"content_length_body_then_next_message", REQ,
         "ANNOUNCE rtsp://h/x RTSP/1.0\r\nContent-Type: application/sdp\r\nContent-Length: 5\r\n\r\nv=0\r\nPLAY", false,
         1,
         {request("ANNOUNCE", "rtsp://h/x", {{"Content-Type", "application/sdp"}, {"Content-Length", "5"}}, "v=0\r\n",
                  5)}},
        {"content_length_body_incomplete", REQ, "SET_PARAMETER * RTSP/1.0\r\nContent-Length: 10\r\n\r\nabc", false, 2,
         {}},
        {"content_length_negative", REQ, "SET_PARAMETER * RTSP/1.0\r\nContent-Length: -1\r\n\r\n", false, -1, {}},
        {"content_length_overflows", REQ,
         "SET_PARAMETER * RTSP/1.0\r\nContent-Length: 99999999999999999999\r\n\r\n", false, -1, {}},
        {"chunked_then_content_length", RSP,
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 100\r\n\r\n"
         "5\r\nhello\r\n6;name=value\r\n world\r\nA \r\n0123456789\r\n0\r\nTrailer: x\r\n\r\n",
         false, 1,
         {response("HTTP", 1, 1, 200, "OK", {{"Transfer-Encoding", "chunked"}, {"Content-Length", "100"}},
                   "hello world0123456789")}},
        {"content_length_then_chunked", RSP,
         "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nTransfer-Encoding: chunked\r\n\r\nb\r\nhello world\r\n0\r\n\r\n",
         false, 1,
         {response("HTTP", 1, 1, 200, "OK", {{"Content-Length", "100"}, {"Transfer-Encoding", "chunked"}},
                   "hello world")}},
        {"chunked_with_bare_line_feeds", RSP, "HTTP/1.1 200 OK\nTransfer-Encoding: Chunked\n\nb\nhello world\n0\n\n",
         false, 1, {response("HTTP", 1, 1, 200, "OK", {{"Transfer-Encoding", "Chunked"}}, "hello world")}},
        {"chunked_value_cut_after_chunked", RSP,
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunkedXYZ\r\n\r\n1\r\nz\r\n0\r\n\r\n", false, 1,
         {response("HTTP", 1, 1, 200, "OK", {{"Transfer-Encoding", "chunked"}}, "z")}},
        {"chunk_size_not_hex", RSP, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", false, -1, {}},
        {"chunk_size_bad_character", RSP, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5x\r\n", false, -1,
         {}},
        {"chunk_size_overflows", RSP, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10000000000000000\r\n",
         false, -1, {}},
        {"chunked_body_incomplete", RSP, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel", false, 2,
         {}},
        {"connection_close", RSP, "HTTP/1.1 200 OK\r\nConnection: Close\r\nContent-Length: 0\r\n\r\n", false, 1,
         {[] {
             // Content-Length 0 is kept as 0, not -1, and "Close" gives connection 1.
             Message m = response("HTTP", 1, 1, 200, "OK", {{"Connection", "Close"}, {"Content-Length", "0"}}, "", 0);
             m.connection = 1;
             return m;
         }()}},
    };
    return cases;
}

// gtest prints a parameter through this, so a failure shows the row's name instead of the whole
// stream.
void PrintTo(const StreamCase& c, std::ostream* os)
{
    *os << c.name;
}

class ParserStreams : public ::testing::TestWithParam<StreamCase> {};

// Any state the parser keeps across calls is crossed by some split, so each split must match
// feeding the stream whole.
TEST_P(ParserStreams, SameResultWholeByteByByteAndSplitAnywhere)
{
    const StreamCase& c = GetParam();
    Outcome whole = feed(c.mode, c.stream, {}, c.end_of_input);
    EXPECT_EQ(c.status, whole.status);
    EXPECT_EQ(c.messages, whole.messages);

    std::vector<size_t> every;
    // Cuts at 1 .. size-1, so every piece is one byte.
    for (size_t i = 1; i < c.stream.size(); ++i) every.push_back(i);
    EXPECT_EQ(whole, feed(c.mode, c.stream, every, c.end_of_input)) << "byte by byte";
    // ASSERT stops at the first split that differs, instead of failing once per offset.
    for (size_t i = 1; i < c.stream.size(); ++i)
        ASSERT_EQ(whole, feed(c.mode, c.stream, {i}, c.end_of_input)) << "split at " << i;
}

// The row name becomes the test name's suffix, so each name must stay letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Table, ParserStreams, ::testing::ValuesIn(stream_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(HttpParser, TwoMessagesInOneSliceLeaveTheSecondUnconsumed)
{
    const std::string first = "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n";
    const std::string second = "PLAY rtsp://h/x RTSP/1.0\r\nCSeq: 2\r\n\r\n";
    std::string both = first + second;
    http_parser_t* p = http_parser_create(HTTP_PARSER_REQUEST, nullptr, nullptr);
    size_t n = both.size();
    ASSERT_EQ(0, http_parser_input(p, both.data(), &n));
    // n comes back as the bytes not consumed: all of the second message.
    EXPECT_EQ(second.size(), n);
    EXPECT_STREQ("OPTIONS", http_get_request_method(p));
    // Until it is cleared the parser holds on to the completed message.
    size_t again = n;
    EXPECT_EQ(0, http_parser_input(p, both.data() + first.size(), &again));
    // Nothing is consumed while the completed message is held.
    EXPECT_EQ(n, again);
    http_parser_clear(p);
    // Once cleared, the same bytes parse as the PLAY request with nothing left.
    ASSERT_EQ(0, http_parser_input(p, both.data() + first.size(), &n));
    EXPECT_EQ(0u, n);
    EXPECT_STREQ("PLAY", http_get_request_method(p));
    http_parser_destroy(p);
}

// A header block of several kilobytes, its body and the next request, fed
// whole, in cuts of a few kilobytes and byte by byte: every header, the
// body and the next request come out the same each time.
TEST(HttpParser, LongHeaderBlockWithBodyThenTheNextRequest)
{
    std::string first = "ANNOUNCE rtsp://h/rec RTSP/1.0\r\n";
    Headers headers;
    for (int i = 0; i < 120; ++i) {
        // The expected value is 60 copies of a letter cycling through a..z, then " end".
        headers.emplace_back("X-Long-" + std::to_string(i), std::string(60, char('a' + i % 26)) + " end");
        // Written with two blanks after the colon and one before the CRLF, all of which the parser
        // must trim.
        first += headers.back().first + ":  " + headers.back().second + " \r\n";
    }
    headers.emplace_back("Content-Length", "10");
    first += "Content-Length: 10\r\n\r\nv=0\r\ns=x\r\n";
    const std::string second = "RECORD rtsp://h/rec RTSP/1.0\r\nCSeq: 3\r\n\r\n";
    // Each of the 120 header lines is about 79 bytes, so the block is about 9500 bytes, spanning
    // several 3000-byte cuts.
    ASSERT_GT(first.size(), 8000u);

    Message announce;
    announce.method = "ANNOUNCE";
    announce.uri = "rtsp://h/rec";
    announce.protocol = "RTSP";
    announce.major = 1;
    announce.headers = headers;
    announce.content = "v=0\r\ns=x\r\n";
    announce.content_length = 10;
    Message record;
    record.method = "RECORD";
    record.uri = "rtsp://h/rec";
    record.protocol = "RTSP";
    record.major = 1;
    record.headers = {{"CSeq", "3"}};
    const std::vector<Message> both = {announce, record};

    const std::string stream = first + second;
    std::vector<size_t> every, few;
    for (size_t i = 1; i < stream.size(); ++i) every.push_back(i);
    for (size_t i = 3000; i < stream.size(); i += 3000) few.push_back(i);
    for (const auto& cuts : {std::vector<size_t>{}, few, every}) {
        Outcome out = feed(HTTP_PARSER_REQUEST, stream, cuts, false);
        // Both messages complete and nothing pending, so the last status is 1.
        EXPECT_EQ(1, out.status) << cuts.size() << " cuts";
        EXPECT_EQ(both, out.messages) << cuts.size() << " cuts";
    }
}

TEST(HttpParser, AccessorsOfAReply)
{
    const std::string text = "HTTP/1.1 302 Found\r\nLocation: http://h/next\r\nSet-Cookie: id=1\r\n"
                             "Content-Encoding: gzip\r\nCONTENT-TYPE: text/plain\r\nCSeq: 77\r\n"
                             "Content-Length: 2\r\n\r\nok";
    http_parser_t* p = http_parser_create(HTTP_PARSER_RESPONSE, nullptr, nullptr);
    size_t n = text.size();
    ASSERT_EQ(0, http_parser_input(p, text.data(), &n));
    // CONTENT-TYPE being found shows that names match without regard to case, as "cseq" does
    // below.
    EXPECT_STREQ("http://h/next", http_get_location(p));
    EXPECT_STREQ("id=1", http_get_cookie(p));
    EXPECT_STREQ("gzip", http_get_content_encoding(p));
    EXPECT_STREQ("text/plain", http_get_content_type(p));
    // Headers that were not sent: null for a string accessor, -1 for connection.
    EXPECT_EQ(nullptr, http_get_transfer_encoding(p));
    EXPECT_EQ(-1, http_get_connection(p));
    EXPECT_STREQ("77", http_get_header_by_name(p, "cseq"));
    unsigned int cseq = 0;
    // The numeric lookup also ignores case, and it parses the value.
    EXPECT_EQ(0, http_get_header_by_name2(p, "CSEQ", &cseq));
    EXPECT_EQ(77u, cseq);
    EXPECT_EQ(-1, http_get_header_by_name2(p, "Session", &cseq));
    EXPECT_EQ(nullptr, http_get_header_by_name(p, "Session"));
    const char *name, *value;
    // Six headers, so valid indices are 0..5; 6 and -1 both give -22.
    EXPECT_EQ(-22, http_get_header(p, 6, &name, &value));
    EXPECT_EQ(-22, http_get_header(p, -1, &name, &value));
    EXPECT_EQ(std::string("ok"), std::string(static_cast<const char*>(http_get_content(p))));
    http_parser_destroy(p);
}

TEST(HttpParser, ManyHeadersStayReadable)
{
    std::string text = "OPTIONS * RTSP/1.0\r\n";
    // Lines H0: v0 through H99: v99, which must come back in order.
    for (int i = 0; i < 100; ++i) text += "H" + std::to_string(i) + ": v" + std::to_string(i) + "\r\n";
    text += "\r\n";
    Outcome out = feed(HTTP_PARSER_REQUEST, text, {}, false);
    ASSERT_EQ(1u, out.messages.size());
    ASSERT_EQ(100u, out.messages[0].headers.size());
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(std::make_pair("H" + std::to_string(i), "v" + std::to_string(i)), out.messages[0].headers[i]);
}

// One peer must not make the parser keep millions of header entries.
TEST(HttpParser, HeaderCountIsCapped)
{
    // Builds a request with count copies of line before the empty line.
    auto with_headers = [](int count, const char* line) {
        std::string text = "OPTIONS * RTSP/1.0\r\n";
        for (int i = 0; i < count; ++i) text += line;
        return text + "\r\n";
    };
    // 256 headers are accepted; 257 are refused with -12.
    Outcome at_cap = feed(HTTP_PARSER_REQUEST, with_headers(256, "a: 1\r\n"), {}, false);
    ASSERT_EQ(1u, at_cap.messages.size());
    EXPECT_EQ(256u, at_cap.messages[0].headers.size());
    EXPECT_EQ(-12, feed(HTTP_PARSER_REQUEST, with_headers(257, "a: 1\r\n"), {}, false).status);
    // substr(20) drops the 20-byte request line, so a reply start line comes before 300 bare "a:"
    // lines ending in LF. The cap holds for replies and for empty values too.
    EXPECT_EQ(-12, feed(HTTP_PARSER_RESPONSE, "RTSP/1.0 200 OK\r\n" + with_headers(300, "a:\n").substr(20), {}, false)
                       .status);

    // The flood is refused as soon as the cap is passed, not at its end.
    std::string flood = "OPTIONS * RTSP/1.0\r\n";
    // A million 3-byte lines, 3 MB in all.
    for (int i = 0; i < 1000000; ++i) flood += "a:\n";
    http_parser_t* p = http_parser_create(HTTP_PARSER_REQUEST, nullptr, nullptr);
    size_t n = flood.size();
    EXPECT_EQ(-12, http_parser_input(p, flood.data(), &n));
    // n is what was left unconsumed. More than size-1000 left means the refusal came within the
    // first 1000 bytes, near the 257th line, which ends at 20 + 257 × 3 = 791.
    EXPECT_GT(n, flood.size() - 1000);
    http_parser_destroy(p);
}

TEST(HttpParser, HeaderAsNumberIsAnUnsigned32BitDecimal)
{
    struct {
        const char* value;
        int result;
        unsigned number;
    } cases[] = {
        {"0", 0, 0},          {"42", 0, 42},     {"4294967295", 0, 4294967295u}, {"4294967296", -1, 0},
        {"99999999999999999999", -1, 0},         {"-1", -1, 0},   {"+1", -1, 0}, {"", -1, 0},
        {"1 2", -1, 0},       {"0x10", -1, 0},   {"abc", -1, 0},
    };
    // Only plain decimal digits from 0 to 4294967295 pass. Overflow, any sign, blanks, a hex
    // prefix, letters and an empty value all give -1.
    for (const auto& c : cases) {
        std::string text = std::string("OPTIONS * RTSP/1.0\r\nCSeq: ") + c.value + "\r\n\r\n";
        http_parser_t* p = http_parser_create(HTTP_PARSER_REQUEST, nullptr, nullptr);
        size_t n = text.size();
        ASSERT_EQ(0, http_parser_input(p, text.data(), &n));
        // Preset so a success that left it untouched would show.
        unsigned number = 12345;
        EXPECT_EQ(c.result, http_get_header_by_name2(p, "CSeq", &number)) << c.value;
        if (c.result == 0) {
            EXPECT_EQ(c.number, number) << c.value;
        }
        http_parser_destroy(p);
    }
}

// Past 1 MiB the buffer is released between messages: the next message must
// not see anything of the large one.
TEST(HttpParser, ReuseAfterAMessageOverOneMiB)
{
    const std::string small = "GET_PARAMETER rtsp://h/x RTSP/1.0\r\nCSeq: 9\r\nContent-Length: 3\r\n\r\nabc";
    const Message small_message = request("GET_PARAMETER", "rtsp://h/x", {{"CSeq", "9"}, {"Content-Length", "3"}},
                                          "abc", 3);
    // Only a body can be that large: headers stop at 64 KiB.
    const std::string body((3u << 20) / 2, 'b');
    // A body of (3 << 20) / 2 = 1572864 bytes carries the first message past 1 MiB.
    const std::string first =
        "SET_PARAMETER * RTSP/1.0\r\nCSeq: 1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    // The small message twice: first right after the large one, then after a message already
    // parsed in the reused buffer.
    const std::string stream = first + small + small;
    // Whole, and cut every 64 KiB and just after the large message.
    std::vector<size_t> pieces;
    for (size_t at = 65536; at < stream.size(); at += 65536) pieces.push_back(at);
    // A cut one byte past the large message, so the piece that ends it also carries the first byte
    // of the next.
    pieces.push_back(first.size() + 1);
    // feed needs ascending cuts.
    std::sort(pieces.begin(), pieces.end());
    for (const auto& cuts : {std::vector<size_t>{}, pieces}) {
        SCOPED_TRACE(cuts.size());
        Outcome out = feed(HTTP_PARSER_REQUEST, stream, cuts, false);
        ASSERT_EQ(3u, out.messages.size());
        // Compared whole, so a body holding bytes of another message fails.
        EXPECT_EQ(body, out.messages[0].content);
        EXPECT_EQ(small_message, out.messages[1]);
        EXPECT_EQ(small_message, out.messages[2]);
    }
}

TEST(HttpParser, ResetSwitchesMode)
{
    http_parser_t* p = http_parser_create(HTTP_PARSER_RESPONSE, nullptr, nullptr);
    std::string req = "OPTIONS * RTSP/1.0\r\n\r\n";
    size_t n = req.size();
    EXPECT_EQ(-1, http_parser_input(p, req.data(), &n)); // "RTSP/1.0" is no status code
    // After the reset the same request parses in request mode.
    http_parser_reset(p, HTTP_PARSER_REQUEST);
    n = req.size();
    EXPECT_EQ(0, http_parser_input(p, req.data(), &n));
    EXPECT_STREQ("*", http_get_request_uri(p));
    http_parser_destroy(p);
}

struct Collected {
    std::string body;
    // Stays true only while each call's offset equals the bytes already collected.
    bool offsets_continuous = true;
};

void collect(void* param, const void* data, size_t bytes, size_t offset)
{
    auto* c = static_cast<Collected*>(param);
    if (offset != c->body.size()) c->offsets_continuous = false;
    c->body.append(static_cast<const char*>(data), bytes);
}

TEST(HttpParser, BodyCallbackGetsEveryByteWithItsOffset)
{
    const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                                "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n";
    const std::string sized = "RTSP/1.0 200 OK\r\nContent-Length: 11\r\n\r\nhello world";
    for (const std::string& text : {chunked, sized}) {
        // Every piece size from 1 byte to the whole text, moving the boundaries through every
        // position.
        for (size_t piece = 1; piece <= text.size(); ++piece) {
            Collected c;
            http_parser_t* p = http_parser_create(HTTP_PARSER_RESPONSE, collect, &c);
            int r = 1;
            for (size_t at = 0; at < text.size(); at += piece) {
                size_t n = std::min(piece, text.size() - at);
                r = http_parser_input(p, text.data() + at, &n);
                // A negative status fails at once; 0 or positive keeps feeding.
                ASSERT_GE(r, 0);
            }
            // Only the last piece completes the message.
            EXPECT_EQ(0, r);
            EXPECT_EQ("hello world", c.body) << "pieces of " << piece;
            EXPECT_TRUE(c.offsets_continuous);
            EXPECT_STREQ("", static_cast<const char*>(http_get_content(p))); // nothing kept
            http_parser_destroy(p);
        }
    }
}

// 64 MiB, the stored-body limit checked below.
constexpr size_t kLimit = 64u << 20;

// Gives the head whole, then the body in pieces of piece bytes while the parser still asks for
// more. It returns the last status, so a completion or a refusal ends the feeding. Leftover bytes
// are not checked.
int feed_in_pieces(http_parser_t* p, const std::string& head, const std::string& body, size_t piece)
{
    size_t n = head.size();
    int r = http_parser_input(p, head.data(), &n);
    for (size_t at = 0; r > 0 && at < body.size(); at += piece) {
        n = std::min(piece, body.size() - at);
        r = http_parser_input(p, body.data() + at, &n);
    }
    return r;
}

TEST(HttpParser, HeaderBlockIsLimitedTo64KiB)
{
    // Start line, one header and the empty line: 65536 bytes in all are
    // taken, one more is refused, whole, in pieces and a byte at a time.
    const std::string start = "OPTIONS * RTSP/1.0\r\nX: ";
    const std::string end = "\r\n\r\n";
    for (size_t total : {size_t(65536), size_t(65537)}) {
        // Sized so start, value and end add up to total: 65536 fits, and 65537 is one byte over.
        const std::string value(total - start.size() - end.size(), 'v');
        // 1 MiB is more than the text, so that case feeds the body whole.
        for (size_t piece : {size_t(1) << 20, size_t(1000), size_t(1)}) {
            SCOPED_TRACE(std::to_string(total) + " bytes in pieces of " + std::to_string(piece));
            http_parser_t* p = http_parser_create(HTTP_PARSER_REQUEST, nullptr, nullptr);
            EXPECT_EQ(total == 65536 ? 0 : -12, feed_in_pieces(p, start, value + end, piece));
            if (total == 65536) {
                // At the limit the whole value is kept.
                EXPECT_EQ(value.size(), strlen(http_get_header_by_name(p, "X")));
            }
            http_parser_destroy(p);
        }
    }
    // An endless line is refused once it passes the limit, in any mode.
    const std::string endless(70000, 'a');
    for (int mode : {HTTP_PARSER_REQUEST, HTTP_PARSER_RESPONSE}) {
        http_parser_t* p = http_parser_create(mode, nullptr, nullptr);
        // The line goes in 4096-byte pieces after an empty head.
        EXPECT_EQ(-12, feed_in_pieces(p, "", endless, 4096));
        http_parser_destroy(p);
    }
}

TEST(HttpParser, StoredBodyIsLimitedTo64MiB)
{
    // 64 MiB + 1 bytes; exact shares its first 64 MiB.
    const std::string big(kLimit + 1, 'a');
    const std::string exact(big.data(), kLimit);

    // A body by Content-Length: 64 MiB is kept, one byte more is refused.
    for (const std::string* body : {&exact, &big}) {
        http_parser_t* p = http_parser_create(HTTP_PARSER_REQUEST, nullptr, nullptr);
        std::string head = "SET_PARAMETER * RTSP/1.0\r\nContent-Length: " + std::to_string(body->size()) + "\r\n\r\n";
        // Fed in 8 MiB pieces.
        int r = feed_in_pieces(p, head, *body, size_t(8) << 20);
        if (body == &exact) {
            EXPECT_EQ(0, r);
            EXPECT_EQ(0, memcmp(http_get_content(p), exact.data(), kLimit));
        } else {
            // A declared length over the limit gives -1, while the chunked body below gives -12.
            EXPECT_EQ(-1, r);
        }
        http_parser_destroy(p);
    }

    // A chunked body past the limit.
    {
        http_parser_t* p = http_parser_create(HTTP_PARSER_RESPONSE, nullptr, nullptr);
        char size_line[32];
        // The chunk size in hex: 64 MiB + 1 is 4000001.
        snprintf(size_line, sizeof(size_line), "%zx\r\n", big.size());
        std::string head = std::string("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n") + size_line;
        // The whole chunk in one piece.
        EXPECT_EQ(-12, feed_in_pieces(p, head, big, big.size()));
        http_parser_destroy(p);
    }

    // A body handed to a callback is not stored, so not limited.
    {
        Collected c;
        http_parser_t* p = http_parser_create(HTTP_PARSER_REQUEST, collect, &c);
        std::string head = "SET_PARAMETER * RTSP/1.0\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n";
        // Completes with 0, and all 64 MiB + 1 bytes reach the callback.
        EXPECT_EQ(0, feed_in_pieces(p, head, big, big.size()));
        EXPECT_EQ(big.size(), c.body.size());
        http_parser_destroy(p);
    }
}

// A parser given a lower body limit keeps a body up to it, refuses one byte
// more by length or chunked, fed whole or a byte at a time, and still hands
// any length to a callback.
TEST(HttpParser, LowerBodyLimitIsKeptByEveryWayOfSendingABody)
{
    // 64 KiB, far below the default 64 MiB.
    constexpr size_t kLower = 64 * 1024;
    const std::string exact(kLower, 'b');
    const std::string over(kLower + 1, 'b');
    // A byte at a time, and whole, since kLower + 1 holds any body here in one piece.
    for (size_t piece : {size_t(1), kLower + 1}) {
        for (const std::string* body : {&exact, &over}) {
            http_parser_t* p = http_parser_create(HTTP_PARSER_REQUEST, nullptr, nullptr);
            http_parser_set_body_limit(p, kLower);
            const std::string head =
                "SET_PARAMETER * RTSP/1.0\r\nContent-Length: " + std::to_string(body->size()) + "\r\n\r\n";
            const int r = feed_in_pieces(p, head, *body, piece);
            if (body == &exact) {
                EXPECT_EQ(0, r) << piece;
                EXPECT_EQ(0, memcmp(http_get_content(p), exact.data(), kLower));
            } else {
                // Any negative status counts as refusal here.
                EXPECT_LT(r, 0) << piece;
            }
            http_parser_destroy(p);
        }
        http_parser_t* p = http_parser_create(HTTP_PARSER_RESPONSE, nullptr, nullptr);
        http_parser_set_body_limit(p, kLower);
        EXPECT_EQ(-12, feed_in_pieces(p, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10001\r\n", over, piece));
        http_parser_destroy(p);
    }
    Collected c;
    http_parser_t* p = http_parser_create(HTTP_PARSER_REQUEST, collect, &c);
    http_parser_set_body_limit(p, kLower);
    // With a callback the limit does not apply: all 65537 bytes arrive.
    EXPECT_EQ(0, feed_in_pieces(p, "SET_PARAMETER * RTSP/1.0\r\nContent-Length: 65537\r\n\r\n", over, over.size()));
    EXPECT_EQ(over.size(), c.body.size());
    http_parser_destroy(p);
}

TEST(HttpParser, MaxSizeSettingIsStored)
{
    // 0 until set; the test puts 0 back so other tests see the default.
    EXPECT_EQ(0u, http_get_max_size());
    http_set_max_size(1234);
    EXPECT_EQ(1234u, http_get_max_size());
    http_set_max_size(0);
}

TEST(HttpHeaderContentType, SplitsTypeSubtypeAndParameters)
{
    http_header_content_type_t ct;
    // No parameters, so the count is 0.
    ASSERT_EQ(0, http_header_content_type("application/sdp", &ct));
    EXPECT_STREQ("application", ct.media_type);
    EXPECT_STREQ("sdp", ct.media_subtype);
    EXPECT_EQ(0, ct.parameter_count);

    // Blanks around ";" and "=" are dropped, and parsing ends at the CRLF.
    const char* text = "text/html ; charset = utf-8 ;flag; q=0.5 ; extra=1\r\nnext";
    ASSERT_EQ(0, http_header_content_type(text, &ct));
    EXPECT_STREQ("text", ct.media_type);
    EXPECT_STREQ("html", ct.media_subtype);
    // Four parameters are written but only three are kept, and the call still returns 0. flag has
    // no value, so its value pointer is null.
    ASSERT_EQ(3, ct.parameter_count);
    // Names and values come as pointers with lengths, not as terminated strings.
    auto name = [&](int i) { return std::string(ct.parameters[i].name, ct.parameters[i].name_len); };
    auto value = [&](int i) {
        return ct.parameters[i].value ? std::string(ct.parameters[i].value, ct.parameters[i].value_len) : "<none>";
    };
    EXPECT_EQ("charset", name(0));
    EXPECT_EQ("utf-8", value(0));
    EXPECT_EQ("flag", name(1));
    EXPECT_EQ("<none>", value(1));
    EXPECT_EQ("q", name(2));
    EXPECT_EQ("0.5", value(2));

    // No slash, so -1.
    EXPECT_EQ(-1, http_header_content_type("application", &ct));
    EXPECT_EQ(0, http_header_content_type("abcdefghijklmno/x", &ct));   // 15 characters
    EXPECT_EQ(-1, http_header_content_type("abcdefghijklmnop/x", &ct)); // 16
    // A 16-character subtype is refused as well.
    EXPECT_EQ(-1, http_header_content_type("x/abcdefghijklmnop", &ct));
}

TEST(HttpReasonPhrase, Table)
{
    // A code with no entry gives "unknown" when it lies past the last entry of its hundred, as
    // 104, 209, 443 and 514 do, or outside the table, as 99, 600 and -200 do. It gives "" when it
    // lies in a gap between entries, as 419 and 512 do.
    const std::pair<int, const char*> cases[] = {
        {100, "Continue"},
        {103, "Early Hints"},
        {104, "unknown"},
        {200, "OK"},
        {208, "Already Reported"},
        {209, "unknown"},
        {301, "Move Permanently"},
        {308, "Permanent Redirect"},
        {400, "Bad Request"},
        {418, "I'm a teapot"},
        {419, ""},
        {427, ""},
        {434, ""},
        {436, ""},
        {437, "Allocation Mismatch"},
        {439, ""},
        {440, ""},
        {442, "Unsupported Transport Address"},
        {443, "unknown"},
        {505, "HTTP Version Not Supported"},
        {512, ""},
        {513, "Message Too Large"},
        {514, "unknown"},
        {99, "unknown"},
        {600, "unknown"},
        {-200, "unknown"},
    };
    for (const auto& [code, phrase] : cases) EXPECT_STREQ(phrase, http_reason_phrase(code)) << code;
}

TEST(Rfc822Date, KnownInstants)
{
    // Values from Python's email.utils.formatdate(t, usegmt=True).
    const std::pair<time_t, const char*> cases[] = {
        {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
        {1700000000, "Tue, 14 Nov 2023 22:13:20 GMT"},
        {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
        {4102444799, "Thu, 31 Dec 2099 23:59:59 GMT"},
    };
    // 29 characters and a NUL.
    char buffer[30];
    for (const auto& [t, text] : cases) EXPECT_STREQ(text, rfc822_datetime_format(t, buffer));
    // A five-digit year does not fit the 30-byte buffer.
    EXPECT_EQ(nullptr, rfc822_datetime_format(253402300800, buffer));
}

} // namespace
