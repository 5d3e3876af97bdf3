// The picture side of the HDMI-input capture: starting and stopping the
// video input channel as the receiver chip's signal and the screen's room
// allow, and handing each captured picture to the display and the
// HDMI-camera list.
#include "capture/capture.h"

#include <ctime>
#include <new>

#include "boxroot/box_root.h"
#include "capture/capture_gates.h"
#include "capture/resampler.h"
#include "jpgsrv/jpg_server.h"
#include "log/Logging.h"
#include "main.h"
#include "msgsrv/msg_server.h"
#include "rkdrm/display.h"
#include "rkdrm/display_thread.h"
#include "services/exported.h"
#include "thread_util.h"

using namespace std::chrono_literals;

namespace {

constexpr const char* kStableStatus = "/sys/class/sii9293/sii9293_stable_status";
constexpr const char* kResChange = "/sys/class/sii9293/sii9293_res_change";

// A picture of the input handed on as a display frame.
CDrmFrame* make_frame(MEDIA_BUFFER mb, const MB_IMAGE_INFO_S& info, float crtc_ratio, float frame_ratio)
{
    // The frame carries mb itself, not a copy; when null comes back mb is untouched and the caller
    // releases it.
    auto* frame = new (std::nothrow) CDrmFrame;
    if (!frame) return nullptr;
    frame->width = info.u32Width;
    frame->height = info.u32Height;
    frame->hor_stride = info.u32HorStride;
    frame->ver_stride = info.u32VerStride;
    frame->crtc_ratio = crtc_ratio;
    frame->frame_ratio = frame_ratio;
    frame->kind = CONN_KIND_HDMI_IN;
    frame->timestamp = RK_MPI_MB_GetTimestamp(mb);
    frame->capture_buf = mb;
    return frame;
}

} // namespace

// The screen's ratio is read once here, and only when the controller and a display already exist;
// otherwise crtc_ratio_ keeps its initial value.
CCapture::CCapture()
{
    RK_MPI_SYS_Init();
    sem_init(&server_sem_, 0, 0);
    if (std::shared_ptr<CMirrorCtrl> ctx = spMirrorCtrlPtr)
        if (std::shared_ptr<Display> display = ctx->display.load()) crtc_ratio_ = display->get_crtc_ratio();
}

CCapture::~CCapture()
{
    {
        // Channels still running are disabled under the same lock that the start and stop paths
        // take.
        MutexLockGuard guard(channel_lock_);
        if (video_on) RK_MPI_VI_DisableChn(vi_pipe_, vi_chn_);
        if (audio_on) RK_MPI_AI_DisableChn(ai_chn_);
    }
    Qd_Resampler_Destroy(resampler_);
    sem_destroy(&server_sem_);
}

std::shared_ptr<CConnInfo> CCapture::source() const
{
    MutexLockGuard guard(lock_);
    return conn_;
}

bool CCapture::read_signal(ChipSignal& out)
{
    // The status file holds the sync flag, then width and height as high and low hex bytes, then
    // the rate; e.g. "1 7 80 4 38 3c" gives 1920 by 1080 at 60.
    FILE* file = fopen(box_path(kStableStatus).c_str(), "rb");
    if (!file) return false;
    unsigned wh = 0, wl = 0, hh = 0, hl = 0, rate = 0;
    const int got = fscanf(file, "%d %x %x %x %x %x", &out.stable, &wh, &wl, &hh, &hl, &rate);
    fclose(file);
    if (got != 6) return false;
    out.width = (wh << 8) + wl;
    out.height = (hh << 8) + hl;
    out.fps = rate;
    // A signal without a size is none: nothing may be divided by it or captured at it.
    if (out.width == 0 || out.height == 0) out.stable = 0;
    return true;
}

int CCapture::res_chk()
{
    // A missing file counts as no change (0), a file without a number gives -1, and any nonzero
    // value gives 1.
    FILE* file = fopen(box_path(kResChange).c_str(), "rb");
    if (!file) return 0;
    int changed = 0;
    const int got = fscanf(file, "%d", &changed);
    fclose(file);
    if (got != 1) return -1;
    return changed != 0 ? 1 : 0;
}

