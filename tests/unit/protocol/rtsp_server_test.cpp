/*
 * Tests the RTSP server protocol layer by feeding raw request text to rtsp_server_input and
 * checking the exact bytes handed to the send callback. An Owner receives every callback trace and
 * every sent buffer, so each test compares recorded strings with expected ones. Date headers are
 * swapped for "<date>" so that replies can be compared byte for byte. A parameterised table covers
 * status codes and header parsing one request at a time, and separate tests cover buffering,
 * recovery after errors, accessors and the reply builders called from inside a callback. run_peer
 * serves a spawned client program over a loopback socket to check that real clients interoperate
 * with the server.
 */
#include "protocol/rtsp_server.h"
#include "protocol/rtsp_server_internal.h"

#include "common/program.h"
#include "fixture.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

// Passed to posix_spawnp so the spawned client inherits the test process's environment.
extern char** environ;

namespace {

// A test owner: records every callback and every reply sent.
struct Owner {
    // One string per send call, in order; tests read back() as the latest reply.
    std::vector<std::string> sent;
    // One trace line per callback: the method name, then its arguments, with "-" standing for a
    // null pointer.
    std::vector<std::string> calls;
    // Copied with assign, so only the alternatives of the most recent SETUP callback are kept.
    std::vector<rtsp_header_transport_t> transports;
    // Holds the latest ANNOUNCE SDP or SET_PARAMETER content; each of these callbacks overwrites
    // it.
    std::string body;
    // Returned by record_send, so a test can make sending fail;
    // PartialRequestWaitsAndSendResultIsReturned sets -1 and expects rtsp_server_input to pass it
    // through.
    int send_result = 0;
    // Counts onclose calls; ExactReply expects exactly one once the server is destroyed.
    int closes = 0;
};

// Builds the string from an explicit length, so embedded zero bytes survive, as in the interleaved
// frame checked in QuibAndInterleavedGoOutAsGiven.
int record_send(void* sendparam, const void* data, size_t bytes)
{
    auto* o = static_cast<Owner*>(sendparam);
    o->sent.emplace_back(static_cast<const char*>(data), bytes);
    return o->send_result;
}

int record_close(void* sendparam)
{
    static_cast<Owner*>(sendparam)->closes++;
    return 0;
}

// Every server here is created with the same Owner as both param and sendparam, so callbacks and
// send share one record.
Owner* owner(void* param)
{
    return static_cast<Owner*>(param);
}

// "-" marks a null argument so traces tell an absent header from a present one, e.g. a SETUP
// without Session traces as "SETUP uri - 3".
std::string text(const char* s)
{
    return s ? s : "-";
}

// npt values arrive in milliseconds; "Range: npt=10.5-" traces as 10500.
std::string optional_ms(const int64_t* v)
{
    return v ? std::to_string(*v) : "-";
}

// std::to_string prints six decimals, so "Scale: 2" traces as "2.000000".
std::string optional_scale(const double* v)
{
    return v ? std::to_string(*v) : "-";
}

// Replies with a five-byte SDP, which is why the describe case expects "Content-Length: 5".
int on_describe(void* param, rtsp_server_t* rtsp, const char* uri)
{
    owner(param)->calls.push_back("DESCRIBE " + text(uri));
    return rtsp_server_reply_describe(rtsp, 200, "v=0\r\n");
}

int on_setup(void* param, rtsp_server_t* rtsp, const char* uri, const char* session,
             const rtsp_header_transport_t transports[], size_t count)
{
    owner(param)->calls.push_back("SETUP " + text(uri) + " " + text(session) + " " + std::to_string(count));
    owner(param)->transports.assign(transports, transports + count);
    // The fixed session "sess1" comes back as "sess1;timeout=60", the server's default timeout
    // being appended.
    return rtsp_server_reply_setup(rtsp, 200, "sess1", "RTP/AVP;unicast;client_port=5000-5001;server_port=6000-6001");
}

int on_play(void* param, rtsp_server_t* rtsp, const char* uri, const char* session, const int64_t* npt,
            const double* scale)
{
    owner(param)->calls.push_back("PLAY " + text(uri) + " " + text(session) + " " + optional_ms(npt) + " " +
                                  optional_scale(scale));
    // Echoes npt as the range start with no end, so npt 10500 yields "Range: npt=10.500-", and a
    // null npt yields no Range line at all.
    return rtsp_server_reply_play(rtsp, 200, npt, nullptr, "url=rtsp://h/live/track0;seq=1;rtptime=0");
}

int on_pause(void* param, rtsp_server_t* rtsp, const char* uri, const char* session, const int64_t* npt)
{
    owner(param)->calls.push_back("PAUSE " + text(uri) + " " + text(session) + " " + optional_ms(npt));
    return rtsp_server_reply_pause(rtsp, 200);
}

int on_teardown(void* param, rtsp_server_t* rtsp, const char* uri, const char* session)
{
    owner(param)->calls.push_back("TEARDOWN " + text(uri) + " " + text(session));
    return rtsp_server_reply_teardown(rtsp, 200);
}

// bytes is the body length given by Content-Length; the body itself is kept for later checks.
int on_announce(void* param, rtsp_server_t* rtsp, const char* uri, const void* sdp, int bytes)
{
    owner(param)->calls.push_back("ANNOUNCE " + text(uri) + " " + std::to_string(bytes));
    owner(param)->body.assign(static_cast<const char*>(sdp), bytes);
    return rtsp_server_reply_announce(rtsp, 200);
}

int on_record(void* param, rtsp_server_t* rtsp, const char* uri, const char* session, const int64_t* npt,
              const double* scale)
{
    owner(param)->calls.push_back("RECORD " + text(uri) + " " + text(session) + " " + optional_ms(npt) + " " +
                                  optional_scale(scale));
    return rtsp_server_reply_record(rtsp, 200, npt, nullptr);
}

// With this callback installed, the OPTIONS reply carries no Public header; only bare_handlers
// yields kPublic.
int on_options(void* param, rtsp_server_t* rtsp, const char* uri)
{
    owner(param)->calls.push_back("OPTIONS " + text(uri));
    return rtsp_server_reply(rtsp, 200);
}

int on_get_parameter(void* param, rtsp_server_t* rtsp, const char* uri, const char* session, const void* content,
                     int bytes)
{
    owner(param)->calls.push_back("GET_PARAMETER " + text(uri) + " " + text(session) + " " + std::to_string(bytes));
    // Echoing a 4000-byte body makes the reply too large, which the table expects to turn into
    // 513.
    return rtsp_server_reply_get_parameter(rtsp, 200, content, bytes); // echoes the body
}

int on_set_parameter(void* param, rtsp_server_t* rtsp, const char* uri, const char* session, const void* content,
                     int bytes)
{
    owner(param)->calls.push_back("SET_PARAMETER " + text(uri) + " " + text(session) + " " + std::to_string(bytes));
    owner(param)->body.assign(static_cast<const char*>(content), bytes);
    return rtsp_server_reply_set_parameter(rtsp, 200);
}

// Positional aggregate: the order must follow the field order of rtsp_server_handler_t, onclose
// and send first and then one callback per method.
rtsp_server_handler_t all_handlers()
{
    return {record_close, record_send,  on_describe, on_setup,   on_play,          on_pause,
            on_teardown,  on_announce,  on_record,   on_options, on_get_parameter, on_set_parameter};
}

// Value-initialised, so every method callback is null and the server uses its defaults: OPTIONS
// gets the Public list, DESCRIBE and TEARDOWN get 501.
rtsp_server_handler_t bare_handlers()
{
    rtsp_server_handler_t h{};
    h.onclose = record_close;
    h.send = record_send;
    return h;
}

// "Thu, 01 Jan 1970 00:00:00 GMT"
bool is_rfc822_date(const std::string& d)
{
    // In the shape, 'A' needs an uppercase letter, 'a' a lowercase letter, '0' a digit, and any
    // other character must match itself; "Sun, 06 Nov 1994 08:49:37 GMT" fits.
    const char* shape = "Aaa, 00 Aaa 0000 00:00:00 GMT";
    if (d.size() != strlen(shape)) return false;
    for (size_t i = 0; i < d.size(); ++i) {
        char s = shape[i];
        bool ok = s == 'A' ? isupper(d[i]) : s == 'a' ? islower(d[i]) : s == '0' ? isdigit(d[i]) : d[i] == s;
        if (!ok) return false;
    }
    return true;
}

// The reply with its Date value checked and replaced by "<date>".
std::string normalised(std::string reply)
{
    // The status line always comes first, so a Date header is always preceded by CR LF; adding 8
    // skips "\r\nDate: ".
    size_t at = reply.find("\r\nDate: ");
    if (at == std::string::npos) return reply;
    at += 8;
    size_t end = reply.find("\r\n", at);
    // A missing or malformed date leaves the reply as it is, so a comparison against a "<date>"
    // expectation fails and shows the raw text.
    if (end == std::string::npos || !is_rfc822_date(reply.substr(at, end - at))) return reply;
    return reply.replace(at, end - at, "<date>");
}

// Expected reply with no body: status line, CSeq, Date placeholder, User-Agent, then extra, whose
// headers must each end in CR LF, then a zero Content-Length.
std::string status_reply(const std::string& status, unsigned cseq, const std::string& extra = "")
{
    return "RTSP/1.0 " + status + "\r\nCSeq: " + std::to_string(cseq) +
           "\r\nDate: <date>\r\nUser-Agent: dazi-v2020\r\n" + extra + "Content-Length: 0\r\n\r\n";
}

// What the server lists when OPTIONS reaches it with no onoptions callback.
const std::string kPublic =
    "Public: DESCRIBE,SETUP,TEARDOWN,PLAY,PAUSE,ANNOUNCE,RECORD,GET_PARAMETER,SET_PARAMETER\r\n";

struct RequestCase {
    const char* name;
    // Picks all_handlers when true and bare_handlers when false.
    bool handlers; // all callbacks set, or none
    std::string request;
    std::string reply;    // exact, with "<date>"
    std::string call;     // the callback made, empty for none
};

// Builds n-1 unicast alternatives on client ports 5002, 5004, ... followed by last, joined by
// commas; transports(3, X) gives ports 5002 and 5004, then X.
std::string transports(int n, const std::string& last)
{
    std::string value;
    for (int i = 1; i < n; ++i) value += "RTP/AVP;unicast;client_port=" + std::to_string(5000 + 2 * i) + ",";
    return value + last;
}

std::vector<RequestCase> request_cases()
{
    // Shared by both accepted SETUP cases, which therefore both use CSeq 5.
    const std::string setup_reply = status_reply(
        "200 OK", 5, "Session: sess1;timeout=60\r\nTransport: RTP/AVP;unicast;client_port=5000-5001;server_port=6000-6001\r\n");
    // Points to note in the table: any version other than RTSP/1.0 gets 505 while keeping its
    // CSeq; a missing or invalid CSeq gets 400 with CSeq 0; only the first 16 transport
    // alternatives are parsed, so a bad seventeenth is ignored while a bad sixteenth gives 461; a
    // 128-character session gives 454; timeout=7.9 comes back as 7; lowercase method and header
    // names are accepted; ANNOUNCE needs application/sdp in any case, otherwise 406.
    return {
        {"version_2_0", true, "OPTIONS * RTSP/2.0\r\nCSeq: 1\r\n\r\n", status_reply("505 RTSP Version Not Supported", 1),
         ""},
        {"version_1_1", true, "OPTIONS * RTSP/1.1\r\nCSeq: 2\r\n\r\n", status_reply("505 RTSP Version Not Supported", 2),
         ""},
        {"http_version", true, "OPTIONS * HTTP/1.0\r\nCSeq: 3\r\nSession: abc\r\n\r\n",
         status_reply("505 RTSP Version Not Supported", 3), ""},
        {"no_cseq", true, "OPTIONS * RTSP/1.0\r\nSession: abc\r\n\r\n", status_reply("400 Bad Request", 0), ""},
        // A CSeq that is no unsigned 32-bit decimal counts as missing, never wrapped.
        {"cseq_negative", true, "OPTIONS * RTSP/1.0\r\nCSeq: -1\r\n\r\n", status_reply("400 Bad Request", 0), ""},
        {"cseq_out_of_range", true, "OPTIONS * RTSP/1.0\r\nCSeq: 4294967296\r\n\r\n",
         status_reply("400 Bad Request", 0), ""},
        {"cseq_far_out_of_range", true, "OPTIONS * RTSP/1.0\r\nCSeq: 18446744073709551617\r\n\r\n",
         status_reply("400 Bad Request", 0), ""},
        {"cseq_empty", true, "OPTIONS * RTSP/1.0\r\nCSeq:\r\n\r\n", status_reply("400 Bad Request", 0), ""},
        {"cseq_not_a_number", true, "OPTIONS * RTSP/1.0\r\nCSeq: x7\r\n\r\n", status_reply("400 Bad Request", 0),
         ""},
        {"cseq_trailing_text", true, "OPTIONS * RTSP/1.0\r\nCSeq: 7x\r\n\r\n", status_reply("400 Bad Request", 0),
         ""},
        {"cseq_largest", true, "OPTIONS * RTSP/1.0\r\nCSeq: 4294967295\r\n\r\n",
         status_reply("200 OK", 4294967295u), "OPTIONS *"},
        {"options_default", false, "OPTIONS * RTSP/1.0\r\nCSeq: 4\r\nRequire: x\r\n\r\n",
         status_reply("200 OK", 4, kPublic), ""},
        {"options_callback", true, "options rtsp://h/live RTSP/1.0\r\ncseq: 4\r\n\r\n", status_reply("200 OK", 4),
         "OPTIONS rtsp://h/live"},
        {"describe", true, "DESCRIBE rtsp://h/live RTSP/1.0\r\nCSeq: 5\r\n\r\n",
         "RTSP/1.0 200 OK\r\nCSeq: 5\r\nDate: <date>\r\nContent-Type: application/sdp\r\nContent-Length: 5\r\n\r\nv=0\r\n",
         "DESCRIBE rtsp://h/live"},
        {"describe_without_handler", false, "DESCRIBE rtsp://h/live RTSP/1.0\r\nCSeq: 5\r\n\r\n",
         status_reply("501 Not Implemented", 5), ""},
        {"unknown_method", true, "REDIRECT rtsp://h/live RTSP/1.0\r\nCSeq: 6\r\n\r\n",
         status_reply("501 Not Implemented", 6), ""},
        {"setup_three_alternatives", true,
         "SETUP rtsp://h/live/track0 RTSP/1.0\r\nCSeq: 5\r\nTransport: " +
             transports(3, "RTP/AVP/TCP;unicast;interleaved=0-1") + "\r\n\r\n",
         setup_reply, "SETUP rtsp://h/live/track0 - 3"},
        {"setup_seventeenth_alternative_ignored", true,
         "SETUP rtsp://h/live/track0 RTSP/1.0\r\nCSeq: 5\r\nSession: old\r\nTransport: " +
             transports(17, "RTP/AVP;destination=" + std::string(65, 'x')) + "\r\n\r\n",
         setup_reply, "SETUP rtsp://h/live/track0 old 16"},
        {"setup_bad_sixteenth_alternative", true,
         "SETUP rtsp://h/live/track0 RTSP/1.0\r\nCSeq: 7\r\nTransport: " +
             transports(16, "RTP/AVP;destination=" + std::string(65, 'x')) + "\r\n\r\n",
         status_reply("461 Unsupported Transport", 7), ""},
        {"setup_without_transport", true, "SETUP rtsp://h/live/track0 RTSP/1.0\r\nCSeq: 7\r\n\r\n",
         status_reply("461 Unsupported Transport", 7), ""},
        {"play", true,
         "PLAY rtsp://h/live RTSP/1.0\r\nCSeq: 8\r\nSession: abc;timeout=30\r\nRange: npt=10.5-\r\nScale: 2\r\n\r\n",
         status_reply("200 OK", 8,
                      "Session: abc;timeout=30\r\nRange: npt=10.500-\r\nRTP-Info: url=rtsp://h/live/track0;seq=1;rtptime=0\r\n"),
         "PLAY rtsp://h/live abc 10500 2.000000"},
        {"play_without_range", true, "PLAY rtsp://h/live RTSP/1.0\r\nCSeq: 8\r\nSession: abc\r\nRange: npt=x-\r\n\r\n",
         status_reply("200 OK", 8, "Session: abc;timeout=60\r\nRTP-Info: url=rtsp://h/live/track0;seq=1;rtptime=0\r\n"),
         "PLAY rtsp://h/live abc - -"},
        {"play_without_session", true, "PLAY rtsp://h/live RTSP/1.0\r\nCSeq: 9\r\n\r\n",
         status_reply("454 Session Not Found", 9), ""},
        {"play_with_too_long_session", true,
         "PLAY rtsp://h/live RTSP/1.0\r\nCSeq: 9\r\nSession: " + std::string(128, 's') + "\r\n\r\n",
         status_reply("454 Session Not Found", 9), ""},
        {"pause_without_session", true, "PAUSE rtsp://h/live RTSP/1.0\r\nCSeq: 10\r\n\r\n",
         status_reply("454 Session Not Found", 10), ""},
        {"pause", true, "PAUSE rtsp://h/live RTSP/1.0\r\nCSeq: 10\r\nSession: abc\r\nRange: npt=now-\r\nScale: 3\r\n\r\n",
         status_reply("200 OK", 10, "Session: abc;timeout=60\r\n"), "PAUSE rtsp://h/live abc 0"},
        {"record_without_session", true, "RECORD rtsp://h/live RTSP/1.0\r\nCSeq: 11\r\n\r\n",
         status_reply("454 Session Not Found", 11), ""},
        {"teardown_without_session", true, "TEARDOWN rtsp://h/live RTSP/1.0\r\nCSeq: 12\r\n\r\n",
         status_reply("454 Session Not Found", 12), ""},
        {"teardown", true, "TEARDOWN rtsp://h/live RTSP/1.0\r\nCSeq: 12\r\nSession: abc;timeout=7.9\r\n\r\n",
         status_reply("200 OK", 12, "Session: abc;timeout=7\r\n"), "TEARDOWN rtsp://h/live abc"},
        {"teardown_without_handler", false, "TEARDOWN rtsp://h/live RTSP/1.0\r\nCSeq: 12\r\nSession: abc\r\n\r\n",
         status_reply("501 Not Implemented", 12, "Session: abc;timeout=60\r\n"), ""},
        {"announce_not_sdp", true,
         "ANNOUNCE rtsp://h/rec RTSP/1.0\r\nCSeq: 13\r\nContent-Type: text/plain\r\nContent-Length: 3\r\n\r\nabc",
         status_reply("406 Not Acceptable", 13), ""},
        {"announce_without_type", true, "ANNOUNCE rtsp://h/rec RTSP/1.0\r\nCSeq: 13\r\nContent-Length: 3\r\n\r\nabc",
         status_reply("406 Not Acceptable", 13), ""},
        {"announce", true,
         "ANNOUNCE rtsp://h/rec RTSP/1.0\r\nCSeq: 13\r\nContent-Type: Application/SDP; charset=utf-8\r\n"
         "Content-Length: 5\r\n\r\nv=0\r\n",
         "RTSP/1.0 200 OK\r\nCSeq: 13\r\nDate: <date>\r\n\r\n", "ANNOUNCE rtsp://h/rec 5"},
        {"get_parameter_echoes_content_headers", true,
         "GET_PARAMETER rtsp://h/live RTSP/1.0\r\nCSeq: 14\r\nSession: abc;timeout=30\r\nContent-Type: text/parameters\r\n"
         "Content-Language: en\r\nContent-Length: 7\r\n\r\nvolume\n",
         "RTSP/1.0 200 OK\r\nCSeq: 14\r\nDate: <date>\r\nUser-Agent: dazi-v2020\r\nSession: abc;timeout=30\r\n"
         "Content-Type: text/parameters\r\nContent-Language: en\r\nContent-Length: 7\r\n\r\nvolume\n",
         "GET_PARAMETER rtsp://h/live abc 7"},
        {"get_parameter_reply_too_large", true,
         "GET_PARAMETER rtsp://h/live RTSP/1.0\r\nCSeq: 15\r\nSession: abc\r\nContent-Length: 4000\r\n\r\n" +
             std::string(4000, 'p'),
         status_reply("513 Message Too Large", 15, "Session: abc;timeout=60\r\n"), "GET_PARAMETER rtsp://h/live abc 4000"},
        {"set_parameter", true,
         "SET_PARAMETER rtsp://h/live RTSP/1.0\r\nCSeq: 16\r\nContent-Length: 4\r\n\r\nx: 1", status_reply("200 OK", 16),
         "SET_PARAMETER rtsp://h/live - 4"},
    };
}

// Lets gtest print a failing parameter by its case name rather than dumping the struct's bytes.
void PrintTo(const RequestCase& c, std::ostream* os)
{
    *os << c.name;
}

class RtspRequests : public ::testing::TestWithParam<RequestCase> {};

// Each case gets a fresh server, one whole request, exactly one reply and at most one callback.
TEST_P(RtspRequests, ExactReply)
{
    const RequestCase& c = GetParam();
    Owner o;
    rtsp_server_handler_t h = c.handlers ? all_handlers() : bare_handlers();
    rtsp_server_t* rtsp = rtsp_server_create("192.0.2.7", 40000, &h, &o, &o);
    ASSERT_NE(nullptr, rtsp);
    size_t n = c.request.size();
    // n goes in as the request size and comes back as the count of bytes not consumed, so 0 means
    // the whole request was used.
    EXPECT_EQ(0, rtsp_server_input(rtsp, c.request.data(), &n));
    EXPECT_EQ(0u, n);
    ASSERT_EQ(1u, o.sent.size());
    EXPECT_EQ(c.reply, normalised(o.sent[0]));
    EXPECT_EQ(c.call.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.call}, o.calls);
    rtsp_server_destroy(rtsp);
    EXPECT_EQ(1, o.closes);
}

