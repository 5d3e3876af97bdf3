// Decoding a 1080p30 H.264 clip made by ffmpeg: FFmpeg's own decoder called
// directly, against the same frames through the decoder stand-in (worker
// thread, NV12 into group buffers, information-change handshake), per frame.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "ffmpeg_reference.h"
#include "mpp/mpp_api.h"

namespace {

using namespace bench_reference;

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
    set_per_frame(state, units.size());
}

} // namespace

BENCHMARK(bench_reference::ffmpeg_decode)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(standin_decode)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