int CCapture::signal_chk()
{
    // Compared with the values the last successful init stored: e.g. stored 1920x1080 and now
    // 1280x720 gives 1, and an unreadable status also counts as a change.
    ChipSignal now;
    if (!read_signal(now)) return 1;
    int changed = 0;
    if (now.stable != stable) {
        LOG_DEBUG << "syn_state " << stable << " sync " << now.stable;
        changed = 1;
    }
    if (now.fps != fps) {
        LOG_DEBUG << "frame_rate " << fps << " rate " << now.fps << " ret " << changed;
        changed = 1;
    }
    if (now.width != width) {
        LOG_DEBUG << "w " << width << " tmpw " << now.width;
        changed = 1;
    }
    if (now.height != height) {
        LOG_DEBUG << "h " << height << " tmph " << now.height;
        changed = 1;
    }
    return changed ? 1 : res_chk();
}

void CCapture::wait_server(CMirrorCtrl& ctx)
{
    // In short steps: shutdown stops the server's loop, which then never posts.
    for (;;) {
        // Each deadline is absolute on the realtime clock, 100 ms ahead, with the carry:
        // 950,000,000 ns plus 100,000,000 becomes one more second and 50,000,000 ns. A timeout
        // just takes another step.
        timespec until{};
        clock_gettime(CLOCK_REALTIME, &until);
        until.tv_nsec += 100 * 1000 * 1000;
        if (until.tv_nsec >= 1000000000) {
            until.tv_sec += 1;
            until.tv_nsec -= 1000000000;
        }
        if (sem_timedwait(&server_sem_, &until) == 0 || ctx.quit_flag) return;
    }
}

void CCapture::notify_hdmi_cast_quit()
{
    // Acts only after start_source reached the server and while the source is shown; the last
    // argument says whether the media count is exactly 1, and the call blocks until the server
    // posts.
    std::shared_ptr<CMirrorCtrl> ctx = spMirrorCtrlPtr;
    if (!ctx || !cast_started) return;
    std::shared_ptr<CConnInfo> conn = source();
    std::shared_ptr<MsgServer> server = ctx->msg_server.load();
    if (!conn || !conn->video_on || !server) return;
    server->asyncHdmiStopMedia(&server_sem_, conn, ctx->media_num.load() == 1);
    wait_server(*ctx);
}

void CCapture::reset_source()
{
    // Only the capture's own reference is dropped; other holders of the shared pointer keep the
    // connection alive.
    MutexLockGuard guard(lock_);
    if (!conn_) return;
    conn_.reset();
    LOG_DEBUG << "conn reset";
}

int CCapture::stop_video(bool log_disable)
{
    // The server is told first, while the connection still exists, since notify_hdmi_cast_quit
    // reads it; then the connection is dropped and the channel disabled.
    notify_hdmi_cast_quit();
    reset_source();
    MutexLockGuard guard(channel_lock_);
    const RK_S32 ret = RK_MPI_VI_DisableChn(vi_pipe_, vi_chn_);
    // Cleared even when disabling fails, so later paths treat the channel as off; log_disable only
    // changes the log text.
    video_on = 0;
    if (ret != RK_SUCCESS) {
        LOG_ERROR << (log_disable ? " Disable VI[0] failed " : "Disable VI[0] failed ") << ret;
        return -1;
    }
    if (log_disable) LOG_DEBUG << " reDisable VI[0] ok... ";
    return 0;
}

