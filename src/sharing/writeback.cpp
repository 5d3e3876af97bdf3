/*
 * Runs the screen-sharing thread. Once the display and UI are ready and the box is idle, it sets
 * up the casting library the multishow type names, and for type 2 it starts the RTSP server. A
 * sender, or type 2, gets a writeback encoder, published in wb_encoder for the output thread, and
 * runs the writeback loop until quit. A receiver of types 0 and 1 only keeps its library up,
 * sleeping until quit. Every exit after set-up tears the library down again.
 */
#include "sharing/writeback.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <new>

#include "boxroot/box_root.h"
#include "config/ini.h"
#include "log/CurrentThread.h"
#include "log/Logging.h"
#include "main.h"
#include "mpp/mpi_enc.h"
#include "rkdrm/display.h"
#include "rkdrm/display_hooks.h"
#include "rtsp/rtsp_server.h"
#include "services/exported.h"
#include "sharing/sharing_gates.h"
#include "sharing/writeback_loop.h"
#include "thread_util.h"
#include "unicast/unicast.h"

using namespace std::chrono_literals;

namespace {

// Hands the casting library of the multishow type its record; the type
// whose library was set up (-1 for none).
int set_up_multishow_library(const CMirrorCtrl& ctx)
{
    const int type = ctx.multishow_type;
    const bool sender = ctx.multishow_mode == 1;
    if (type == 0) {
        std::string group = stored_text(box_setting::kMultishowGroup);
        char netif[] = "eth0";
        VqMulticastParam param{};
        param.role = sender ? MULTICAST_ROLE_SEND : MULTICAST_ROLE_RECEIVE;
        param.netif = netif;
        param.group_ip = group.data();
        param.width = 1920;
        param.height = 1080;
        // Only the receive role is given the callbacks, copied from the shared table that start-up
        // fills.
        if (!sender) {
            const MultishowReceiveCallbacks& cb = multishow_receive_callbacks();
            param.on_video_data = cb.on_video_data;
            param.on_audio_data = cb.on_audio_data;
            param.on_start_media = cb.on_start_media;
            param.on_stop_media = cb.on_stop_media;
            param.on_host_info_change = cb.on_host_info_change;
        }
        param.on_log = OnLogCallback;
        int ret = VqMulticastLibInit(&param);
        if (ret != 0) LOG_ERROR << " ====VqMulticastLibInit failed ret " << ret;
        // The type is returned even when init failed, so teardown still calls that library's
        // destroy.
        return 0;
    }
    if (type == 1) {
        char server_ip[] = "192.168.118.1";
        VqUnicastParam param{};
        param.role = sender ? UNICAST_ROLE_SEND : UNICAST_ROLE_RECEIVE;
        // The server address goes only to a receiver. Audio is on only for a sender whose stored
        // multishow-audio setting is on.
        param.server_ip = sender ? nullptr : server_ip;
        param.audio_on = sender && stored_flag(box_setting::kMultishowAudio) ? 1 : 0;
        param.width = 1920;
        param.height = 1080;
        param.on_log = OnLogCallback;
        int ret = VqUnicastLibInit(&param, 1);
        if (ret != 0) LOG_ERROR << " ====VqUnicastLibInit failed ret " << ret;
        return 1;
    }
    // Type 2 and any other type use no casting library, and -1 makes teardown do nothing.
    return -1;
}

void tear_down_multishow_library(int type)
{
    if (type == 0) VqMulticastLibDestroy();
    else if (type == 1) VqUnicastLibDestroy();
}

} // namespace

MultishowReceiveCallbacks& multishow_receive_callbacks()
{
    // One table for the process, made on first use: start-up fills it, the multicast set-up copies
    // it and the hook report checks it.
    static MultishowReceiveCallbacks callbacks;
    return callbacks;
}

void wb_encode_size(int out_w, int out_h, int& enc_w, int& enc_h)
{
    // For example, 2560x1440 becomes 1280x720 and 1920x1200 becomes 960x600, while 3840x2160 falls
    // to the last case and becomes 1920x1080.
    if (out_h == 1200 || out_h == 1440 || out_h == 1600) {
        enc_h = out_h / 2;
        enc_w = out_w * enc_h / out_h;
    } else if (out_h <= 1080) {
        enc_w = out_w;
        enc_h = out_h;
    } else {
        enc_w = std::min(out_w, 1920);
        enc_h = 1080;
    }
}

void wb_thread()
{
    LOG_DEBUG << " start ";
    CurrentThread::setName("wbthread");
    std::shared_ptr<CMirrorCtrl> holder = spMirrorCtrlPtr;
    if (!holder) return;
    CMirrorCtrl& ctx = *holder;
    std::shared_ptr<Display> display = wait_for_sharing_start(ctx);
    if (!display) return;
    if (ctx.multishow_on == 0) {
        LOG_DEBUG << " quit ";
        return;
    }
    const int library = set_up_multishow_library(ctx);
    if (ctx.multishow_type == 2) start_detached_thread(rtsp_server_thread);

    std::unique_ptr<WritebackScreen> screen = display_screen(ctx, display);
    std::unique_ptr<WritebackLoop> loop;
    // Only a sender or the RTSP type encodes the screen; a receiver of types 0 and 1 keeps just
    // the library.
    if (ctx.multishow_mode == 1 || ctx.multishow_type == 2) {
        std::shared_ptr<MppEncoder> encoder(new (std::nothrow) MppEncoder(display->get_drm_fd()));
        if (!encoder) {
            LOG_ERROR << ">>>> make_shared MppEncoder faied<<<<";
            tear_down_multishow_library(library);
            return;
        }
        // Publishing the encoder before first_init lets the output thread's wait_for_encoder find
        // it; that wait also waits until the encoder is set up.
        ctx.wb_encoder.store(encoder);
        loop = std::make_unique<WritebackLoop>(ctx, *screen, encoder);
        if (loop->first_init() != 0) {
            LOG_ERROR << ">>>> MppEncoder init faied<<<<";
            tear_down_multishow_library(library);
            return;
        }
        // The output thread is started only once the encoder is set up.
        start_detached_thread(wboutput_thread);
    }
    // Shutdown during this 100 ms pause skips the loop but still tears the library down. Without a
    // loop, the thread sleeps in 1 s steps until quit.
    if (!sleep_unless_quit(ctx, 100ms)) {
        if (loop) loop->run();
        else
            while (!sleep_unless_quit(ctx, 1s)) {
            }
    }
    tear_down_multishow_library(library);
    LOG_DEBUG << " quit ";
}
