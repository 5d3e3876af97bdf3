// The two capture threads: "vcapthread" decides when the HDMI input is
// shown and moves its pictures on, "acapthread" moves its sound.
#include <ctime>
#include <new>

#include "boxroot/box_root.h"
#include "capture/capture.h"
#include "capture/capture_gates.h"
#include "config/ini.h"
#include "jpgsrv/jpg_server.h"
#include "led/led.h"
#include "log/CurrentThread.h"
#include "log/Logging.h"
#include "main.h"
#include "msgsrv/multishow_calls.h"
#include "mpp/mpi_enc.h"
#include "rkdrm/display.h"
#include "services/exported.h"
#include "thread_util.h"

using namespace std::chrono_literals;

namespace {

void read_hdmi_settings(CMirrorCtrl& ctx)
{
    const std::string ini = box_path(kMppIni);
    ctx.hdmi_loop_on = stored_flag(box_setting::kHdmiLoopOn, ini.c_str()) ? 1 : 0;
    ctx.hdmi_as_cast_src = stored_flag(box_setting::kHdmiAsCastSource, ini.c_str()) ? 1 : 0;
}

void set_leds(CMirrorCtrl& ctx, LED_STATE red, LED_STATE blue)
{
    if (std::shared_ptr<Led> led = ctx.led.load()) {
        led->led_set_state(LED_RED, red);
        led->led_set_state(LED_BLUE, blue);
    }
}

// The LEDs once nothing is shown: senders connected or none.
void set_idle_leds(CMirrorCtrl& ctx)
{
    if (ctx.conn_num.load() == 0)
        set_leds(ctx, LED_OFF, LED_BLINK);
    else
        set_leds(ctx, LED_OFF, LED_ON);
}

// In the multishow sender role the casting library hears when the input
// starts or stops being what the box shows (when it is no source of its own).
bool multishow_sends_input(const CMirrorCtrl& ctx)
{
    return is_multishow_sender(ctx) && !ctx.hdmi_as_cast_src && (ctx.multishow_type == 0 || ctx.multishow_type == 1);
}

void multishow_start(CMirrorCtrl& ctx)
{
    if (!multishow_sends_input(ctx)) return;
    // The screen's encoder must run before the library is told.
    for (;;) {
        std::shared_ptr<MppEncoder> encoder = ctx.wb_encoder.load();
        if (encoder && encoder->inited) break;
        if (sleep_unless_quit(ctx, 5ms)) return;
    }
    LOG_DEBUG << "====>multishow start media ";
    multishow_start_media(ctx);
}

void multishow_stop(CMirrorCtrl& ctx)
{
    if (!multishow_sends_input(ctx)) return;
    LOG_DEBUG << "====>multishow stop media ";
    multishow_stop_media(ctx);
}

// The input is on the screen: the picture plane goes, the LEDs say so.
void input_shown(CMirrorCtrl& ctx, Display& display, bool always_hide)
{
    if (always_hide) {
        LOG_DEBUG << " time2showjpg " << 0 << " showjpg " << 1;
        display.drm_show_picture(EDISPLAY_PIC_OFF, EDISPLAY_HOME_KEEP);
    } else if (display.picture_is_on()) {
        display.drm_show_picture(EDISPLAY_PIC_OFF, EDISPLAY_HOME_KEEP);
    }
    set_leds(ctx, LED_ON, LED_OFF);
}

void show_home(CMirrorCtrl& ctx, Display& display)
{
    LOG_DEBUG << " drm_show_picture on ";
    display.drm_show_picture(EDISPLAY_PIC_ON, EDISPLAY_HOME_UPDATE);
    set_idle_leds(ctx);
}

// What vcap_thread remembers from one pass to the next.
struct VideoState {
    uint8_t loop_on = 0;
    uint8_t as_cast_src = 0;
    int32_t dropped = 0;
    bool shown = false; // the input was put on the screen
    bool yielded = false; // the USB-disk player was told to yield
};

void tell_player(VideoState& state, int command)
{
    notify_ruzirezo(command, 0);
    state.yielded = command == 14;
}

// One pass with loop display off: the input is shared only.
void pass_loop_off(CMirrorCtrl& ctx, Display& display, CCapture& capture, VideoState& state)
{
    if (ctx.hdmi_cam == 1) {
        if (!capture.video_on) {
            if (capture.init() != 0) sleep_unless_quit(ctx, 1s);
        } else if (capture.signal_chk() != 0) {
            capture.init();
        } else {
            capture.get_video_buf();
        }
    }
    if (ctx.media_num.load() != 0) capture.notify_hdmi_cast_quit();
    if (state.yielded) tell_player(state, 15);
    if (state.loop_on && ctx.media_num.load() == 0 && !ctx.local_playing && !ctx.url_playing) {
        display.drm_show_picture(EDISPLAY_PIC_ON, EDISPLAY_HOME_UPDATE);
        set_idle_leds(ctx);
        multishow_stop(ctx);
        state.shown = false;
    }
    if (ctx.hdmi_cam == 0) sleep_unless_quit(ctx, 1s);
}

// One pass with loop display on and the capture off: start it.
void pass_start(CMirrorCtrl& ctx, Display& display, CCapture& capture, VideoState& state, bool loop_changed)
{
    if (loop_changed) display.update_picture(PIC_BLACK);
    if (capture.init() == 0) {
        if (!capture.video_on) return; // skipped while the box is busy
        multishow_start(ctx);
        input_shown(ctx, display, true);
        state.shown = true;
        state.yielded = true; // the start told the player to yield
        return;
    }
    if (state.shown && ctx.media_num.load() == 0 && !ctx.local_playing) {
        multishow_stop(ctx);
        show_home(ctx, display);
        state.shown = false;
        state.yielded = false; // the stop told the player to resume
    }
    sleep_unless_quit(ctx, 1s);
}

// One pass with the capture running: restart on a change, else a picture.
void pass_running(CMirrorCtrl& ctx, Display& display, CCapture& capture, VideoState& state)
{
    const bool signal_same = capture.signal_chk() == 0;
    if (signal_same && capture.dropped == state.dropped && ctx.hdmi_as_cast_src == state.as_cast_src) {
        capture.get_video_buf();
        return;
    }
    if (ctx.hdmi_as_cast_src && !state.as_cast_src && is_multishow_sender(ctx)) {
        LOG_DEBUG << "====>multishow stop media ";
        multishow_stop_media(ctx);
    }
    const int32_t dropped_before = capture.dropped;
    if (capture.init() != 0) {
        std::shared_ptr<JpgServer> jpg = ctx.jpg_server.load();
        if (ctx.hdmi_cam == 1 && jpg && jpg->GetSharingStatus() != 0)
            capture.get_video_buf();
        else
            sleep_unless_quit(ctx, 1s);
        return;
    }
    if (!capture.video_on) return;
    multishow_start(ctx);
    // A displaced input that started again is shown as before.
    if (dropped_before != 0) capture.dropped = 0;
    input_shown(ctx, display, false);
    state.shown = true;
    capture.get_video_buf();
}

} // namespace

