#pragma once

// The reference the box's own media paths are measured against: a 1080p30
// H.264 clip made by ffmpeg (as a live sender makes it) and FFmpeg's own
// decoder run over it, one decoder thread, per frame.

#include <benchmark/benchmark.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <string>
#include <vector>

#include "common/media_tools.h"
#include "common/temp_dir.h"

namespace bench_reference {

using Units = std::vector<std::vector<uint8_t>>;

inline const Units& clip()
{
    static Units units = [] {
        TempDir dir;
        std::string file = dir.path("clip.h264");
        if (!make_stream(file, "h264", "testsrc2=s=1920x1080:r=30", 60, 30, {"-tune", "zerolatency"})) return Units{};
        return probe_access_units(file);
    }();
    return units;
}

inline void set_per_frame(benchmark::State& state, size_t frames)
{
    state.counters["per_frame"] =
        benchmark::Counter(double(frames), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

inline void ffmpeg_decode(benchmark::State& state)
{
    const Units& units = clip();
    if (units.empty()) return state.SkipWithError("ffmpeg could not make the clip");
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    for (auto _ : state) {
        AVCodecContext* ctx = avcodec_alloc_context3(codec);
        ctx->thread_count = 1;
        avcodec_open2(ctx, codec, nullptr);
        for (const auto& unit : units) {
            packet->data = const_cast<uint8_t*>(unit.data());
            packet->size = static_cast<int>(unit.size());
            avcodec_send_packet(ctx, packet);
            while (avcodec_receive_frame(ctx, frame) == 0) av_frame_unref(frame);
        }
        avcodec_free_context(&ctx);
    }
    av_frame_free(&frame);
    av_packet_free(&packet);
    set_per_frame(state, units.size());
}

} // namespace bench_reference
