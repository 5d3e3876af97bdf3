// Threads that host one service object each: the LED controller, the
// message and HDMI-sharing servers on their event loops, the Miracast sink
// and the on-screen display.
#include <chrono>
#include <mutex>
#include <string>

#include "evpp/event_loop.h"
#include "led/led.h"
#include "log/CurrentThread.h"
#include "log/Logging.h"
#include "main.h"
#include "rkdrm/display.h"
#include "services/service_hooks.h"
#include "services/service_threads.h"
#include "thread_util.h"

using namespace std::chrono_literals;

namespace {

std::mutex g_loop_slot_lock;

using ServerStart = std::function<bool(evpp::EventLoop& loop, const std::string& address)>;

// Makes the loop, lets the server start on it and runs it until shutdown
// stops it. Nothing runs when there is no such server or it did not start.
void serve_on_loop(CMirrorCtrl& ctx, const ServerStart& start, const std::string& address,
                   std::atomic<evpp::EventLoop*>& slot)
{
    if (!wait_for_display(ctx)) return;
    evpp::EventLoop loop;
    if (!start(loop, address)) return;
    publish_loop(slot, &loop);
    // Shutdown sets the flag before it stops the loops: a loop published
    // after that is not run at all.
    if (!ctx.quit_flag) loop.Run();
    publish_loop(slot, nullptr);
}

} // namespace

bool wait_for_display(const CMirrorCtrl& ctx)
{
    for (;;) {
        std::shared_ptr<Display> display = ctx.display.load();
        if (display && display->mInited) return true;
        if (sleep_unless_quit(ctx, 10ms)) return false;
    }
}

void publish_loop(std::atomic<evpp::EventLoop*>& slot, evpp::EventLoop* loop)
{
    std::lock_guard<std::mutex> guard(g_loop_slot_lock);
    slot = loop;
}

void stop_published_loop(std::atomic<evpp::EventLoop*>& slot)
{
    std::lock_guard<std::mutex> guard(g_loop_slot_lock);
    if (evpp::EventLoop* loop = slot.load()) loop->Stop();
}

void led_thread()
{
    LOG_DEBUG << " starting...";
    CurrentThread::setName("ledthread");
    std::shared_ptr<CMirrorCtrl> holder = spMirrorCtrlPtr;
    if (!holder) return;
    CMirrorCtrl& ctx = *holder;

    auto led = std::make_shared<Led>();
    led->init(); // without its files the cycle's writes fail and change nothing
    // Published once set up: a state set by another thread is not undone by init.
    ctx.led.store(led);
    while (!ctx.quit_flag) {
        led->led_check_state(LED_RED);
        led->led_check_state(LED_BLUE);
        sleep_unless_quit(ctx, 500ms);
    }
    LOG_DEBUG << " quit...";
}

void msg_thread()
{
    LOG_DEBUG << " start";
    CurrentThread::setName("msgthread");
    std::shared_ptr<CMirrorCtrl> holder = spMirrorCtrlPtr;
    const ServiceHooks& hooks = service_hooks();
    if (holder && hooks.start_msg_server) {
        CMirrorCtrl& ctx = *holder;
        serve_on_loop(ctx, hooks.start_msg_server, "0.0.0.0:" + std::to_string(ctx.listen_port.load()),
                      ctx.msg_loop);
        // The FEC receivers of every channel, the audio channel n included.
        if (hooks.release_fec_receivers) hooks.release_fec_receivers(ctx.dec_ch_num.load());
    }
    LOG_DEBUG << " quit ";
}

void jpg_thread()
{
    LOG_DEBUG << " start";
    CurrentThread::setName("jpgthread");
    std::shared_ptr<CMirrorCtrl> holder = spMirrorCtrlPtr;
    const ServiceHooks& hooks = service_hooks();
    if (holder && hooks.start_jpg_server)
        serve_on_loop(*holder, hooks.start_jpg_server, "127.0.0.1:" + std::to_string(10100), holder->jpg_loop);
    LOG_DEBUG << " quit ";
}

void miracast_thread()
{
    LOG_DEBUG << " start";
    CurrentThread::setName("miracastth");
    std::shared_ptr<CMirrorCtrl> holder = spMirrorCtrlPtr;
    const ServiceHooks& hooks = service_hooks();
    if (holder && hooks.miracast_run) {
        CMirrorCtrl& ctx = *holder;
        int channels = ctx.dec_ch_num.load();
        if (hooks.open_miracast_server) hooks.open_miracast_server(channels);
        while (!ctx.quit_flag) {
            // A sink that could not run is tried again every 2 s; one that
            // ended (or returned at once) after a short pause, never in a
            // tight loop.
            int result = hooks.miracast_run(channels, 3);
            sleep_unless_quit(ctx, result < 0 ? 2000ms : 500ms);
        }
    }
    LOG_DEBUG << " quit ";
}

void ui_thread()
{
    LOG_DEBUG << " start...";
    CurrentThread::setName("ui_thread");
    std::shared_ptr<CMirrorCtrl> holder = spMirrorCtrlPtr;
    const ServiceHooks& hooks = service_hooks();
    if (!holder || !hooks.open_ui) {
        LOG_DEBUG << " quit...";
        return;
    }
    CMirrorCtrl& ctx = *holder;
    if (!wait_for_display(ctx)) return;
    if (hooks.open_ui() < 0) {
        LOG_ERROR << ">>>> init failed<<<<";
        return;
    }
    while (!sleep_unless_quit(ctx, 30ms)) {
        std::shared_ptr<Display> display = ctx.display.load();
        bool changing = display && display->mResChanging;
        if (changing || !hooks.ui_inited || !hooks.ui_inited() || !hooks.ui_timer_handler) continue;
        MutexLockGuard guard(ctx.lvgl_lock);
        hooks.ui_timer_handler();
    }
    LOG_DEBUG << " quit...";
}
