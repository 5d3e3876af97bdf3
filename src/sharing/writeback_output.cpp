// The writeback encoder's output side: every access unit goes to the
// casting library of the multishow type, or to the restreaming server.

#include <chrono>
#include <memory>

#include "log/CurrentThread.h"
#include "log/Logging.h"
#include "main.h"
#include "mpp/mpi_enc.h"
#include "rtsp/frame_pool.h"
#include "rtsp/rtsp_server.h"
#include "sharing/h264_headers.h"
#include "sharing/sharing_gates.h"
#include "sharing/writeback.h"
#include "sharing/writeback_loop.h"
#include "thread_util.h"
#include "unicast/unicast.h"

using namespace std::chrono_literals;

namespace {

// Bytes in the leading Annex-B start code that each access unit carries.
constexpr int kStartCodeBytes = 4;

// Takes the stream headers from the unit while the store lacks one.
void take_stream_headers(StreamHeaders& store, const unsigned char* data, int len)
{
    // Once both headers are held, units are not searched again. The loop clears the store when it
    // remakes the encoder, so the new stream's headers are then taken.
    if (store.sps_length() != 0 && store.pps_length() != 0) return;
    unsigned char sps[StreamHeaders::kSpsCapacity];
    unsigned char pps[StreamHeaders::kPpsCapacity];
    int sps_len = 0, pps_len = 0;
    // The snapshot seeds the buffers and lengths with what the store holds before ExtractSpsPps
    // looks in the unit; the store is written only when that call reports success.
    store.snapshot(sps, sps_len, pps, pps_len);
    if (!ExtractSpsPps(data, len, sps, sizeof(sps), sps_len, pps, sizeof(pps), pps_len)) return;
    store.store(sps, sps_len, pps, pps_len);
    LOG_INFO << " sps len:" << sps_len << ",pps len:" << pps_len;
}

} // namespace

WbOutput wboutput_send(CMirrorCtrl& ctx, unsigned char* data, int len, int64_t taken_us)
{
    // When sharing is off, the box is not a sender or the unit is empty, the unit is dropped
    // before any type is looked at.
    if (ctx.multishow_on == 0 || ctx.multishow_mode != 1 || !data || len <= 0) return WbOutput::dropped;
    switch (ctx.multishow_type.load()) {
    case 0:
    case 1:
        // The libraries take the unit without its start code: nothing left of one this short.
        if (len <= kStartCodeBytes) return WbOutput::dropped;
        if (ctx.multishow_type == 0) MulticastInterface_SndVideoData(data + kStartCodeBytes, len - kStartCodeBytes);
        else UnicastInterface_SndVideoData(data + kStartCodeBytes, len - kStartCodeBytes);
        return WbOutput::sent;
    case 2:
        // Headers are taken before the play check, so they are held even while nobody plays.
        take_stream_headers(ctx.stream_headers, data, len);
        if (!g_rtsp_server_start_play) return WbOutput::not_playing;
        // A unit larger than a pool block cannot be queued whole, so it is dropped.
        if (static_cast<size_t>(len) > H264Pool::block_size) {
            LOG_WARN << " h264 frame too large for a block, dropped: " << len;
            return WbOutput::dropped;
        }
        {
            // A known taken time becomes a steady-clock time point; 0 falls back to the time of
            // the call.
            const auto taken = taken_us > 0 ? std::chrono::steady_clock::time_point(std::chrono::microseconds(taken_us))
                                            : std::chrono::steady_clock::now();
            // A false from queue_frame, when there is no room, counts as dropped.
            return queue_frame(g_rtsp_h264_pool, g_rtsp_h264_queue, data, static_cast<size_t>(len), taken)
                       ? WbOutput::sent
                       : WbOutput::dropped;
        }
    default:
        return WbOutput::dropped;
    }
}

void wboutput_thread()
{
    LOG_DEBUG << " start ";
    CurrentThread::setName("wboutputth");
    std::shared_ptr<CMirrorCtrl> holder = spMirrorCtrlPtr;
    if (!holder) return;
    CMirrorCtrl& ctx = *holder;
    // Waits for the writeback thread to publish the encoder and set it up; the display is read
    // only after that.
    const std::shared_ptr<MppEncoder> encoder = wait_for_encoder(ctx, ctx.wb_encoder);
    std::shared_ptr<Display> display = ctx.display.load();
    if (!encoder || !display) return;
    std::unique_ptr<WritebackScreen> screen = display_screen(ctx, display);
    // The send closure binds the context, so each packet goes through wboutput_send on the box.
    WritebackOutput output(ctx, *screen, encoder, [&ctx](unsigned char* data, int len, int64_t taken_us) {
        return wboutput_send(ctx, data, len, taken_us);
    });
    // Without a packet buffer the thread ends at once.
    if (output.ready()) output.run();
    LOG_DEBUG << " quit ";
}