void vcap_thread()
{
    LOG_DEBUG << " start ";
    CurrentThread::setName("vcapthread");
    std::shared_ptr<CMirrorCtrl> holder = spMirrorCtrlPtr;
    if (!holder) return;
    CMirrorCtrl& ctx = *holder;
    read_hdmi_settings(ctx);
    std::shared_ptr<Display> display;
    for (;;) {
        display = ctx.display.load();
        if (display && display->mInited && ctx.msg_server.load()) break;
        if (sleep_unless_quit(ctx, 10ms)) return;
    }
    std::shared_ptr<CCapture> capture(new (std::nothrow) CCapture);
    if (!capture) {
        LOG_ERROR << ">>>> make_shared CCapture faied<<<<";
        return;
    }
    ctx.capture.store(capture);

    VideoState state;
    state.loop_on = ctx.hdmi_loop_on;
    state.as_cast_src = ctx.hdmi_as_cast_src;
    state.dropped = capture->dropped;
    time_t settings_read = time(nullptr);
    while (!ctx.quit_flag) {
        // A mode change, a firmware update or a factory reset: the capture's
        // calls do nothing meanwhile, so each pass waits.
        if (capture_paused(ctx)) {
            sleep_unless_quit(ctx, 1s);
            continue;
        }
        const uint8_t loop_on = ctx.hdmi_loop_on;
        if (!loop_on) {
            pass_loop_off(ctx, *display, *capture, state);
        } else {
            if (ctx.local_playing && capture->video_on) {
                if (!state.yielded) tell_player(state, 14);
            }
            if (!capture->video_on || loop_on != state.loop_on)
                pass_start(ctx, *display, *capture, state, loop_on != state.loop_on);
            else
                pass_running(ctx, *display, *capture, state);
        }
        state.loop_on = loop_on;
        state.as_cast_src = ctx.hdmi_as_cast_src;
        state.dropped = capture->dropped;
        const time_t now = time(nullptr);
        if (now - settings_read >= 2 || now < settings_read) {
            read_hdmi_settings(ctx);
            settings_read = now;
        }
    }
    LOG_DEBUG << " quit ";
}

void acap_thread()
{
    LOG_DEBUG << " start ";
    CurrentThread::setName("acapthread");
    std::shared_ptr<CMirrorCtrl> holder = spMirrorCtrlPtr;
    if (!holder) return;
    CMirrorCtrl& ctx = *holder;
    std::shared_ptr<CCapture> capture;
    while (!(capture = ctx.capture.load()))
        if (sleep_unless_quit(ctx, 10ms)) return;
    while (!ctx.quit_flag) {
        if (firmware_update_running() || !ctx.hdmi_loop_on) {
            sleep_unless_quit(ctx, 1s);
            continue;
        }
        if (!capture->audio_on) {
            if (capture->init_audio() != 0) sleep_unless_quit(ctx, 1s);
        } else if (capture->audio_chk() > 0 && capture->init_audio() != 0) {
            sleep_unless_quit(ctx, 1s);
        } else {
            capture->get_audio_buf();
        }
    }
    LOG_DEBUG << " quit ";
}
