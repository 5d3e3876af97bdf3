/*
 * Drives screen writeback and encoding, and the taking of encoded packets. A loop pass checks the
 * gates, follows the output size and sets the encoder up when needed. It then starts a writeback
 * into the encoder's current framebuffer, waits on its fence, encodes, and sleeps out the frame
 * interval. An output pass pulls one packet and rests by what it got. DisplayScreen adapts the
 * box's Display to the WritebackScreen both use.
 */
#include "sharing/writeback_loop.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "log/Logging.h"
#include "main.h"
#include "mpp/mpi_enc.h"
#include "rkdrm/display.h"
#include "sharing/sharing_gates.h"
#include "thread_util.h"

using namespace std::chrono_literals;

namespace {

// The encoder is told this rate, and its stream says so: the screen is
// written back at it.
constexpr int kWbFps = 30;
// The frame interval, rounded up: (1,000,000 + 29) / 30 = 33,334 us, so 30 intervals never add up
// to less than a second.
constexpr int64_t kWbIntervalUs = (1000000 + kWbFps - 1) / kWbFps;
constexpr int kWbGop = 60;
constexpr int kWbBps = 6291456;
// The window over which the encode rate is logged; the log divides the frame count by its 10
// seconds.
constexpr int64_t kRateWindowUs = 10000000;
// How long a writeback's fence is waited for before that frame is given up.
constexpr int kFenceTimeoutMs = 1000;

int init_encoder(MppEncoder& encoder, int width, int height)
{
    return encoder.init(MPP_VIDEO_CodingAVC, MPP_FMT_YUV420SP, MPP_ENC_RC_MODE_VBR, width, height, kWbFps, kWbGop,
                        kWbBps);
}

class DisplayScreen : public WritebackScreen {
public:
    DisplayScreen(CMirrorCtrl& ctx, std::shared_ptr<Display> display) : ctx_(ctx), display_(std::move(display)) {}
    void output_size(int& width, int& height) override { display_->get_output_res(width, height); }
    bool paused() override { return sharing_paused(ctx_, *display_); }
    int start(int fb_id) override { return display_->wb_start(fb_id); }
    int fence() override { return display_->get_wb_fence_fd(); }

private:
    CMirrorCtrl& ctx_;
    std::shared_ptr<Display> display_;
};

} // namespace

std::unique_ptr<WritebackScreen> display_screen(CMirrorCtrl& ctx, std::shared_ptr<Display> display)
{
    return std::make_unique<DisplayScreen>(ctx, std::move(display));
}

WritebackLoop::WritebackLoop(CMirrorCtrl& ctx, WritebackScreen& screen, std::shared_ptr<MppEncoder> encoder)
    : ctx_(ctx), screen_(screen), encoder_(std::move(encoder))
{
    screen_.output_size(out_w_, out_h_);
    wb_encode_size(out_w_, out_h_, enc_w_, enc_h_);
}

int WritebackLoop::first_init() { return init_encoder(*encoder_, enc_w_, enc_h_); }

void WritebackLoop::run()
{
    while (!ctx_.quit_flag) pass();
}

bool WritebackLoop::paused() { return ctx_.multishow_on == 0 || ctx_.multishow_mode == 0 || screen_.paused(); }

// Nothing is sent: the next frame sent is a key frame.
void WritebackLoop::idle()
{
    // A zero start makes the next encoded frame open a new rate window.
    window_start_ = 0;
    idr_mark_ = true;
    sleep_unless_quit(ctx_, 30ms);
}

void WritebackLoop::follow_output_size()
{
    int w = 0, h = 0;
    screen_.output_size(w, h);
    if (w == out_w_ && h == out_h_) return;
    out_w_ = w;
    out_h_ = h;
    wb_encode_size(w, h, enc_w_, enc_h_);
    // When the encoding size is unchanged the encoder is kept; for example, 3840x2160 and
    // 4096x2160 both encode at 1920x1080.
    if (enc_w_ == encoder_->width && enc_h_ == encoder_->height) return;
    // The output thread lets go of the encoder before it is made again.
    encoder_->reinit_wait = 1;
    encoder_->deinit();
    // Ends when the output pass sees the encoder not inited and clears the flag, or on quit; the
    // next pass's init then makes the encoder at the new size.
    while (encoder_->reinit_wait && !sleep_unless_quit(ctx_, 5ms)) {
    }
}

