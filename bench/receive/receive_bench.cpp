// The box's receive path for a 1080p30 H.264 clip made by ffmpeg, per frame:
// a frame's datagrams as a casting sender sends them (plain RTP, or FEC)
// through the datagram handler to the frame on its channel's queue; the same
// over loopback through the kernel and the receive server's thread; beside
// it FFmpeg's own decode time for the same frames.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <semaphore.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "evpp/sockets.h"
#include "evpp/udp/udp_server.h"
#include "fec/fec_receiver.h"
#include "main.h"
#include "msgsrv/conn_info.h"
#include "mpp/ffmpeg_reference.h"
#include "one_channel_box.h"
#include "receive/udp_receive.h"
#include "sender_media.h"

namespace {

using namespace bench_reference;

// The clip's frames as datagrams.
std::vector<std::vector<std::string>> datagrams(bool fec)
{
    std::vector<std::vector<std::string>> frames;
    sender_media::RtpStream rtp;
    FecEncoder encoder(kFecKindVideo);
    uint32_t timestamp = 0;
    for (const auto& unit : clip()) {
        std::string frame(unit.begin(), unit.end());
        frames.push_back(fec ? sender_media::fec_datagrams(encoder, frame)
                             : sender_media::rtp_video_datagrams(frame, timestamp += 3000, rtp));
    }
    return frames;
}

void receive_handler(benchmark::State& state, bool fec)
{
    if (clip().empty()) return state.SkipWithError("ffmpeg could not make the clip");
    const auto frames = datagrams(fec);
    OneChannelBox box(fec);
    std::vector<unsigned char> buffer(65536); // the server's receive buffer
    const uint32_t from = htonl(INADDR_LOOPBACK);
    for (auto _ : state) {
        if (fec) {
            state.PauseTiming();
            OneChannelBox::fresh_fec_receiver();
            state.ResumeTiming();
        }
        for (const auto& frame : frames) {
            for (const std::string& d : frame) {
                memcpy(buffer.data(), d.data(), d.size()); // as the kernel hands it over
                receive_datagram(0, buffer.data(), static_cast<long>(d.size()), box.context, from);
            }
            if (!OneChannelBox::take_frame()) return state.SkipWithError("a frame did not arrive");
        }
    }
    set_per_frame(state, frames.size());
}

void receive_server(benchmark::State& state)
{
    if (clip().empty()) return state.SkipWithError("ffmpeg could not make the clip");
    const auto frames = datagrams(false);
    OneChannelBox box;
    const int port = box.serve_on_loopback();
    if (port < 0) return state.SkipWithError("no receive server");
    sender_media::DatagramSender to("127.0.0.1", port);
    bool lost = false;
    for (auto _ : state) {
        for (size_t i = 0; i < frames.size() && !lost; ++i) {
            for (const std::string& d : frames[i]) to.send(d);
            lost = !OneChannelBox::take_frame();
        }
    }
    if (lost) return state.SkipWithError("a frame did not arrive");
    set_per_frame(state, frames.size());
}

} // namespace

BENCHMARK(bench_reference::ffmpeg_decode)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(receive_handler, rtp, false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(receive_handler, fec, true)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(receive_server)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
