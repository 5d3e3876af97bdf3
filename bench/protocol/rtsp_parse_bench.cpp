// Requests parsed per second: the SETUP request ffmpeg sends, through the
// message parser alone and through the whole RTSP layer (transport parsing,
// dispatch and the formatted reply).
#include "protocol/http_parser.h"
#include "protocol/rtsp_server.h"

#include <benchmark/benchmark.h>

#include <fstream>
#include <iterator>
#include <string>

namespace {

std::string setup_request()
{
    std::ifstream in(SETUP_REQUEST_FILE, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void BM_ParseFfmpegSetup(benchmark::State& state)
{
    const std::string request = setup_request();
    if (request.empty()) {
        state.SkipWithError("no request fixture");
        return;
    }
    http_parser_t* p = http_parser_create(HTTP_PARSER_REQUEST, nullptr, nullptr);
    for (auto _ : state) {
        size_t n = request.size();
        int r = http_parser_input(p, request.data(), &n);
        benchmark::DoNotOptimize(r);
        benchmark::DoNotOptimize(http_get_header_by_name(p, "Transport"));
        http_parser_clear(p);
    }
    http_parser_destroy(p);
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * request.size());
}
BENCHMARK(BM_ParseFfmpegSetup);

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

void BM_AnswerFfmpegSetup(benchmark::State& state)
{
    const std::string request = setup_request();
    if (request.empty()) {
        state.SkipWithError("no request fixture");
        return;
    }
    size_t sent = 0;
    rtsp_server_handler_t h{};
    h.send = count_reply;
    h.onsetup = reply_setup;
    rtsp_server_t* rtsp = rtsp_server_create("127.0.0.1", 50000, &h, nullptr, &sent);
    for (auto _ : state) {
        size_t n = request.size();
        benchmark::DoNotOptimize(rtsp_server_input(rtsp, request.data(), &n));
    }
    rtsp_server_destroy(rtsp);
    state.SetItemsProcessed(state.iterations());
    benchmark::DoNotOptimize(sent);
}
BENCHMARK(BM_AnswerFfmpegSetup);

} // namespace

BENCHMARK_MAIN();
