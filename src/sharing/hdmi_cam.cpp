/*
 * Encodes pictures from the HDMI-camera list as MJPEG and sends them to the JPEG server's client.
 * hdmi_cam_thread waits for sharing and a connected client, then starts the output thread. In its
 * loop it makes the encoder again whenever the client's width, height, bitrate or framerate
 * change, takes pictures one at a time, scales each into the encoder's input with RGA and encodes
 * it. hdmi_cam_out_thread pulls packets from the same encoder and writes them to the server's
 * socket while sharing status is 1. The HDMI-camera lock guards the picture list, the encoder swap
 * and the output thread's packet reads.
 */
#include "sharing/hdmi_cam.h"

#include <chrono>
#include <memory>
#include <new>

#include "jpgsrv/jpg_server.h"
#include "log/CurrentThread.h"
#include "log/Logging.h"
#include "main.h"
#include "mpp/mpi_enc.h"
#include "rga/rga.h"
#include "rkdrm/drm_frame.h"
#include "rkdrm/display_thread.h"
#include "services/service_threads.h"
#include "sharing/sharing_gates.h"
#include "thread_util.h"

using namespace std::chrono_literals;

namespace {

// A 10-second window in microseconds; the frame count over it is divided by 10 for a per-second
// rate.
constexpr int64_t kRateWindowUs = 10000000;

// Releases every picture waiting on the HDMI-camera list.
void release_cam_list(CMirrorCtrl& ctx)
{
    MutexLockGuard guard(ctx.hdmi_cam_lock);
    for (CDrmFrame* frame : ctx.hdmi_cam_list) release_drm_frame(frame);
    ctx.hdmi_cam_list.clear();
}

// Oldest first. The caller owns the picture and must release it.
CDrmFrame* take_cam_frame(CMirrorCtrl& ctx)
{
    MutexLockGuard guard(ctx.hdmi_cam_lock);
    if (ctx.hdmi_cam_list.empty()) return nullptr;
    CDrmFrame* frame = ctx.hdmi_cam_list.front();
    ctx.hdmi_cam_list.pop_front();
    return frame;
}

// Scales the picture into the encoder's current input frame (its own strides).
int blit_into(const CDrmFrame& frame, MppEncoder& encoder)
{
    // Both sides are NV12 with their own strides; RGA scales when the picture and encoder sizes
    // differ.
    rga_info_t src{};
    rga_info_t dst{};
    src.fd = drm_frame_fd(frame);
    rga_set_rect(&src.rect, 0, 0, static_cast<int>(frame.width), static_cast<int>(frame.height),
                 static_cast<int>(frame.hor_stride), static_cast<int>(frame.ver_stride), RK_FORMAT_YCbCr_420_SP);
    dst.fd = encoder.get_cur_fd();
    rga_set_rect(&dst.rect, 0, 0, encoder.width, encoder.height, encoder.hor_stride, encoder.ver_stride,
                 RK_FORMAT_YCbCr_420_SP);
    // A missing buffer fd on either side fails without a blit.
    if (src.fd <= 0 || dst.fd <= 0) return -1;
    return c_RkRgaBlit(&src, &dst, nullptr);
}

bool same_values(const tagHdmiVSStartMsg& a, const tagHdmiVSStartMsg& b)
{
    // Only these four values count. Since in_use starts zeroed, the first message with any nonzero
    // value sets up an encoder.
    return a.width == b.width && a.height == b.height && a.bitrate == b.bitrate && a.framerate == b.framerate;
}

// Makes the encoder again for the client's values, under the HDMI-camera lock.
void recreate_encoder(CMirrorCtrl& ctx, const Display& display, const tagHdmiVSStartMsg& msg)
{
    // The old encoder is stopped before the new one is made. On a failed allocation or init,
    // cam_encoder stays null.
    MutexLockGuard guard(ctx.hdmi_cam_lock);
    if (std::shared_ptr<MppEncoder> old = ctx.cam_encoder.load()) old->deinit();
    ctx.cam_encoder.store(nullptr);
    std::shared_ptr<MppEncoder> encoder(new (std::nothrow) MppEncoder(display.get_drm_fd()));
    if (!encoder) {
        LOG_ERROR << ">>>> make_shared MppEncoder faied<<<<";
        return;
    }
    const int fps = static_cast<int>(msg.framerate);
    // The GOP is twice the framerate, so 30 fps gives 60.
    if (encoder->init(MPP_VIDEO_CodingMJPEG, MPP_FMT_YUV420SP, MPP_ENC_RC_MODE_CBR, static_cast<int>(msg.width),
                      static_cast<int>(msg.height), fps, 2 * fps, static_cast<int>(msg.bitrate)) != 0) {
        LOG_ERROR << ">>>> MppEncoder init faied<<<<";
        return;
    }
    ctx.cam_encoder.store(encoder);
}

} // namespace