bool CCapture::room_check(CMirrorCtrl& ctx)
{
    if (ctx.max_num_sta.load() <= ctx.conn_num.load()) {
        LOG_ERROR << "conn overflow!!! conn_num:" << ctx.max_num_sta.load();
        // A running channel stops too: left enabled, no later start could
        // enable it again.
        if (video_on) stop_video(false);
        video_on = 0;
        return false;
    }
    std::shared_ptr<MsgServer> server = ctx.msg_server.load();
    const int windows = ctx.dec_ch_num.load();
    const int active = ctx.media_num.load();
    // With fewer than two windows, the single active media (when not after a drop) is asked to
    // quit; a screen lock refuses instead.
    if (windows < 2) {
        if (dropped == 0 && active == 1 && server) {
            if (ctx.screen_lock) return false;
            server->asyncNotifyQuit(false, true, false);
        }
        return true;
    }
    if (windows != active) return true;
    if (ctx.screen_lock) {
        LOG_ERROR << "media overflow!!! media_limited:" << windows;
        return false;
    }
    if (server) server->asyncNotifyQuit(false, false, true);
    // Polled every 1 ms for up to 10,000 steps, about 10 s, until the media count moves after the
    // quit request; a true return from sleep_unless_quit refuses at once.
    for (int step = 0; step < 10000; ++step) {
        if (ctx.media_num.load() != active) return true;
        if (sleep_unless_quit(ctx, 1ms)) return false;
    }
    LOG_ERROR << "==>maybe someting wrong!!!media num " << ctx.media_num.load();
    return false;
}

int CCapture::start_channel(CMirrorCtrl& ctx)
{
    // A multishow sender keeps at most 2 pictures in flight with 4 capture buffers. Otherwise the
    // limit is 4 in flight, with 5 buffers in display modes 0 and 2 and 3 in other modes.
    const bool sender = is_multishow_sender(ctx);
    uint32_t buffers = 4;
    if (sender) {
        inflight_max = 2;
    } else {
        inflight_max = 4;
        std::shared_ptr<Display> display = ctx.display.load();
        const int mode = display ? display->mMode.load() : 0;
        buffers = (mode == 0 || mode == 2) ? 5 : 3;
    }
    VI_CHN_ATTR_S attr{};
    attr.pcVideoNode = "/dev/video0";
    attr.u32Width = width;
    attr.u32Height = height;
    attr.enPixFmt = IMAGE_TYPE_NV12;
    attr.u32BufCnt = buffers;
    attr.enWorkMode = VI_WORK_MODE_NORMAL;
    attr.enBufType = VI_CHN_BUF_TYPE_DMA;
    MutexLockGuard guard(channel_lock_);
    // The channel is enabled only after its attributes are accepted; a failed stream start
    // disables it again, so any failure leaves it off.
    RK_S32 ret = RK_MPI_VI_SetChnAttr(vi_pipe_, vi_chn_, &attr);
    if (ret == RK_SUCCESS) ret = RK_MPI_VI_EnableChn(vi_pipe_, vi_chn_);
    if (ret != RK_SUCCESS) {
        LOG_ERROR << "Create VI[0] failed " << ret;
        video_on = 0;
        return -1;
    }
    ret = RK_MPI_VI_StartStream(vi_pipe_, vi_chn_);
    if (ret != RK_SUCCESS) {
        LOG_ERROR << "Start VI[0] failed " << ret;
        RK_MPI_VI_DisableChn(vi_pipe_, vi_chn_);
        video_on = 0;
        return -1;
    }
    return 0;
}

void CCapture::start_source(CMirrorCtrl& ctx)
{
    std::shared_ptr<CConnInfo> conn;
    {
        MutexLockGuard guard(lock_);
        if (!conn_) {
            conn_ = std::shared_ptr<CConnInfo>(new (std::nothrow) CConnInfo);
            if (conn_) {
                conn_->video_on = 1;
                conn_->kind = CONN_KIND_HDMI_IN;
                conn_->channel = 0;
                conn_->info.encWidth = static_cast<int32_t>(width);
                conn_->info.encHeight = static_cast<int32_t>(height);
                snprintf(conn_->info.name, sizeof(conn_->info.name), "%s", "local hdmi in");
            }
        }
        conn = conn_;
    }
    std::shared_ptr<MsgServer> server = ctx.msg_server.load();
    // Without cast mode or a server nothing is started and cast_started stays 0, so no stop
    // request is sent later.
    if (!conn || !ctx.hdmi_as_cast_src || !server) {
        cast_started = 0;
        return;
    }
    // Cleared first so that a result left from an earlier start is not read as acceptance; only 1
    // counts.
    conn->start_result = 0;
    server->asyncHdmiStartMedia(&server_sem_, conn);
    wait_server(ctx);
    LOG_DEBUG << "conn display_pos " << conn->position.load();
    // A start the server refused (no window left) shows nothing.
    if (conn->start_result.load() != 1) conn->video_on = 0;
    cast_started = 1;
}

