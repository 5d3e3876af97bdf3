#include "sharing/writeback.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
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
#include "thread_util.h"
#include "unicast/unicast.h"

using namespace std::chrono_literals;

namespace {

constexpr int kWbFps = 30;
constexpr int kWbGop = 60;
constexpr int kWbBps = 6291456;
constexpr int64_t kRateWindowUs = 10000000;
constexpr int kFenceTimeoutMs = 1000;

// Hands the casting library of the multishow type its record; the type
// whose library was set up (-1 for none).
int set_up_multishow_library(const CMirrorCtrl& ctx)
{
    const int type = ctx.multishow_type;
    const bool sender = ctx.multishow_mode == 1;
    const std::string ini = box_path(kMppIni);
    if (type == 0) {
        char group[512] = {};
        ini_gets("multishow", "multishow_ip", "224.0.8.8", group, sizeof(group), ini.c_str());
        char netif[] = "eth0";
        VqMulticastParam param{};
        param.role = sender ? MULTICAST_ROLE_SEND : MULTICAST_ROLE_RECEIVE;
        param.netif = netif;
        param.group_ip = group;
        param.width = 1920;
        param.height = 1080;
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
        return 0;
    }
    if (type == 1) {
        char server_ip[] = "192.168.118.1";
        VqUnicastParam param{};
        param.role = sender ? UNICAST_ROLE_SEND : UNICAST_ROLE_RECEIVE;
        param.server_ip = sender ? nullptr : server_ip;
        param.audio_on = sender ? static_cast<uint32_t>(ini_getl("multishow", "multishow_audio", 1, ini.c_str())) : 0;
        param.width = 1920;
        param.height = 1080;
        param.on_log = OnLogCallback;
        int ret = VqUnicastLibInit(&param, 1);
        if (ret != 0) LOG_ERROR << " ====VqUnicastLibInit failed ret " << ret;
        return 1;
    }
    return -1;
}

void tear_down_multishow_library(int type)
{
    if (type == 0) VqMulticastLibDestroy();
    else if (type == 1) VqUnicastLibDestroy();
}

int init_encoder(MppEncoder& encoder, int width, int height)
{
    return encoder.init(MPP_VIDEO_CodingAVC, MPP_FMT_YUV420SP, MPP_ENC_RC_MODE_VBR, width, height, kWbFps, kWbGop,
                        kWbBps);
}

// Writes the screen back and encodes it, once per 30 ms, while the box
// sends its screen.
class WritebackLoop {
public:
    WritebackLoop(CMirrorCtrl& ctx, std::shared_ptr<Display> display, std::shared_ptr<MppEncoder> encoder)
        : ctx_(ctx), display_(std::move(display)), encoder_(std::move(encoder))
    {
        display_->get_output_res(out_w_, out_h_);
        wb_encode_size(out_w_, out_h_, enc_w_, enc_h_);
    }

    int first_init() { return init_encoder(*encoder_, enc_w_, enc_h_); }

    void run()
    {
        while (!ctx_.quit_flag) pass();
    }

private:
    bool paused() const
    {
        return ctx_.multishow_on == 0 || ctx_.multishow_mode == 0 || sharing_paused(ctx_, *display_);
    }

    // Nothing is sent: the next frame sent is a key frame.
    void idle()
    {
        window_start_ = 0;
        idr_mark_ = true;
        sleep_unless_quit(ctx_, 30ms);
    }

    void follow_output_size()
    {
        int w = 0, h = 0;
        display_->get_output_res(w, h);
        if (w == out_w_ && h == out_h_) return;
        out_w_ = w;
        out_h_ = h;
        wb_encode_size(w, h, enc_w_, enc_h_);
        if (enc_w_ == encoder_->width && enc_h_ == encoder_->height) return;
        // The output thread lets go of the encoder before it is made again.
        encoder_->reinit_wait = 1;
        encoder_->deinit();
        while (encoder_->reinit_wait && !sleep_unless_quit(ctx_, 5ms)) {
        }
    }

