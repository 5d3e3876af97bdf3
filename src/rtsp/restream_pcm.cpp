/*
 * Cuts a block of played PCM into packets no larger than a pool block and pushes each one onto the
 * PCM queue, stamped with the time its first sample is heard. Nothing is queued unless the
 * multishow RTSP gate and both play flags are set.
 */
#include "rtsp/restream_pcm.h"

#include <algorithm>

#include "mirror_ctrl.h"
#include "rtsp/frame_pool.h"
#include "rtsp/rtsp_server.h"

namespace {
constexpr long kBytesPerFrame = 4; // 16-bit stereo
constexpr long kFramesPerPacket = static_cast<long>(PcmPool::block_size) / kBytesPerFrame;
constexpr int64_t kRate = 44100;
} // namespace

long restream_pcm_write(const CMirrorCtrl& ctx, const uint8_t* data, long frames,
                        std::chrono::steady_clock::time_point heard_at)
{
    if (ctx.multishow_on == 0 || ctx.multishow_mode != 1 || ctx.multishow_type != 2) return 0;
    if (!g_rtsp_server_start_play || !g_rtsp_audio_start || !data || frames <= 0) return 0;
    long queued = 0;
    for (long done = 0; done < frames;) {
        const long n = std::min(kFramesPerPacket, frames - done);
        // This is the packet's offset at 44.1 kHz. With done = 480 it is 480*1000000/44100 = 10884
        // µs after heard_at, using integer division.
        const auto at = heard_at + std::chrono::microseconds(done * 1000000 / kRate);
        if (queue_frame(g_rtsp_pcm_pool, g_rtsp_pcm_queue, data + done * kBytesPerFrame,
                        static_cast<size_t>(n * kBytesPerFrame), at))
            queued += n;
        done += n;
    }
    return queued;
}
