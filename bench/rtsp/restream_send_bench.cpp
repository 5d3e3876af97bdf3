// The restreaming send path per access unit: the producer's copy into a
// pool block and the queue hand-off (beside a plain copy of the same bytes),
// then packing one 60 KB unit into RTP and sending it over UDP to 1, 4 or 16
// clients on loopback (nobody reads: the kernel drops what does not fit, as
// it would for a slow client), beside bare sendto of datagrams of the same
// sizes to as many sockets.

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "rtsp/live_source.h"
#include "rtsp/rtsp_send.h"
#include "rtsp/rtsp_server.h"

namespace {

// Fills the unit from a fixed seed (7), so every run and every benchmark here uses the same bytes
// behind the five fixed leading bytes.
std::vector<uint8_t> access_unit(size_t bytes)
{
    std::vector<uint8_t> unit(bytes);
    std::mt19937 random(7);
    for (auto& b : unit) b = static_cast<uint8_t>(random());
    const uint8_t start[] = {0, 0, 0, 1, 0x65};
    // After the fixed bytes, each 00 00 pair gets its second byte set to 1, so 00 00 01 at offsets
    // 10 to 12 becomes 00 01 01; the last pair is left alone, since no three-byte start code fits
    // after it.
    std::copy(start, start + 5, unit.begin());
    // No start code inside: one NAL unit.
    for (size_t i = 5; i + 2 < unit.size(); ++i)
        if (unit[i] == 0 && unit[i + 1] == 0) unit[i + 1] = 1;
    return unit;
}

// queue_frame copies the unit into a pool block and pushes it; popping and releasing in the same
// iteration keeps one unit outstanding at a time, so the queue never builds up across iterations.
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

// Baseline for QueueHandOff: the same 60000 bytes copied into a buffer made once; ClobberMemory
// keeps the copy from being dropped as dead.
void PlainCopy(benchmark::State& state)
{
    const std::vector<uint8_t> unit = access_unit(60000);
    std::vector<uint8_t> copy(unit.size());
    for (auto _ : state) {
        memcpy(copy.data(), unit.data(), unit.size());
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * unit.size()));
}
BENCHMARK(PlainCopy);

// A socket that nobody reads, on loopback; 0 on failure.
int sink_socket(sockaddr_in& addr)
{
    // Binding port 0 lets the kernel pick a free port, which getsockname writes back into `addr`
    // for callers to send to; the result is -1 if any of the three calls fails.
    int sink = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (sink < 0 || bind(sink, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        getsockname(sink, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return -1;
    return sink;
}

// The sizes of the datagrams one unit becomes, as the RTP path sends them.
std::vector<size_t> datagram_sizes(const std::vector<uint8_t>& unit)
{
    // The sizes are measured: one LiveSource plays the unit once through a real RTPUdpTransport
    // aimed at the sink, then the sink is drained.
    sockaddr_in addr;
    int sink = sink_socket(addr);
    std::vector<size_t> sizes;
    if (sink < 0) return sizes;
    // 8 MiB so none of the unit's datagrams are dropped before they are read back.
    int big = 8 << 20;
    setsockopt(sink, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    {
        LiveSource source("live");
        auto transport = std::make_shared<RTPUdpTransport>();
        unsigned short ports[2] = {ntohs(addr.sin_port), static_cast<unsigned short>(ntohs(addr.sin_port) + 1)};
        if (transport->Init("127.0.0.1", ports) == 0) {
            source.SetTransport("track0", transport);
            source.Start();
            source.Play(0, unit.data(), static_cast<int>(unit.size()),
                        calc_video_timestamp(&source, std::chrono::steady_clock::now()));
        }
    }
    uint8_t buffer[65536];
    // MSG_DONTWAIT makes recv fail once the queue is empty instead of blocking; each datagram read
    // adds its length.
    for (ssize_t n; (n = recv(sink, buffer, sizeof buffer, MSG_DONTWAIT)) > 0;) sizes.push_back(size_t(n));
    close(sink);
    return sizes;
}

void SendtoClients(benchmark::State& state)
{
    const int clients = static_cast<int>(state.range(0));
    const std::vector<uint8_t> unit = access_unit(60000);
    const std::vector<size_t> sizes = datagram_sizes(unit);
    if (sizes.empty()) return state.SkipWithError("no datagrams seen");
    sockaddr_in addr;
    int sink = sink_socket(addr);
    if (sink < 0) return state.SkipWithError("no loopback socket");
    std::vector<int> sockets;
    // One unbound socket per client, all sending to the same sink, so only the senders' cost grows
    // with `clients`.
    for (int i = 0; i < clients; ++i) sockets.push_back(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    // Only the sizes matter; sendto results are ignored, so datagrams dropped by the full sink do
    // not stop the loop.
    std::vector<uint8_t> datagram(65536, 0x5a);
    size_t bytes = 0;
    for (size_t s : sizes) bytes += s;
    for (auto _ : state)
        for (int fd : sockets)
            for (size_t s : sizes)
                sendto(fd, datagram.data(), s, 0, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes * clients));
    state.counters["datagrams"] = double(sizes.size());
    for (int fd : sockets) close(fd);
    close(sink);
}
BENCHMARK(SendtoClients)->Arg(1)->Arg(4)->Arg(16)->UseRealTime();

void PlayToClients(benchmark::State& state)
{
    const int clients = static_cast<int>(state.range(0));
    sockaddr_in addr;
    int sink = sink_socket(addr);
    if (sink < 0) return state.SkipWithError("no loopback socket");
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
    // Each iteration plays the same unit once through every source, each with a fresh timestamp.
    for (auto _ : state)
        for (auto& source : sources)
            source->Play(0, unit.data(), static_cast<int>(unit.size()),
                         calc_video_timestamp(source.get(), std::chrono::steady_clock::now()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * unit.size() * clients));
    // A rate of iterations, so one per unit whatever the client count: with 16 clients an
    // iteration is 16 Play calls but adds 1.
    state.counters["units/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    close(sink);
}
BENCHMARK(PlayToClients)->Arg(1)->Arg(4)->Arg(16)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