void WritebackLoop::pass()
{
    // Sharing is paused when multishow is off, when the mode is 0 or when the display pauses; each
    // such pass rests a second.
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
    // Any mode other than 1 only idles once the encoder is up, and marks a key frame for when
    // sending starts.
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
    int ret = screen_.start(fbid);
    if (ret != 0) {
        LOG_ERROR << " ====wb_start failed ret " << ret;
        sleep_unless_quit(ctx_, 30ms);
        return;
    }
    const int fence = screen_.fence();
    // The key frame is armed only once a writeback has started, so a failed fbid or a failed start
    // leaves the mark for the next pass.
    if (idr_mark_) {
        idr_armed_ = true;
        idr_mark_ = false;
    }
    // With no fence the writeback cannot be waited on and nothing is encoded; an armed key frame
    // stays armed for the next encode.
    if (fence < 1) {
        sleep_unless_quit(ctx_, 30ms);
        return;
    }
    wait_and_encode(fence, t0);
}

void WritebackLoop::wait_and_encode(int fence, int64_t t0)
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
        // The picture is stamped on the 30 fps grid from when its writeback started, not from when
        // encoding ended.
        ret = encoder_->encode(idr_armed_ ? ENCODER_CMD_IDR : ENCODER_CMD_ENCODE, frame_time_us(t0, kWbFps));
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
        // A timeout falls through with tproc 0: the fence is closed and a whole interval is slept
        // before the next writeback.
        LOG_ERROR << " ====poll writeback fence fd " << fence << " timeout!!! ";
    } else {
        if (errno == EINTR || errno == EAGAIN) LOG_ERROR << " ====poll EAGAIN ";
        else LOG_ERROR << " ====poll writeback fence fd " << fence << " err!!! " << ret;
        close(fence);
        sleep_unless_quit(ctx_, 30ms);
        return;
    }
    close(fence);
    // For example, tproc 12,000 us leaves 33,334 − 12,000 = 21,334 us, which is slept as 22 ms.
    pace_frame(ctx_, tproc, kWbIntervalUs);
}

WritebackOutput::WritebackOutput(CMirrorCtrl& ctx, WritebackScreen& screen, std::shared_ptr<MppEncoder> encoder,
                                 Send send)
    : ctx_(ctx), screen_(screen), encoder_(std::move(encoder)), send_(std::move(send)), packet_(make_packet_buffer())
{
}

void WritebackOutput::run()
{
    while (!ctx_.quit_flag) {
        const std::chrono::milliseconds rest = pass();
        if (rest.count() > 0) sleep_unless_quit(ctx_, rest);
    }
}

std::chrono::milliseconds WritebackOutput::pass()
{
    // The RTSP type encodes the screen even when nothing is on it, so its
    // packets are taken then too (they would fill the encoder's output and
    // stop the writeback thread in the encoder).
    const bool gate = !screen_.paused() && (ctx_.multishow_type == 2 || screen_has_picture(ctx_));
    if (!gate || !encoder_->inited) {
        // The loop waits for this before it makes the encoder again.
        if (!encoder_->inited) encoder_->reinit_wait = 0;
        return 1000ms;
    }
    int len = 0;
    int64_t taken_us = 0;
    // With no packet, or an empty one, the output rests 20 ms before asking again.
    if (encoder_->get_packet(packet_.get(), &len, MppEncoder::kPacketCapacity, &taken_us) != 0 || len <= 0)
        return 20ms;
    // When nobody plays, the output rests 10 ms; any other result asks again at once, so ready
    // packets are drained back to back.
    if (send_(packet_.get(), len, taken_us) == WbOutput::not_playing) return 10ms;
    return 0ms;
}