int CCapture::init()
{
    // The controller is held for the whole call so that ctx stays valid.
    std::shared_ptr<CMirrorCtrl> holder = spMirrorCtrlPtr;
    if (!holder) return -1;
    CMirrorCtrl& ctx = *holder;
    if (capture_paused(ctx)) return 0;
    // After a drop the source is withdrawn, and init fails until signal_chk reports a change,
    // which clears the drop for the next call.
    if (dropped == 1) {
        notify_hdmi_cast_quit();
        if (signal_chk() > 0) dropped = 0;
        LOG_DEBUG << "notify_quit " << dropped.load();
        return -1;
    }
    ChipSignal chip;
    // With no readable or stable signal, a running capture is stopped, and notice 15 goes out when
    // no media is left.
    if (!read_signal(chip) || chip.stable == 0) {
        if (video_on) {
            if (stop_video(true) != 0) return -1;
            if (ctx.media_num.load() == 0) notify_ruzirezo(15, 0);
        }
        video_on = 0;
        return -1;
    }
    // From here the signal is stable: the old cast is withdrawn, the new size and rate are stored,
    // room is checked, and the channel restarts at that size.
    notify_hdmi_cast_quit();
    width = chip.width;
    height = chip.height;
    fps = chip.fps;
    stable = chip.stable;
    LOG_INFO << "hdmi input w " << width << " h " << height << " " << fps;
    if (!room_check(ctx)) return -1;
    notify_ruzirezo(14, 0);
    if (video_on && stop_video(false) != 0) return -1;
    if (start_channel(ctx) != 0) return -1;
    res_chk();
    res_chk();
    // e.g. 1920x1080 gives about 1.778; when this differs from the screen's ratio, the display is
    // first set to a black picture.
    frame_ratio_ = static_cast<float>(width) / static_cast<float>(height);
    LOG_DEBUG << " mFrameRatio " << frame_ratio_ << " mCrtcRatio " << crtc_ratio_;
    if (frame_ratio_ != crtc_ratio_)
        if (std::shared_ptr<Display> display = ctx.display.load()) display->update_picture(PIC_BLACK);
    start_source(ctx);
    video_on = 1;
    LOG_DEBUG << " ok ";
    return 0;
}

void CCapture::count_frame()
{
    // Frames are counted over windows of at least 10 s and divided by 10: 600 frames give 60.
    const int64_t now = monotonic_seconds();
    if (fps_since_ == 0) fps_since_ = now;
    ++fps_count_;
    if (now - fps_since_ < 10) return;
    fps_last_ = fps_count_ / 10;
    LOG_DEBUG << vi_chn_ << "-->hdmi framerate " << fps_last_;
    fps_since_ = now;
    fps_count_ = 0;
}

MEDIA_BUFFER CCapture::get_video_buf1()
{
    std::shared_ptr<CMirrorCtrl> ctx = spMirrorCtrlPtr;
    // Returns the raw buffer without counting or releasing it; a pause sleeps 10 ms and yields
    // null.
    if (!ctx || !video_on) return nullptr;
    if (capture_paused(*ctx)) {
        sleep_unless_quit(*ctx, 10ms);
        return nullptr;
    }
    return RK_MPI_SYS_GetMediaBuffer(RK_ID_VI, vi_chn_, 50);
}