void hdmi_cam_thread()
{
    LOG_DEBUG << " start ";
    CurrentThread::setName("hdmicamth");
    std::shared_ptr<CMirrorCtrl> holder = spMirrorCtrlPtr;
    if (!holder) return;
    CMirrorCtrl& ctx = *holder;
    std::shared_ptr<Display> display = wait_for_sharing_start(ctx);
    if (!display) return;
    // The JPEG server thread is started here, then this thread waits until it exists and has a
    // client.
    start_detached_thread(jpg_thread);
    std::shared_ptr<JpgServer> server;
    for (;;) {
        server = ctx.jpg_server.load();
        if (server && server->IsClientOk()) break;
        if (sleep_unless_quit(ctx, 10ms)) return;
    }
    // The output thread gets its own copy of holder, which keeps the context alive.
    start_detached_thread([holder] { hdmi_cam_out_thread(holder); });

    tagHdmiVSStartMsg in_use{};
    int64_t window_start = steady_now_us();
    int frames = 0;
    while (!ctx.quit_flag) {
        if (sharing_paused(ctx, *display)) {
            sleep_unless_quit(ctx, 1s);
            continue;
        }
        tagHdmiVSStartMsg msg{};
        if (server->GetStartMsgInfo(msg) && !same_values(msg, in_use)) {
            recreate_encoder(ctx, *display, msg);
            // Counted as in use either way: a failed encoder is tried again
            // only for other values.
            in_use = msg;
            // When no encoder could be made, the thread waits a second before going on.
            if (!ctx.cam_encoder.load()) sleep_unless_quit(ctx, 1s);
        }
        // With sharing status 0, the waiting pictures are dropped so that stale ones are not
        // encoded later.
        if (server->GetSharingStatus() == 0) {
            release_cam_list(ctx);
            sleep_unless_quit(ctx, 10ms);
            continue;
        }
        CDrmFrame* frame = take_cam_frame(ctx);
        if (!frame) {
            sleep_unless_quit(ctx, 20ms);
            continue;
        }
        const int64_t t0 = steady_now_us();
        std::shared_ptr<MppEncoder> encoder = ctx.cam_encoder.load();
        // Without a ready encoder the picture is still released, just not encoded.
        if (encoder && encoder->inited) {
            if (blit_into(*frame, *encoder) != 0) {
                LOG_ERROR << "rga copy blit failed";
            } else if (encoder->encode(ENCODER_CMD_ENCODE) == 0) {
                ++frames;
                if (t0 - window_start > kRateWindowUs) {
                    size_t waiting = 0;
                    {
                        MutexLockGuard guard(ctx.hdmi_cam_lock);
                        waiting = ctx.hdmi_cam_list.size();
                    }
                    // 250 frames in a window log as 25. The window runs a little over 10 s, since
                    // it is checked only after a frame is encoded.
                    LOG_INFO << " encode framerate " << frames / 10 << ",list size " << waiting;
                    window_start = t0;
                    frames = 0;
                }
            }
        }
        release_drm_frame(frame);
        // pace_frame is given the time this picture took.
        pace_frame(ctx, steady_now_us() - t0);
    }
    LOG_DEBUG << " quit ";
}

void hdmi_cam_out_thread(std::shared_ptr<CMirrorCtrl> holder)
{
    LOG_DEBUG << " start ";
    CurrentThread::setName("hdmicamoutth");
    if (!holder) return;
    CMirrorCtrl& ctx = *holder;
    // Packets are read only once an encoder exists.
    if (!wait_for_encoder(ctx, ctx.cam_encoder)) return;
    const std::unique_ptr<unsigned char[]> packet = make_packet_buffer();
    if (!packet) return;
    while (!ctx.quit_flag) {
        std::shared_ptr<Display> display = ctx.display.load();
        if (!display || sharing_paused(ctx, *display)) {
            sleep_unless_quit(ctx, 1s);
            continue;
        }
        int len = 0;
        {
            MutexLockGuard guard(ctx.hdmi_cam_lock);
            std::shared_ptr<MppEncoder> encoder = ctx.cam_encoder.load();
            // Any failure, or the lack of an encoder, counts as no packet.
            if (!encoder || encoder->get_packet(packet.get(), &len, MppEncoder::kPacketCapacity) != 0) len = 0;
        }
        if (len <= 0) {
            sleep_unless_quit(ctx, 10ms);
            continue;
        }
        std::shared_ptr<JpgServer> server = ctx.jpg_server.load();
        // A packet is dropped when there is no server or the sharing status is not 1.
        if (server && server->GetSharingStatus() == 1) server->Jpeg2UnixDomainSock(packet.get(), len);
    }
    LOG_DEBUG << " quit ";
}
