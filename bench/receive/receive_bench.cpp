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

// A main context with one channel, its reassembly buffer and FEC receivers,
// and a sender on the loopback address, as start-up and the message server
// make them.
struct Box {
    std::shared_ptr<CConnInfo> sender = std::make_shared<CConnInfo>();
    std::shared_ptr<evpp::Any> context = std::make_shared<evpp::Any>(sender);
    Box(bool fec)
    {
        spMirrorCtrlPtr = std::make_shared<CMirrorCtrl>();
        spMirrorCtrlPtr->dec_ch_num = 1;
        spFrameBuf[0] = std::shared_ptr<uint8_t[]>(new uint8_t[kFrameBufSize]);
        open_fec_receivers(1, nullptr);
        sender->video_on = 1;
        sender->fec_video = fec;
        sender->peer_ip = htonl(INADDR_LOOPBACK);
    }
    ~Box()
    {
        if (auto server = spMirrorCtrlPtr->udp_server.load()) server->Quit();
        release_fec_receivers(1);
        spFrameBuf[0].reset();
        spMirrorCtrlPtr.reset();
    }
    // The decode thread's side: waits for the frame and takes it. False
    // when none came within a second (a datagram was lost).
    static bool take_frame()
    {
        CMirrorCtrl& ctx = *spMirrorCtrlPtr;
        timespec deadline = {};
        clock_gettime(CLOCK_REALTIME, &deadline);
        deadline.tv_sec += 1;
        while (sem_timedwait(&ctx.ch_sem[0], &deadline) != 0)
            if (errno != EINTR) return false;
        MutexLockGuard guard(ctx.ch_lock[0]);
        ctx.ch_frame_list[0].pop_front();
        return true;
    }
    // The FEC receiver starts over (the same numbered frames come again).
    static void fresh_fec_receiver()
    {
        FecReceiverUninit(0);
        FecSetOnFrameCallback(0, OnSampleFrameCallback);
        FecReceiverInit(0, kFecKindVideo);
    }
};

void receive_handler(benchmark::State& state, bool fec)
{
    if (clip().empty()) return state.SkipWithError("ffmpeg could not make the clip");
    const auto frames = datagrams(fec);
    Box box(fec);
    std::vector<unsigned char> buffer(65536); // the server's receive buffer
    const uint32_t from = htonl(INADDR_LOOPBACK);
    for (auto _ : state) {
        if (fec) {
            state.PauseTiming();
            Box::fresh_fec_receiver();
            state.ResumeTiming();
        }
        for (const auto& frame : frames) {
            for (const std::string& d : frame) {
                memcpy(buffer.data(), d.data(), d.size()); // as the kernel hands it over
                receive_datagram(0, buffer.data(), static_cast<long>(d.size()), box.context, from);
            }
            if (!Box::take_frame()) return state.SkipWithError("a frame did not arrive");
        }
    }
    set_per_frame(state, frames.size());
}

void receive_server(benchmark::State& state)
{
    if (clip().empty()) return state.SkipWithError("ffmpeg could not make the clip");
    const auto frames = datagrams(false);
    Box box(false);
    if (create_udp_receive_server(*spMirrorCtrlPtr) != 0) return state.SkipWithError("no receive server");
    int fd = evpp::sock::CreateUDPServer(0);
    int size = 8 * 1024 * 1024;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    sockaddr_in local = {};
    socklen_t len = sizeof local;
    getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
    spMirrorCtrlPtr->udp_server.load()->Start(0, fd, ntohs(local.sin_port), box.context);
    sender_media::DatagramSender to("127.0.0.1", ntohs(local.sin_port));
    bool lost = false;
    for (auto _ : state) {
        for (size_t i = 0; i < frames.size() && !lost; ++i) {
            for (const std::string& d : frames[i]) to.send(d);
            lost = !Box::take_frame();
        }
    }
    spMirrorCtrlPtr->udp_server.load()->Quit();
    close(fd);
    if (lost) return state.SkipWithError("a frame did not arrive");
    set_per_frame(state, frames.size());
}

} // namespace

BENCHMARK(bench_reference::ffmpeg_decode)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(receive_handler, rtp, false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(receive_handler, fec, true)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(receive_server)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
