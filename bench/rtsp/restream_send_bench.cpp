// The restreaming send path per access unit: the producer's copy into a
// pool block and the queue hand-off, then packing one 60 KB unit into RTP
// and sending it over UDP to 1, 4 or 16 clients on loopback (nobody reads:
// the kernel drops what does not fit, as it would for a slow client).

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <memory>
#include <random>
#include <vector>

#include "rtsp/live_source.h"
#include "rtsp/rtsp_send.h"
#include "rtsp/rtsp_server.h"

namespace {

std::vector<uint8_t> access_unit(size_t bytes)
{
    std::vector<uint8_t> unit(bytes);
    std::mt19937 random(7);
    for (auto& b : unit) b = static_cast<uint8_t>(random());
    const uint8_t start[] = {0, 0, 0, 1, 0x65};
    std::copy(start, start + 5, unit.begin());
    // No start code inside: one NAL unit.
    for (size_t i = 5; i + 2 < unit.size(); ++i)
        if (unit[i] == 0 && unit[i + 1] == 0) unit[i + 1] = 1;
    return unit;
}

void QueueHandOff(benchmark::State& state)
{
    const std::vector<uint8_t> unit = access_unit(60000);
    DataPacket packet;
    for (auto _ : state) {
        queue_frame(g_rtsp_h264_pool, g_rtsp_h264_queue, unit.data(), unit.size());
        g_rtsp_h264_queue.pop(packet);
        benchmark::DoNotOptimize(packet.block);
        packet.release();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * unit.size()));
}
BENCHMARK(QueueHandOff);

void PlayToClients(benchmark::State& state)
{
    const int clients = static_cast<int>(state.range(0));
    int sink = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(sink, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        getsockname(sink, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return state.SkipWithError("no loopback socket");
    std::vector<std::unique_ptr<LiveSource>> sources;
    for (int i = 0; i < clients; ++i) {
        auto source = std::make_unique<LiveSource>("live");
        auto transport = std::make_shared<RTPUdpTransport>();
        unsigned short ports[2] = {ntohs(addr.sin_port), static_cast<unsigned short>(ntohs(addr.sin_port) + 1)};
        if (transport->Init("127.0.0.1", ports) != 0) return state.SkipWithError("no socket pair");
        source->SetTransport("track0", transport);
        source->Start();
        sources.push_back(std::move(source));
    }
    const std::vector<uint8_t> unit = access_unit(60000);
    for (auto _ : state)
        for (auto& source : sources)
            source->Play(0, unit.data(), static_cast<int>(unit.size()), calc_video_timestamp(source.get()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * unit.size() * clients));
    state.counters["units/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    close(sink);
}
BENCHMARK(PlayToClients)->Arg(1)->Arg(4)->Arg(16)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
