// The echo path of the event-loop library on loopback: a server that echoes
// framed messages (4-byte big-endian length, then body) to plain blocking
// clients (the unit tests' loopback helpers), beside the same echo written
// straight on libevent's bufferevents, measured in the same run, with the
// ratio of the two printed at the end; and the time a call posted from
// another thread takes to run on the loop. Run a build without sanitizers
// for figures worth comparing.

#include <benchmark/benchmark.h>

#include <algorithm>

#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "evpp/buffer.h"
#include "evpp/event_loop.h"
#include "evpp/event_loop_thread.h"
#include "evpp/tcp_conn.h"
#include "evpp/tcp_server.h"
#include "common/loopback_peer.h"
#include "libevent_echo_server.h"
#include "libevent_post_loop.h"

namespace {

class EchoServer {
public:
    EchoServer()
    {
        thread_.Start(true);
        server_ = std::make_unique<evpp::TCPServer>(thread_.loop(), "127.0.0.1:0", "bench", 0);
        // As the box's servers do: small replies go out at once.
        server_->SetConnectionCallback([](const evpp::TCPConnPtr& conn) {
            if (conn->IsConnected()) conn->SetTCPNoDelay(true);
        });
        server_->SetMessageCallback([](const evpp::TCPConnPtr& conn, evpp::Buffer* buf) {
            while (buf->length() >= 4) {
                size_t whole = 4 + static_cast<uint32_t>(buf->PeekInt32());
                if (buf->length() < whole) break;
                conn->Send(buf->data(), whole);
                buf->Retrieve(whole);
            }
        });
        server_->Init();
        server_->Start();
        port_ = loopback::port_of(server_->listen_addr());
    }

    ~EchoServer()
    {
        thread_.Stop(true);
        server_.reset();
    }

    int Connect() const { return loopback::connect_tcp(port_); }

private:
    evpp::EventLoopThread thread_;
    std::unique_ptr<evpp::TCPServer> server_;
    int port_ = 0;
};

// One message at a time: each iteration is a full round trip.
template <typename Server>
void EchoRoundTrip(benchmark::State& state)
{
    Server server;
    int fd = server.Connect();
    std::string msg = loopback::frame(std::string(static_cast<size_t>(state.range(0)), 'm'));
    for (auto _ : state) {
        if (!loopback::write_all(fd, msg) || loopback::read_exact(fd, msg.size()).size() != msg.size()) {
            state.SkipWithError("echo failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(msg.size()));
    close(fd);
}

// Many clients, each with a window of messages in flight: messages echoed
// per second by the one loop thread.
template <typename Server>
void EchoPipelined(benchmark::State& state)
{
    Server server;
    const int clients = static_cast<int>(state.range(0));
    constexpr int kWindow = 32;
    std::string msg = loopback::frame(std::string(64, 'm'));
    std::string burst;
    for (int i = 0; i < kWindow; ++i) burst += msg;
    std::vector<int> fds;
    for (int c = 0; c < clients; ++c) fds.push_back(server.Connect());
    for (auto _ : state) {
        for (int fd : fds) loopback::write_all(fd, burst);
        for (int fd : fds) {
            if (loopback::read_exact(fd, burst.size()).size() != burst.size()) {
                state.SkipWithError("echo failed");
                break;
            }
        }
    }
    state.SetItemsProcessed(state.iterations() * clients * kWindow);
    for (int fd : fds) close(fd);
}

// A call posted from this thread until it has run on the idle loop: the
// wake-up and hand-over a posted call adds.
void BM_PostedCallLatency(benchmark::State& state)
{
    evpp::EventLoopThread thread;
    thread.Start(true);
    evpp::EventLoop* loop = thread.loop();
    std::atomic<int64_t> ran{0};
    int64_t posted = 0;
    for (auto _ : state) {
        ++posted;
        loop->QueueInLoop([&ran] { ran.fetch_add(1, std::memory_order_release); });
        while (ran.load(std::memory_order_acquire) != posted) {
        }
    }
    thread.Stop(true);
}
BENCHMARK(BM_PostedCallLatency)->UseRealTime();

void BM_PostedCallLatencyLibevent(benchmark::State& state)
{
    LibeventPostLoop loop;
    std::atomic<int64_t> ran{0};
    int64_t posted = 0;
    for (auto _ : state) {
        ++posted;
        loop.Post([&ran] { ran.fetch_add(1, std::memory_order_release); });
        while (ran.load(std::memory_order_acquire) != posted) {
        }
    }
}
BENCHMARK(BM_PostedCallLatencyLibevent)->UseRealTime();

// Posted calls from this thread as fast as they go: how many the loop takes.
void BM_PostedCallThroughput(benchmark::State& state)
{
    evpp::EventLoopThread thread;
    thread.Start(true);
    evpp::EventLoop* loop = thread.loop();
    std::atomic<int64_t> ran{0};
    constexpr int kBatch = 1000;
    int64_t posted = 0;
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i) loop->QueueInLoop([&ran] { ran.fetch_add(1, std::memory_order_relaxed); });
        posted += kBatch;
        while (ran.load(std::memory_order_relaxed) != posted) {
        }
    }
    state.SetItemsProcessed(posted);
    thread.Stop(true);
}
BENCHMARK(BM_PostedCallThroughput)->UseRealTime();

void BM_PostedCallThroughputLibevent(benchmark::State& state)
{
    LibeventPostLoop loop;
    std::atomic<int64_t> ran{0};
    constexpr int kBatch = 1000;
    int64_t posted = 0;
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i) loop.Post([&ran] { ran.fetch_add(1, std::memory_order_relaxed); });
        posted += kBatch;
        while (ran.load(std::memory_order_relaxed) != posted) {
        }
    }
    state.SetItemsProcessed(posted);
}
BENCHMARK(BM_PostedCallThroughputLibevent)->UseRealTime();

