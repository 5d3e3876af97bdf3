// Decoding a 1080p30 H.264 clip made by ffmpeg: FFmpeg's own decoder called
// directly, against the same frames through the decoder stand-in (worker
// thread, NV12 into group buffers, information-change handshake), per frame.

#include <benchmark/benchmark.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "common/media_tools.h"
#include "common/temp_dir.h"
#include "mpp/mpp_api.h"

namespace {

using Units = std::vector<std::vector<uint8_t>>;

const Units& clip()
{
    static Units units = [] {
        TempDir dir;
        std::string file = dir.path("clip.h264");
        if (!make_stream(file, "h264", "testsrc2=s=1920x1080:r=30", 60, 30, {"-tune", "zerolatency"})) return Units{};
        return probe_access_units(file);
    }();
    return units;
}

void ffmpeg_decode(benchmark::State& state)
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
    state.counters["per_frame"] =
        benchmark::Counter(double(units.size()), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void standin_decode(benchmark::State& state)
{
    const Units& units = clip();
    if (units.empty()) return state.SkipWithError("ffmpeg could not make the clip");
    for (auto _ : state) {
        MppCtx ctx = nullptr;
        MppApi* api = nullptr;
        mpp_create(&ctx, &api);
        uint32_t split = 1;
        int64_t no_wait = 0;
        api->control(ctx, MPP_DEC_SET_PARSER_SPLIT_MODE, &split);
        api->control(ctx, MPP_SET_INPUT_TIMEOUT, &no_wait);
        api->control(ctx, MPP_SET_OUTPUT_TIMEOUT, &no_wait);
        mpp_init(ctx, MPP_CTX_DEC, MPP_VIDEO_CodingAVC);
        MppBufferGroup group = nullptr;
        MppPacket packet = nullptr;
        mpp_packet_init(&packet, nullptr, 0);
        size_t next = 0, pictures = 0;
        while (pictures < units.size()) {
            if (next < units.size()) {
                auto* data = const_cast<uint8_t*>(units[next].data());
                mpp_packet_set_data(packet, data);
                mpp_packet_set_size(packet, units[next].size());
                mpp_packet_set_pos(packet, data);
                mpp_packet_set_length(packet, units[next].size());
                if (api->decode_put_packet(ctx, packet) == MPP_OK) ++next;
            }
            MppFrame frame = nullptr;
            api->decode_get_frame(ctx, &frame);
            if (!frame) {
                std::this_thread::yield();
                continue;
            }
            if (mpp_frame_get_info_change(frame)) {
                mpp_buffer_group_get(&group, MPP_BUFFER_TYPE_DRM, MPP_BUFFER_INTERNAL, nullptr, "bench");
                api->control(ctx, MPP_DEC_SET_EXT_BUF_GROUP, group);
                mpp_buffer_group_limit_config(group, mpp_frame_get_buf_size(frame), 24);
                api->control(ctx, MPP_DEC_SET_INFO_CHANGE_READY, nullptr);
            } else {
                ++pictures;
            }
            mpp_frame_deinit(&frame);
        }
        mpp_packet_deinit(&packet);
        mpp_destroy(ctx);
        mpp_buffer_group_put(group);
    }
    state.counters["per_frame"] =
        benchmark::Counter(double(units.size()), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

} // namespace

BENCHMARK(ffmpeg_decode)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(standin_decode)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