int CCapture::get_video_buf()
{
    std::shared_ptr<CMirrorCtrl> holder = spMirrorCtrlPtr;
    // Returns -1 when there is no buffer or capture is off, 0 after a paused wait, and otherwise
    // what distribute returns.
    if (!holder || !video_on) return -1;
    CMirrorCtrl& ctx = *holder;
    if (capture_paused(ctx)) {
        sleep_unless_quit(ctx, 10ms);
        return 0;
    }
    MEDIA_BUFFER mb = RK_MPI_SYS_GetMediaBuffer(RK_ID_VI, vi_chn_, 50);
    if (!mb) return -1;
    count_frame();
    MB_IMAGE_INFO_S info{};
    const RK_S32 ret = RK_MPI_MB_GetImageInfo(mb, &info);
    if (ret != RK_SUCCESS) {
        LOG_WARN << "Warn: Get image info failed! ret = " << ret;
        RK_MPI_MB_ReleaseBuffer(mb);
        sleep_unless_quit(ctx, 30ms);
        return -1;
    }
    return distribute(ctx, mb, info);
}

int CCapture::distribute(CMirrorCtrl& ctx, MEDIA_BUFFER mb, const MB_IMAGE_INFO_S& info)
{
    std::shared_ptr<JpgServer> jpg = ctx.jpg_server.load();
    // Pictures are shared with the HDMI camera only in camera mode, and only while the jpg server
    // reports sharing.
    const bool sharing = ctx.hdmi_cam == 1 && jpg && jpg->GetSharingStatus() != 0;
    // The HDMI-camera list takes a picture only while it holds no more than
    // it may (none waiting).
    auto to_camera = [&](MEDIA_BUFFER buffer) {
        MutexLockGuard guard(ctx.hdmi_cam_lock);
        // The list accepts while it holds at most cam_pending_max_ frames; e.g. with a limit of 0,
        // only an empty list takes one.
        if (ctx.hdmi_cam_list.size() > static_cast<size_t>(cam_pending_max_)) return false;
        CDrmFrame* frame = make_frame(buffer, info, crtc_ratio_, frame_ratio_);
        if (!frame) return false;
        ctx.hdmi_cam_list.push_back(frame);
        return true;
    };

    std::shared_ptr<CConnInfo> conn = source();
    const bool cast = ctx.hdmi_as_cast_src != 0;
    // Shown when cast mode is on and the server accepted the source, or, without cast mode, when
    // no other media runs and the loop display is on.
    const bool shown = conn && ((cast && conn->video_on) || (!cast && ctx.media_num == 0 && ctx.hdmi_loop_on));
    if (shown) {
        if (sharing) {
            MEDIA_BUFFER copy = RK_MPI_MB_Copy(mb, false);
            // A copy the list refused is released here; an accepted one belongs to the list.
            if (copy && !to_camera(copy)) RK_MPI_MB_ReleaseBuffer(copy);
        }
        CDrmFrame* frame = make_frame(mb, info, crtc_ratio_, frame_ratio_);
        if (!frame) {
            RK_MPI_MB_ReleaseBuffer(mb);
            return -1;
        }
        frame->channel = static_cast<int32_t>(conn->channel.load());
        // Admitted while this source's pictures in flight, this one
        // included, stay below the capture's limit.
        const int32_t limit = inflight_max.load();
        return display_frame_push(frame, conn, static_cast<uint32_t>(limit > 1 ? limit - 1 : 1));
    }
    // Not on the screen (another source has it, or the loop display is
    // off): while it is shared the picture goes to the HDMI camera only.
    if (sharing && to_camera(mb)) return 0;
    RK_MPI_MB_ReleaseBuffer(mb);
    // The 30 ms sleep slows the loop while camera mode is off or, outside cast mode, while other
    // media hold the screen.
    if (ctx.hdmi_cam == 0 || (!cast && ctx.media_num != 0)) sleep_unless_quit(ctx, 30ms);
    return -1;
}

void CCapture::capture_disable()
{
    // Unlike stop_video, this does not tell the server and keeps the connection; it only turns the
    // channels off.
    MutexLockGuard guard(channel_lock_);
    if (video_on) {
        if (RK_MPI_VI_DisableChn(vi_pipe_, vi_chn_) != RK_SUCCESS) LOG_ERROR << "Disable VI[0] failed ";
        video_on = 0;
    }
    if (audio_on) {
        if (RK_MPI_AI_DisableChn(ai_chn_) != RK_SUCCESS) LOG_ERROR << "Disable AI[0] failed! ";
        audio_on = 0;
    }
    LOG_INFO << " capture disabled";
}