// The generator names each instance after its case, so names must be unique and made of letters,
// digits and underscores only.
INSTANTIATE_TEST_SUITE_P(Table, RtspRequests, ::testing::ValuesIn(request_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Feeds one request and returns the reply.
struct Connection {
    Owner o;
    rtsp_server_handler_t h = all_handlers();
    rtsp_server_t* rtsp = rtsp_server_create("192.0.2.7", 40000, &h, &o, &o);
    ~Connection() { rtsp_server_destroy(rtsp); }

    // Returns the rtsp_server_input result; when left is given, it receives the count of bytes not
    // yet consumed.
    int input(const std::string& data, size_t* left = nullptr)
    {
        size_t n = data.size();
        int r = rtsp_server_input(rtsp, data.data(), &n);
        if (left) *left = n;
        return r;
    }
};

// Alternatives reach the callback in request order; a space after a comma is accepted, and the
// lone port 5001 is expected back as the pair 5000-5001.
TEST(RtspServer, TransportAlternativesReachSetupInOrder)
{
    Connection c;
    ASSERT_EQ(0, c.input("SETUP rtsp://h/live/track1 RTSP/1.0\r\nCSeq: 3\r\nTransport: "
                         "RTP/AVP/TCP;unicast;interleaved=2-3, RTP/AVP;unicast;client_port=5001,"
                         "RTP/AVP;multicast;ttl=4\r\n\r\n"));
    ASSERT_EQ(3u, c.o.transports.size());
    EXPECT_EQ(RTSP_TRANSPORT_RTP_TCP, c.o.transports[0].transport);
    EXPECT_EQ(2, c.o.transports[0].interleaved1);
    EXPECT_EQ(3, c.o.transports[0].interleaved2);
    EXPECT_EQ(5000, c.o.transports[1].rtp.u.client_port1);
    EXPECT_EQ(5001, c.o.transports[1].rtp.u.client_port2);
    EXPECT_EQ(RTSP_TRANSPORT_MULTICAST, c.o.transports[2].multicast);
    EXPECT_EQ(4, c.o.transports[2].rtp.m.ttl);
}

// A status line where a request line should be gives -1 and no reply, and the parser is left
// ready, so the next request is answered with its own CSeq 5.
TEST(RtspServer, MalformedMessageIsDroppedAndTheNextOneParses)
{
    Connection c;
    EXPECT_EQ(-1, c.input("RTSP/1.0 200 OK\r\nCSeq: 4\r\n\r\n")); // a reply where a request is expected
    EXPECT_TRUE(c.o.sent.empty());
    EXPECT_EQ(0, c.input("GET_PARAMETER rtsp://h/live RTSP/1.0\r\nCSeq: 5\r\n\r\n"));
    ASSERT_EQ(1u, c.o.sent.size());
    EXPECT_EQ(status_reply("200 OK", 5), normalised(c.o.sent[0]));
}

// Each call consumes at most one request, so left equals the size of the second request and the
// caller must feed that remainder again.
TEST(RtspServer, TwoRequestsInOneSliceAreAnsweredOneByOne)
{
    Connection c;
    const std::string first = "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n";
    const std::string second = "DESCRIBE rtsp://h/live RTSP/1.0\r\nCSeq: 2\r\n\r\n";
    size_t left = 0;
    ASSERT_EQ(0, c.input(first + second, &left));
    EXPECT_EQ(second.size(), left);
    ASSERT_EQ(1u, c.o.sent.size());
    ASSERT_EQ(0, c.input(second, &left));
    EXPECT_EQ(0u, left);
    EXPECT_EQ((std::vector<std::string>{"OPTIONS *", "DESCRIBE rtsp://h/live"}), c.o.calls);
}

// The return value reports progress: 1 while the header block is incomplete, 2 once the headers
// are in but the four-byte body is not, and the send callback's result once the reply goes out.
TEST(RtspServer, PartialRequestWaitsAndSendResultIsReturned)
{
    Connection c;
    EXPECT_EQ(1, c.input("OPTIONS * RTSP/1.0\r\nCSe"));
    EXPECT_EQ(2, c.input("q: 1\r\nContent-Length: 4\r\n\r\nab"));
    c.o.send_result = -1;
    EXPECT_EQ(-1, c.input("cd"));
    EXPECT_EQ(1u, c.o.sent.size());
}

// An earlier request's Session and CSeq must not leak into later replies: the 505 reply carries
// CSeq 21 and no Session, and a request without CSeq gets 0.
TEST(RtspServer, NoStaleSessionOrCSeqInErrorReplies)
{
    Connection c;
    ASSERT_EQ(0, c.input("GET_PARAMETER * RTSP/1.0\r\nCSeq: 20\r\nSession: abc\r\n\r\n"));
    ASSERT_EQ(0, c.input("OPTIONS * RTSP/1.1\r\nCSeq: 21\r\n\r\n"));
    ASSERT_EQ(0, c.input("OPTIONS * RTSP/1.0\r\n\r\n"));
    ASSERT_EQ(3u, c.o.sent.size());
    EXPECT_EQ(status_reply("505 RTSP Version Not Supported", 21), normalised(c.o.sent[1]));
    EXPECT_EQ(status_reply("400 Bad Request", 0), normalised(c.o.sent[2]));
}

// Has the signature of time(): fills *t when it is not null and returns the same fixed instant.
time_t rfc_example_time(time_t* t)
{
    const time_t fixed = 784111777; // the instant of the RFC 7231 date example
    if (t) *t = fixed;
    return fixed;
}

TEST(RtspServer, ReplyDateIsTheClockTimeInRfc822Form)
{
    Connection c;
    // Replacing the clock field, reached through the internal header, fixes the Date value; the
    // loop checks both the default OPTIONS reply and the DESCRIBE reply.
    c.rtsp->clock = rfc_example_time;
    ASSERT_EQ(0, c.input("OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n"));
    ASSERT_EQ(0, c.input("DESCRIBE rtsp://h/live RTSP/1.0\r\nCSeq: 2\r\n\r\n"));
    ASSERT_EQ(2u, c.o.sent.size());
    for (const std::string& reply : c.o.sent)
        EXPECT_NE(std::string::npos, reply.find("\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n")) << reply;
}

// The port output is optional, a client IP longer than 64 characters is cut to 64, a null IP reads
// back as empty, and unknown status codes map to "unknown".
TEST(RtspServer, Accessors)
{
    Connection c;
    unsigned short port = 0;
    EXPECT_STREQ("192.0.2.7", rtsp_server_get_client(c.rtsp, &port));
    EXPECT_EQ(40000, port);
    EXPECT_STREQ("192.0.2.7", rtsp_server_get_client(c.rtsp, nullptr));

    std::string long_ip(100, '1');
    Owner o;
    rtsp_server_handler_t h = bare_handlers();
    rtsp_server_t* cut = rtsp_server_create(long_ip.c_str(), 1, &h, &o, &o);
    EXPECT_EQ(std::string(64, '1'), rtsp_server_get_client(cut, nullptr));
    rtsp_server_destroy(cut);
    rtsp_server_t* unnamed = rtsp_server_create(nullptr, 1, &h, &o, &o);
    EXPECT_STREQ("", rtsp_server_get_client(unnamed, nullptr));
    rtsp_server_destroy(unnamed);

    EXPECT_STREQ("Session Not Found", rtsp_get_reason_phrase(454));
    EXPECT_STREQ("Option not supported", rtsp_get_reason_phrase(551));
    EXPECT_STREQ("RTSP Version Not Supported", rtsp_get_reason_phrase(505));
    EXPECT_STREQ("Not Found", rtsp_get_reason_phrase(404));
    EXPECT_STREQ("unknown", rtsp_get_reason_phrase(700));
}

// The builders that the table does not reach, called as owners call them
// from inside a request callback.
struct Builders : ::testing::Test {
    Connection c;
    // The normalised latest reply, or "" when nothing has been sent.
    std::string last() { return c.o.sent.empty() ? "" : normalised(c.o.sent.back()); }

    void SetUp() override
    {
        // The request is answered by the builder under test, not the callback.
        rtsp_server_destroy(c.rtsp);
        // A capture-less lambda converts to the callback pointer type; it returns 0 without
        // replying, so SetUp itself sends nothing.
        c.h.ongetparameter = [](void*, rtsp_server_t*, const char*, const char*, const void*, int) { return 0; };
        c.rtsp = rtsp_server_create("192.0.2.7", 40000, &c.h, &c.o, &c.o);
        ASSERT_EQ(0, c.input("GET_PARAMETER * RTSP/1.0\r\nCSeq: 30\r\n\r\n"));
    }
};

TEST_F(Builders, Setup)
{
    // A 128-character session gives -1 and no send, while 127 characters are accepted further
    // down.
    EXPECT_EQ(-1, rtsp_server_reply_setup(c.rtsp, 200, std::string(128, 's').c_str(), "RTP/AVP"));
    // "Transport: " and CR LF around 1011 characters make 1024.
    EXPECT_EQ(-1, rtsp_server_reply_setup(c.rtsp, 200, "s", std::string(1011, 't').c_str()));
    EXPECT_TRUE(c.o.sent.empty());
    EXPECT_EQ(0, rtsp_server_reply_setup(c.rtsp, 200, "s", std::string(1010, 't').c_str()));
    EXPECT_EQ(status_reply("200 OK", 30, "Session: s;timeout=60\r\nTransport: " + std::string(1010, 't') + "\r\n"),
              last());
    // A null transport still produces a Transport header, left empty.
    EXPECT_EQ(0, rtsp_server_reply_setup(c.rtsp, 200, std::string(127, 's').c_str(), nullptr));
    EXPECT_EQ(status_reply("200 OK", 30, "Session: " + std::string(127, 's') + ";timeout=60\r\nTransport: \r\n"), last());
    // The session from the last SETUP reply is remembered, so a plain reply afterwards carries it
    // with the new timeout of 90.
    rtsp_server_set_session_timeout(c.rtsp, 90);
    EXPECT_EQ(0, rtsp_server_reply(c.rtsp, 200));
    EXPECT_EQ(status_reply("200 OK", 30, "Session: " + std::string(127, 's') + ";timeout=90\r\n"), last());
}

TEST_F(Builders, PlayAndRecordRanges)
{
    int64_t start = 18000001, end = 18000002; // five hours and a millisecond
    EXPECT_EQ(0, rtsp_server_reply_play(c.rtsp, 200, &start, &end, nullptr));
    // 18000001 ms is printed in seconds with three decimals: "18000.001".
    EXPECT_EQ(status_reply("200 OK", 30, "Range: npt=18000.001-18000.002\r\n"), last());
    EXPECT_EQ(0, rtsp_server_reply_play(c.rtsp, 200, nullptr, nullptr, nullptr));
    EXPECT_EQ(status_reply("200 OK", 30), last());
    // A 1000-character RTP-Info makes the reply too long; unlike DESCRIBE, which answers 513, this
    // builder returns -1.
    EXPECT_EQ(-1, rtsp_server_reply_play(c.rtsp, 200, &start, nullptr, std::string(1000, 'r').c_str()));
    // A null end leaves the range open, as in "npt=18000.001-".
    EXPECT_EQ(0, rtsp_server_reply_record(c.rtsp, 200, &start, nullptr));
    EXPECT_EQ(status_reply("200 OK", 30, "Range: npt=18000.001-\r\n"), last());
    EXPECT_EQ(0, rtsp_server_reply_record(c.rtsp, 200, nullptr, nullptr));
    EXPECT_EQ(status_reply("200 OK", 30), last());
}

// describe1 adds Port, Session and Server headers; a status other than 2xx gives a plain status
// reply with no SDP; an oversized SDP is answered 513 and the call still returns 0.
TEST_F(Builders, DescribeForms)
{
    EXPECT_EQ(0, rtsp_server_reply_describe1(c.rtsp, 200, 50002, "v=0\r\n", "0123456789ab"));
    EXPECT_EQ("RTSP/1.0 200 OK\r\nCSeq: 30\r\nDate: <date>\r\nPort: 50002\r\nSession: 0123456789ab\r\n"
              "Server: dazi-v2020\r\nContent-Type: application/sdp\r\nContent-Length: 5\r\n\r\nv=0\r\n",
              last());
    // With the base URL the SDP's track controls are relative to.
    EXPECT_EQ(0, rtsp_server_reply_describe(c.rtsp, 200, "v=0\r\n", "rtsp://10.0.0.1/live/"));
    EXPECT_EQ("RTSP/1.0 200 OK\r\nCSeq: 30\r\nDate: <date>\r\nContent-Base: rtsp://10.0.0.1/live/\r\n"
              "Content-Type: application/sdp\r\nContent-Length: 5\r\n\r\nv=0\r\n",
              last());
    EXPECT_EQ(0, rtsp_server_reply_describe1(c.rtsp, 200, 50002, "v=0\r\n", "0123456789ab", "rtsp://10.0.0.1/live/"));
    EXPECT_EQ("RTSP/1.0 200 OK\r\nCSeq: 30\r\nDate: <date>\r\nPort: 50002\r\nSession: 0123456789ab\r\n"
              "Server: dazi-v2020\r\nContent-Base: rtsp://10.0.0.1/live/\r\nContent-Type: application/sdp\r\n"
              "Content-Length: 5\r\n\r\nv=0\r\n",
              last());
    EXPECT_EQ(0, rtsp_server_reply_describe(c.rtsp, 404, "v=0\r\n"));
    EXPECT_EQ(status_reply("404 Not Found", 30), last());
    EXPECT_EQ(0, rtsp_server_reply_describe1(c.rtsp, 400, 1, "v=0\r\n", "s"));
    EXPECT_EQ(status_reply("400 Bad Request", 30), last());
    EXPECT_EQ(0, rtsp_server_reply_announce(c.rtsp, 500));
    EXPECT_EQ(status_reply("500 Internal Server Error", 30), last());

    // An SDP that does not fit is answered 513, never cut.
    std::string sdp(4000, 'a');
    EXPECT_EQ(0, rtsp_server_reply_describe(c.rtsp, 200, sdp.c_str()));
    EXPECT_EQ(status_reply("513 Message Too Large", 30), last());
    EXPECT_EQ(0, rtsp_server_reply_describe1(c.rtsp, 200, 1, sdp.c_str(), "s"));
    EXPECT_EQ(status_reply("513 Message Too Large", 30), last());
    // The largest SDP that fits.
    std::string head = "RTSP/1.0 200 OK\r\nCSeq: 30\r\nDate: Thu, 01 Jan 1970 00:00:00 GMT\r\n"
                       "Content-Type: application/sdp\r\nContent-Length: 4000\r\n\r\n";
    // The head uses a real 29-character date because Date is fixed width, and spells
    // "Content-Length: 4000", which assumes the resulting length has four digits; a reply may then
    // use RTSP_SERVER_REPLY_SIZE - 1 bytes.
    sdp.assign(RTSP_SERVER_REPLY_SIZE - 1 - head.size(), 'a');
    EXPECT_EQ(0, rtsp_server_reply_describe(c.rtsp, 200, sdp.c_str()));
    EXPECT_EQ(RTSP_SERVER_REPLY_SIZE - 1, static_cast<int>(c.o.sent.back().size()));
    EXPECT_EQ(sdp, c.o.sent.back().substr(head.size()));
}

// Raw replies go out unchanged at up to RTSP_SERVER_REPLY_SIZE bytes, one more than formatted
// replies may use; one byte beyond gives -1 and nothing is sent.
TEST_F(Builders, QuibAndInterleavedGoOutAsGiven)
{
    const std::string m2 = "OPTIONS * RTSP/1.0\r\nCSeq: 30\r\nRequire: org.wfa.wfd1.0\r\n\r\n";
    EXPECT_EQ(0, rtsp_server_reply_quib(c.rtsp, m2.data(), static_cast<int>(m2.size())));
    EXPECT_EQ(m2, c.o.sent.back());
    std::string full(RTSP_SERVER_REPLY_SIZE, 'q');
    EXPECT_EQ(0, rtsp_server_reply_quib(c.rtsp, full.data(), static_cast<int>(full.size())));
    EXPECT_EQ(full, c.o.sent.back());
    full += 'q';
    size_t sent = c.o.sent.size();
    EXPECT_EQ(-1, rtsp_server_reply_quib(c.rtsp, full.data(), static_cast<int>(full.size())));
    EXPECT_EQ(sent, c.o.sent.size());

    // '$', channel 0, a big-endian length of 3, then three payload bytes: the same layout that
    // run_peer skips.
    const char frame[] = {'$', 0, 0, 3, 1, 2, 3};
    EXPECT_EQ(0, rtsp_server_send_interleaved_data(c.rtsp, frame, sizeof(frame)));
    EXPECT_EQ(std::string(frame, sizeof(frame)), c.o.sent.back());
}

// Every request captured from ffmpeg, GStreamer and curl is accepted,
// reaches its callback and is answered 200 with its own CSeq.
TEST(RtspServer, CapturedRequestsOfRealClients)
{
    std::vector<std::string> files;
    if (DIR* dir = opendir(fixture_path("requests").c_str())) {
        while (dirent* e = readdir(dir))
            if (e->d_name[0] != '.') files.push_back(e->d_name);
        closedir(dir);
    }
    std::sort(files.begin(), files.end());
    // At least 40 captured files must exist, so a missing or empty fixture directory fails the
    // test instead of passing vacuously.
    ASSERT_GE(files.size(), 40u);
    for (const std::string& file : files) {
        SCOPED_TRACE(file);
        std::string request = read_fixture("requests/" + file);
        Connection c;
        size_t left = 0;
        ASSERT_EQ(0, c.input(request, &left));
        EXPECT_EQ(0u, left);
        ASSERT_EQ(1u, c.o.sent.size());
        // The method name starts four characters after the second underscore of the file name and
        // drops the last four characters; each callback trace must begin with it.
        std::string method = file.substr(file.find('_', file.find('_') + 1) + 4);
        method = method.substr(0, method.size() - 4);
        ASSERT_EQ(1u, c.o.calls.size());
        EXPECT_EQ(method, c.o.calls[0].substr(0, method.size()));
        std::string cseq = captured_header(file, "CSeq");
        // rtsp_server_get_cseq must report the CSeq header of the captured request, and the reply
        // must repeat it.
        EXPECT_EQ(cseq, std::to_string(rtsp_server_get_cseq(c.rtsp)));
        EXPECT_EQ(0u, c.o.sent[0].find("RTSP/1.0 200 OK\r\nCSeq: " + cseq + "\r\n")) << c.o.sent[0];
    }
}

// --- A real client on a socket -------------------------------------------

int socket_send(void* sendparam, const void* data, size_t bytes)
{
    // sendparam points at the connection's descriptor.
    int fd = *static_cast<int*>(sendparam);
    const char* p = static_cast<const char*>(data);
    while (bytes > 0) {
        // Loops because send may write only part of the buffer; MSG_NOSIGNAL turns a closed peer
        // into an error return rather than a SIGPIPE that would kill the test.
        ssize_t n = send(fd, p, bytes, MSG_NOSIGNAL);
        if (n <= 0) return -1;
        p += n;
        bytes -= n;
    }
    return 0;
}

struct PeerRun {
    // Stays -1 when the client could not be run or did not exit normally.
    int exit_status = -1;
    std::string output;
    // Total bytes of skipped interleaved frames, their 4-byte headers included.
    size_t interleaved_bytes = 0;
};

// Runs a client program against one connection served by rtsp_server_t;
// "PORT" in its arguments becomes the listening port. Replies go out on the
// socket, and interleaved "$" frames between requests are counted and
// skipped, as the listener does.
PeerRun run_peer(std::vector<std::string> args, rtsp_server_handler_t handler, void* param)
{
    PeerRun run;
    handler.send = socket_send;
    // Replies go to the socket; with no onclose, the socket is closed by run_peer itself.
    handler.onclose = nullptr;
    // The zeroed port lets the kernel pick a free one, which getsockname then reads back.
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(listener, 1) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ADD_FAILURE() << "listen: " << strerror(errno);
        close(listener);
        return run;
    }
    for (std::string& a : args) {
        size_t at = a.find("PORT");
        // Only the first "PORT" in each argument is replaced.
        if (at != std::string::npos) a.replace(at, 4, std::to_string(ntohs(addr.sin_port)));
    }

    // The child's stdout and stderr go to a temporary file, read back after exit so that failures
    // can show the client's output.
    char out_name[] = "/tmp/rtsp_peer_XXXXXX";
    int out = mkstemp(out_name);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out, 1);
    posix_spawn_file_actions_adddup2(&actions, out, 2);
    std::vector<char*> argv;
    // The strings in args must outlive posix_spawnp, since argv points into them.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        ADD_FAILURE() << "cannot start " << args[0];
        close(listener);
        close(out);
        unlink(out_name);
        return run;
    }
    // A pidfd becomes readable when the child exits, so poll can watch the child and the socket
    // together.
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));

    // One 30-second budget covers the whole exchange; wait_ms never goes below 0.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    auto wait_ms = [&] {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        return static_cast<int>(std::max<int64_t>(0, left.count()));
    };

    int conn = -1;
    rtsp_server_t* rtsp = nullptr;
    std::string pending;
    // A '$' means an interleaved frame only between messages; inside a request body it is ordinary
    // data.
    bool between_messages = true;
    bool child_done = false;
    // Until the client closes the connection (its last request may come
    // just before it exits) or leaves without connecting.
    while (wait_ms() > 0) {
        // Polls the listener until a connection is accepted, then the connection; after the child
        // exits, its slot is -1 so poll stops reporting it.
        pollfd fds[2] = {{conn >= 0 ? conn : listener, POLLIN, 0}, {child_done ? -1 : pidfd, POLLIN, 0}};
        if (poll(fds, 2, wait_ms()) <= 0) continue;
        if (fds[1].revents) {
            child_done = true;
            // The child left without connecting, so there is nothing to serve; once connected,
            // reading goes on until EOF, since its last request may come just before it exits.
            if (conn < 0) break;
        }
        if (!fds[0].revents) continue;
        if (conn < 0) {
            conn = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            // sendparam is &conn, which socket_send dereferences to get the descriptor.
            rtsp = rtsp_server_create("127.0.0.1", 0, &handler, param, &conn);
            continue;
        }
        char buffer[4096];
        ssize_t got = recv(conn, buffer, sizeof(buffer), 0);
        if (got <= 0) break;
        pending.append(buffer, got);
        while (!pending.empty()) {
            if (between_messages && pending[0] == '$') {
                if (pending.size() < 4) break;
                // Length is a 4-byte header plus the 16-bit big-endian length in bytes 2 and 3;
                // bytes 0x01 0x00 give 4 + 256 = 260.
                size_t frame = 4 + ((static_cast<uint8_t>(pending[2]) << 8) | static_cast<uint8_t>(pending[3]));
                if (pending.size() < frame) break;
                run.interleaved_bytes += frame;
                pending.erase(0, frame);
                continue;
            }
            size_t n = pending.size();
            // At most one message is consumed per call; n comes back as the unconsumed count, so
            // the prefix erased is pending.size() - n.
            int r = rtsp_server_input(rtsp, pending.data(), &n);
            EXPECT_GE(r, 0) << "at: " << pending.substr(0, 80);
            between_messages = r <= 0;
            pending.erase(0, pending.size() - n);
            // A positive result means the server is waiting for more bytes, so control goes back
            // to recv; 0 means a message was answered, so the loop looks for the next one.
            if (r != 0) break;
        }
    }
    if (rtsp) rtsp_server_destroy(rtsp);
    if (conn >= 0) close(conn);
    close(listener);

    // The client ends on its own once the connection is done with.
    pollfd child = {pidfd, POLLIN, 0};
    // Waits at least one second even once the deadline has passed, then kills the child so that
    // waitpid cannot block forever.
    if (!child_done && poll(&child, 1, std::max(wait_ms(), 1000)) <= 0) kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    close(pidfd);
    run.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    lseek(out, 0, SEEK_SET);
    char buffer[4096];
    for (ssize_t n; (n = read(out, buffer, sizeof(buffer))) > 0;) run.output.append(buffer, n);
    close(out);
    unlink(out_name);
    return run;
}

