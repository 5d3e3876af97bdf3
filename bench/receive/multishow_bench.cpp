// One 1080p H.264 access unit from another box, per unit of a 1080p30 clip
// made by ffmpeg: handed to the multicast library's sending side, over
// loopback through the kernel to the library's receiving side and the
// program's video callback, onto the channel's queue. Beside it, the same
// units as a casting sender sends them (plain RTP) through the receive
// server to the same queue; `ratio` is the box's time over the sender's.
// Runs in a network namespace of its own (it takes the box's ports and a
// multicast group), made at its start.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "common/private_network.h"
#include "mpp/ffmpeg_reference.h"
#include "msgsrv/multishow_receive.h"
#include "multicast/multicast_sender.h"
#include "one_channel_box.h"
#include "sender_media.h"
#include "unit/msgsrv/multishow_library.h"

namespace {

using namespace bench_reference;
using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void multishow_vs_sender(benchmark::State& state)
{
    if (clip().empty()) return state.SkipWithError("ffmpeg could not make the clip");
    const Units& units = clip();
    OneChannelBox box;

    // The box's side: the library receiving on loopback with the program's
    // callbacks; the other box, once followed, is the multishow source in
    // the slot (channel 0).
    if (receive_through_multicast_library("lo") != 0) return state.SkipWithError("the multicast library does not receive");
    multicast_wire::State own;
    own.busy = true;
    int error = 0;
    std::unique_ptr<MulticastSender> other_box =
        MulticastSender::open("lo", "224.0.8.8", multicast_wire::kPort, own, &error);
    const auto started = Clock::now();
    while (!multishow_source() && Clock::now() - started < std::chrono::seconds(5)) usleep(1000);
    if (!other_box || !multishow_source()) {
        VqMulticastLibDestroy();
        return state.SkipWithError("the sending side was not followed");
    }

    // The casting sender's side: its datagrams through the receive server.
    std::vector<std::vector<std::string>> datagrams;
    sender_media::RtpStream rtp;
    uint32_t timestamp = 0;
    for (const auto& unit : units)
        datagrams.push_back(sender_media::rtp_video_datagrams(std::string(unit.begin(), unit.end()), timestamp += 3000, rtp));
    const int port = box.serve_on_loopback();
    if (port < 0) {
        VqMulticastLibDestroy();
        return state.SkipWithError("no receive server");
    }
    sender_media::DatagramSender to("127.0.0.1", port);

    double box_seconds = 0, sender_seconds = 0;
    bool lost = false;
    for (auto _ : state) {
        auto t0 = Clock::now();
        for (size_t i = 0; i < units.size() && !lost; ++i) {
            // The library takes the unit without its start code.
            other_box->send_video(units[i].data() + 4, units[i].size() - 4);
            lost = !OneChannelBox::take_frame();
        }
        auto t1 = Clock::now();
        for (size_t i = 0; i < datagrams.size() && !lost; ++i) {
            for (const std::string& d : datagrams[i]) to.send(d);
            lost = !OneChannelBox::take_frame();
        }
        auto t2 = Clock::now();
        box_seconds += seconds(t1 - t0);
        sender_seconds += seconds(t2 - t1);
        state.SetIterationTime(seconds(t1 - t0));
    }
    other_box.reset();
    VqMulticastLibDestroy();
    if (lost) return state.SkipWithError("a unit did not arrive");
    set_per_frame(state, units.size());
    const double frames = double(units.size()) * double(state.iterations());
    state.counters["sender_per_frame_ms"] = 1000.0 * sender_seconds / frames;
    state.counters["ratio"] = sender_seconds > 0 ? box_seconds / sender_seconds : 0;
}

} // namespace

BENCHMARK(multishow_vs_sender)->Unit(benchmark::kMillisecond)->UseManualTime();

int main(int argc, char** argv)
{
    std::string why;
    if (private_network::enter({}, &why) != 0) {
        fprintf(stderr, "multishow_bench: %s\n", why.c_str());
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