// The console report, keeping every repetition's rate for the comparison.
class RateKeeper : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        benchmark::ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            auto rate = run.counters.find("items_per_second");
            if (run.run_type == Run::RT_Iteration && !run.error_occurred && rate != run.counters.end())
                rates[run.benchmark_name()].push_back(rate->second);
        }
    }
    // The median repetition's rate; 0 when there was none.
    double median(const std::string& name) const
    {
        auto it = rates.find(name);
        if (it == rates.end() || it->second.empty()) return 0;
        std::vector<double> v = it->second;
        std::sort(v.begin(), v.end());
        return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    }
    std::map<std::string, std::vector<double>> rates;
};

// Each case of ours next to the same case on bare libevent, so that both
// see the machine in the same state.
void RegisterEchoPairs(std::vector<std::pair<std::string, std::string>>* pairs)
{
    auto pair = [&](const std::string& what, auto ours, auto bare, int64_t arg) {
        std::string a = "BM_Echo" + what + "/evpp";
        std::string b = "BM_Echo" + what + "/libevent";
        benchmark::RegisterBenchmark(a.c_str(), ours)->Arg(arg)->UseRealTime();
        benchmark::RegisterBenchmark(b.c_str(), bare)->Arg(arg)->UseRealTime();
        pairs->emplace_back(a + "/" + std::to_string(arg) + "/real_time", b + "/" + std::to_string(arg) + "/real_time");
    };
    for (int64_t size : {16, 1024, 16384}) {
        pair("RoundTrip", EchoRoundTrip<EchoServer>, EchoRoundTrip<LibeventEchoServer>, size);
    }
    for (int64_t clients : {1, 16, 200}) {
        pair("Pipelined", EchoPipelined<EchoServer>, EchoPipelined<LibeventEchoServer>, clients);
    }
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<std::pair<std::string, std::string>> pairs;
    RegisterEchoPairs(&pairs);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RateKeeper reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    bool header = false;
    for (const auto& [ours, bare] : pairs) {
        const double a = reporter.median(ours), b = reporter.median(bare);
        if (a <= 0 || b <= 0) continue;
        if (!header) std::printf("\nmessages per second (median of the repetitions), ours against bare libevent:\n");
        header = true;
        std::printf("  %-40s %12.0f %12.0f  ratio %.2f\n", ours.c_str(), a, b, a / b);
    }
    benchmark::Shutdown();
    return 0;
}