// Answers with the interleaved channels of the first alternative and mode=record; the table shows
// a SETUP without Transport gets 461, so transports[0] is reached only with a count of at least
// one.
int record_setup(void* param, rtsp_server_t* rtsp, const char* uri, const char* session,
                 const rtsp_header_transport_t transports[], size_t count)
{
    owner(param)->calls.push_back("SETUP " + text(uri) + " " + std::to_string(count));
    owner(param)->transports.assign(transports, transports + count);
    char reply[128];
    snprintf(reply, sizeof(reply), "RTP/AVP/TCP;unicast;interleaved=%d-%d;mode=record", transports[0].interleaved1,
             transports[0].interleaved2);
    return rtsp_server_reply_setup(rtsp, 200, "4f2a9c", reply);
}

// onoptions is cleared so OPTIONS gets the server default and leaves no trace, leaving exactly
// ANNOUNCE, SETUP, RECORD and TEARDOWN in calls; the RECORD trace shows session 4f2a9c, npt 0 and
// no scale.
TEST(RtspServerPeer, FfmpegPublishesThroughTheProtocolLayer)
{
    if (!installed("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
    Owner o;
    rtsp_server_handler_t h = all_handlers();
    h.onsetup = record_setup;
    h.onoptions = nullptr;
    PeerRun run = run_peer({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                            "testsrc=size=64x64:rate=10", "-t", "0.5", "-c:v", "mpeg4", "-f", "rtsp",
                            "-rtsp_transport", "tcp", "rtsp://127.0.0.1:PORT/rec"},
                           h, &o);
    EXPECT_EQ(0, run.exit_status) << run.output;
    ASSERT_EQ(4u, o.calls.size()) << run.output;
    EXPECT_EQ(0u, o.calls[0].find("ANNOUNCE rtsp://127.0.0.1:"));
    EXPECT_EQ(0u, o.calls[1].find("SETUP rtsp://127.0.0.1:"));
    EXPECT_NE(std::string::npos, o.calls[2].find("RECORD rtsp://127.0.0.1:")) << o.calls[2];
    EXPECT_NE(std::string::npos, o.calls[2].find(" 4f2a9c 0 -")) << o.calls[2]; // session, npt=0.000-
    EXPECT_EQ(0u, o.calls[3].find("TEARDOWN rtsp://127.0.0.1:"));
    EXPECT_NE(std::string::npos, o.body.find("m=video 0 RTP/AVP 96")) << o.body;
    ASSERT_EQ(1u, o.transports.size());
    EXPECT_EQ(RTSP_TRANSPORT_RTP_TCP, o.transports[0].transport);
    EXPECT_EQ(RTSP_TRANSPORT_RECORD, o.transports[0].mode);
    // Media arrived as interleaved frames on the RTSP connection, as the TCP transport requests.
    EXPECT_GT(run.interleaved_bytes, 0u);
}

// Bare handlers give the default OPTIONS reply; the client's first request is expected to carry
// CSeq 1, and the Public list must reach its output.
TEST(RtspServerPeer, CurlAcceptsTheOptionsReply)
{
    if (!installed("curl")) GTEST_SKIP() << "curl is not installed";
    Owner o;
    PeerRun run = run_peer({"curl", "-sS", "-i", "--max-time", "20", "rtsp://127.0.0.1:PORT/live"}, bare_handlers(), &o);
    EXPECT_EQ(0, run.exit_status) << run.output;
    EXPECT_EQ(0u, run.output.find("RTSP/1.0 200 OK\r\nCSeq: 1\r\n")) << run.output;
    EXPECT_NE(std::string::npos, run.output.find(kPublic)) << run.output;
}

} // namespace
