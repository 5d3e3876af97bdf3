// Requests parsed per second: a GET as curl sends it and the RTSP SETUP,
// DESCRIBE and ANNOUNCE requests ffmpeg sends (captured), through the message
// parser, beside llhttp parsing the same bytes into the same pieces (method,
// URI, version, header names and values, then the Transport header looked
// up by name). And the whole RTSP layer answering ffmpeg's SETUP (transport
// parsing, dispatch, the formatted reply), beside llhttp feeding a minimal
// answer of the same reply.
#include "protocol/http_parser.h"
#include "protocol/rtsp_server.h"

#include <benchmark/benchmark.h>
#include <llhttp.h>
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

namespace {

std::string fixture(const char* name)
{
    std::ifstream in(std::string(REQUEST_FIXTURES) + "/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string request(int which)
{
    switch (which) {
    case 0: return "GET /index.html HTTP/1.1\r\nHost: 192.168.1.100\r\nUser-Agent: curl/7.88.1\r\nAccept: */*\r\n\r\n";
    case 1: return fixture("ffmpeg_udp_03_SETUP.txt");
    case 2: return fixture("ffmpeg_udp_02_DESCRIBE.txt");
    default: return fixture("ffmpeg_record_02_ANNOUNCE.txt");
    }
}

const char* kNames[] = {"GET", "SETUP", "DESCRIBE", "ANNOUNCE"};

void Parse(benchmark::State& state)
{
    const std::string text = request(static_cast<int>(state.range(0)));
    state.SetLabel(kNames[state.range(0)]);
    if (text.empty()) return state.SkipWithError("no request fixture");
    http_parser_t* p = http_parser_create(HTTP_PARSER_REQUEST, nullptr, nullptr);
    for (auto _ : state) {
        size_t n = text.size();
        if (http_parser_input(p, text.data(), &n) != 0) return state.SkipWithError("not parsed");
        benchmark::DoNotOptimize(http_get_header_by_name(p, "Transport"));
        http_parser_clear(p);
    }
    http_parser_destroy(p);
    state.SetBytesProcessed(int64_t(state.iterations() * text.size()));
}
BENCHMARK(Parse)->DenseRange(0, 3);

// What llhttp hands out, kept as our parser keeps it: the pieces of the
// start line and every header name and value.
struct Span {
    const char* at = nullptr;
    size_t length = 0;
};
struct Pieces {
    Span method, uri, version;
    Span names[64], values[64];
    int headers = 0;
    size_t body = 0;
};

Pieces* pieces(llhttp_t* h) { return static_cast<Pieces*>(h->data); }

// A piece may come in parts when the input is sliced; here it comes whole.
int on_method(llhttp_t* h, const char* at, size_t n) { return pieces(h)->method = {at, n}, 0; }
int on_url(llhttp_t* h, const char* at, size_t n) { return pieces(h)->uri = {at, n}, 0; }
int on_version(llhttp_t* h, const char* at, size_t n) { return pieces(h)->version = {at, n}, 0; }
int on_name(llhttp_t* h, const char* at, size_t n)
{
    Pieces* p = pieces(h);
    if (p->headers < 64) p->names[p->headers] = {at, n};
    return 0;
}
int on_value(llhttp_t* h, const char* at, size_t n)
{
    Pieces* p = pieces(h);
    if (p->headers < 64) p->values[p->headers++] = {at, n};
    return 0;
}
int on_body(llhttp_t* h, const char*, size_t n) { return pieces(h)->body += n, 0; }
int on_begin(llhttp_t* h)
{
    pieces(h)->headers = 0;
    pieces(h)->body = 0;
    return 0;
}

const char* header(const Pieces& p, const char* name)
{
    const size_t length = strlen(name);
    for (int i = 0; i < p.headers; ++i)
        if (p.names[i].length == length && strncasecmp(p.names[i].at, name, length) == 0) return p.values[i].at;
    return nullptr;
}

// llhttp ready to parse requests into Pieces, one at a time.
class Llhttp {
public:
    Llhttp()
    {
        llhttp_settings_init(&settings_);
        settings_.on_message_begin = on_begin;
        settings_.on_method = on_method;
        settings_.on_url = on_url;
        settings_.on_version = on_version;
        settings_.on_header_field = on_name;
        settings_.on_header_value = on_value;
        settings_.on_body = on_body;
        llhttp_init(&parser_, HTTP_REQUEST, &settings_);
        parser_.data = &pieces_;
    }
    // One whole request; null when llhttp refuses it.
    const Pieces* parse(const std::string& text)
    {
        llhttp_reset(&parser_);
        return llhttp_execute(&parser_, text.data(), text.size()) == HPE_OK ? &pieces_ : nullptr;
    }

private:
    llhttp_settings_t settings_;
    llhttp_t parser_;
    Pieces pieces_;
};

void ParseLlhttp(benchmark::State& state)
{
    const std::string text = request(static_cast<int>(state.range(0)));
    state.SetLabel(kNames[state.range(0)]);
    if (text.empty()) return state.SkipWithError("no request fixture");
    Llhttp llhttp;
    for (auto _ : state) {
        const Pieces* p = llhttp.parse(text);
        if (!p) return state.SkipWithError("not parsed");
        benchmark::DoNotOptimize(header(*p, "Transport"));
    }
    state.SetBytesProcessed(int64_t(state.iterations() * text.size()));
}
BENCHMARK(ParseLlhttp)->DenseRange(0, 3);

int count_reply(void* sendparam, const void*, size_t bytes)
{
    *static_cast<size_t*>(sendparam) += bytes;
    return 0;
}

int reply_setup(void*, rtsp_server_t* rtsp, const char*, const char*, const rtsp_header_transport_t t[], size_t)
{
    char transport[128];
    snprintf(transport, sizeof(transport), "RTP/AVP;unicast;client_port=%hu-%hu;server_port=50000-50001",
             t[0].rtp.u.client_port1, t[0].rtp.u.client_port2);
    return rtsp_server_reply_setup(rtsp, 200, "0123456789ab", transport);
}

void AnswerSetup(benchmark::State& state)
{
    const std::string text = request(1);
    if (text.empty()) return state.SkipWithError("no request fixture");
    size_t sent = 0;
    rtsp_server_handler_t h{};
    h.send = count_reply;
    h.onsetup = reply_setup;
    rtsp_server_t* rtsp = rtsp_server_create("127.0.0.1", 50000, &h, nullptr, &sent);
    for (auto _ : state) {
        size_t n = text.size();
        benchmark::DoNotOptimize(rtsp_server_input(rtsp, text.data(), &n));
    }
    rtsp_server_destroy(rtsp);
    benchmark::DoNotOptimize(sent);
}
BENCHMARK(AnswerSetup);

// The same reply from llhttp's pieces: the ports read from the Transport
// header, the reply formatted and handed to the same counter.
void AnswerSetupLlhttp(benchmark::State& state)
{
    const std::string text = request(1);
    if (text.empty()) return state.SkipWithError("no request fixture");
    Llhttp llhttp;
    size_t sent = 0;
    for (auto _ : state) {
        const Pieces* p = llhttp.parse(text);
        if (!p) return state.SkipWithError("not parsed");
        const char* transport = header(*p, "Transport");
        const char* cseq = header(*p, "CSeq");
        const char* ports = transport ? strstr(transport, "client_port=") : nullptr;
        unsigned short rtp = 0, rtcp = 0;
        if (ports) sscanf(ports, "client_port=%hu-%hu", &rtp, &rtcp);
        char reply[512];
        const int n = snprintf(reply, sizeof reply,
                               "RTSP/1.0 200 OK\r\nCSeq: %d\r\nDate: Thu, 01 Jan 1970 00:00:00 GMT\r\nSession: "
                               "0123456789ab\r\nTransport: RTP/AVP;unicast;client_port=%hu-%hu;"
                               "server_port=50000-50001\r\n\r\n",
                               cseq ? atoi(cseq) : 0, rtp, rtcp);
        count_reply(&sent, reply, static_cast<size_t>(n));
    }
    benchmark::DoNotOptimize(sent);
}
BENCHMARK(AnswerSetupLlhttp);

} // namespace

BENCHMARK_MAIN();
