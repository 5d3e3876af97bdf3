// Decoding a 1080p30 H.264 clip made by ffmpeg: FFmpeg's own decoder called
// directly, against the same frames through the decoder stand-in (worker
// thread, NV12 into group buffers, information-change handshake), per frame.
// Times are wall time: the stand-in's extra thread is not hidden.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <thread>
#include <vector>

#include "ffmpeg_reference.h"
#include "mpp/mpp_api.h"

namespace {

using namespace bench_reference;

// One thread puts the frames in as fast as the decoder takes them, the
// benchmark's thread takes the pictures out; both wait inside the decoder
// (no time-outs), as the box's decode and output threads would if they
// never slept.
void standin_decode(benchmark::State& state)
{
    const Units& units = clip();
    if (units.empty()) return state.SkipWithError("ffmpeg could not make the clip");
    for (auto _ : state) {
        MppCtx ctx = nullptr;
        MppApi* api = nullptr;
        mpp_create(&ctx, &api);
        uint32_t split = 1;
        int64_t wait = -1;
        api->control(ctx, MPP_DEC_SET_PARSER_SPLIT_MODE, &split);
        api->control(ctx, MPP_SET_INPUT_TIMEOUT, &wait);
        api->control(ctx, MPP_SET_OUTPUT_TIMEOUT, &wait);
        mpp_init(ctx, MPP_CTX_DEC, MPP_VIDEO_CodingAVC);
        std::thread feeder([&] {
            MppPacket packet = nullptr;
            mpp_packet_init(&packet, nullptr, 0);
            for (const auto& unit : units) {
                auto* data = const_cast<uint8_t*>(unit.data());
                mpp_packet_set_data(packet, data);
                mpp_packet_set_size(packet, unit.size());
                mpp_packet_set_pos(packet, data);
                mpp_packet_set_length(packet, unit.size());
                if (api->decode_put_packet(ctx, packet) != MPP_OK) break;
            }
            mpp_packet_deinit(&packet);
        });
        MppBufferGroup group = nullptr;
        size_t pictures = 0;
        while (pictures < units.size()) {
            MppFrame frame = nullptr;
            if (api->decode_get_frame(ctx, &frame) != MPP_OK || !frame) break;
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
        feeder.join();
        mpp_destroy(ctx);
        if (group) mpp_buffer_group_put(group);
        if (pictures < units.size()) return state.SkipWithError("pictures missing");
    }
    set_per_frame(state, units.size());
}

} // namespace

BENCHMARK(bench_reference::ffmpeg_decode)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(standin_decode)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