    void pass()
    {
        if (paused()) {
            sleep_unless_quit(ctx_, 1s);
            return;
        }
        follow_output_size();
        if (!encoder_->inited) {
            if (init_encoder(*encoder_, enc_w_, enc_h_) != 0) {
                LOG_ERROR << ">>>> MppEncoder init faied<<<<";
                sleep_unless_quit(ctx_, 30ms);
                return;
            }
            // Headers of the stream made before do not describe the new one.
            if (ctx_.multishow_type == 2 && ctx_.stream_headers.sps_length() != 0) ctx_.stream_headers.clear();
        }
        if (ctx_.multishow_mode != 1) return idle();
        // The RTSP type sends the screen even when nothing is shown on it.
        if (ctx_.multishow_type != 2 && !screen_has_picture(ctx_)) return idle();

        const int fbid = encoder_->get_cur_fbid();
        if (fbid <= 0) {
            LOG_ERROR << " ====get_cur_fbid failed fbid " << fbid;
            sleep_unless_quit(ctx_, 30ms);
            return;
        }
        const int64_t t0 = steady_now_us();
        if (window_start_ == 0) window_start_ = t0;
        int ret = display_->wb_start(fbid);
        if (ret != 0) {
            LOG_ERROR << " ====wb_start failed ret " << ret;
            sleep_unless_quit(ctx_, 30ms);
            return;
        }
        const int fence = display_->get_wb_fence_fd();
        if (idr_mark_) {
            idr_armed_ = true;
            idr_mark_ = false;
        }
        if (fence < 1) {
            sleep_unless_quit(ctx_, 30ms);
            return;
        }
        wait_and_encode(fence, t0);
    }

    void wait_and_encode(int fence, int64_t t0)
    {
        pollfd pfd{fence, POLLIN, 0};
        int ret = poll(&pfd, 1, kFenceTimeoutMs);
        int64_t tproc = 0;
        if (ret > 0 && (pfd.revents & (POLLERR | POLLNVAL))) {
            LOG_ERROR << " ====poll writeback fence fd " << fence << " err!!! " << ret;
            close(fence);
            sleep_unless_quit(ctx_, 30ms);
            return;
        }
        if (ret > 0) {
            ret = encoder_->encode(idr_armed_ ? ENCODER_CMD_IDR : ENCODER_CMD_ENCODE);
            idr_armed_ = false;
            const int64_t now = steady_now_us();
            tproc = now - t0;
            if (ret == 0) ++frames_;
            if (ret == 0 && now - window_start_ > kRateWindowUs) {
                LOG_INFO << " encode framerate " << frames_ / 10 << " tproc " << tproc;
                window_start_ = now;
                frames_ = 0;
            }
        } else if (ret == 0) {
            LOG_ERROR << " ====poll writeback fence fd " << fence << " timeout!!! ";
        } else {
            if (errno == EINTR || errno == EAGAIN) LOG_ERROR << " ====poll EAGAIN ";
            else LOG_ERROR << " ====poll writeback fence fd " << fence << " err!!! " << ret;
            close(fence);
            sleep_unless_quit(ctx_, 30ms);
            return;
        }
        close(fence);
        pace_frame(ctx_, tproc);
    }

    CMirrorCtrl& ctx_;
    std::shared_ptr<Display> display_;
    std::shared_ptr<MppEncoder> encoder_;
    int out_w_ = 0, out_h_ = 0, enc_w_ = 0, enc_h_ = 0;
    bool idr_mark_ = false, idr_armed_ = false;
    int64_t window_start_ = 0;
    int frames_ = 0;
};

} // namespace

MultishowReceiveCallbacks& multishow_receive_callbacks()
{
    static MultishowReceiveCallbacks callbacks;
    return callbacks;
}

void wb_encode_size(int out_w, int out_h, int& enc_w, int& enc_h)
{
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

    std::unique_ptr<WritebackLoop> loop;
    if (ctx.multishow_mode == 1 || ctx.multishow_type == 2) {
        std::shared_ptr<MppEncoder> encoder(new (std::nothrow) MppEncoder(display->get_drm_fd()));
        if (!encoder) {
            LOG_ERROR << ">>>> make_shared MppEncoder faied<<<<";
            tear_down_multishow_library(library);
            return;
        }
        ctx.wb_encoder.store(encoder);
        loop = std::make_unique<WritebackLoop>(ctx, display, encoder);
        if (loop->first_init() != 0) {
            LOG_ERROR << ">>>> MppEncoder init faied<<<<";
            tear_down_multishow_library(library);
            return;
        }
        start_detached_thread(wboutput_thread);
    }
    if (!sleep_unless_quit(ctx, 100ms)) {
        if (loop) loop->run();
        else
            while (!sleep_unless_quit(ctx, 1s)) {
            }
    }
    tear_down_multishow_library(library);
    LOG_DEBUG << " quit ";
}
