#include "startup/shutdown.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <future>
#include <memory>

#include "airplay/airplay.h"
#include "evpp/event_loop.h"
#include "evpp/udp/udp_server.h"
#include "hotplug/uevent_source.h"
#include "log/CurrentThread.h"
#include "log/Logging.h"
#include "main.h"
#include "services/service_hooks.h"
#include "services/service_threads.h"
#include "thread_util.h"
#include "web/web_callbacks.h"

namespace {

using namespace std::chrono_literals;

// How long the end of the process waits for the HTTP server to stop: it
// sees the stop at its next poll, up to two seconds away, lets go of the
// requests it is answering and joins its many threads (seconds more in a
// sanitized build on a busy machine). One that never stops does not keep
// the box from ending.
constexpr auto kWebStopBound = 10s;

sigset_t box_signals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGABRT);
    sigaddset(&set, SIGALRM);
    sigaddset(&set, SIGCHLD);
    return set;
}

// Stops the HTTP server on a thread of its own: the future is ready once it
// has stopped (at once when no thread could be started).
std::future<void> stop_webserver_beside()
{
    auto stopped = std::make_shared<std::promise<void>>();
    std::future<void> done = stopped->get_future();
    start_detached_thread([stopped] {
        stop_webserver();
        stopped->set_value();
    });
    return done;
}

// Wakes a thread that waits on an eventfd; a channel never opened (0 to 2) is left alone.
void wake_eventfd(int fd)
{
    if (fd <= 2) return;
    uint64_t one = 1;
    (void)!write(fd, &one, sizeof(one));
}

// The shutdown sequence proper. It runs on its own thread so that the signal
// thread keeps taking signals meanwhile (a SIGALRM still reboots).
void shutdown_thread()
{
    CurrentThread::setName("appstop");
    std::shared_ptr<CMirrorCtrl> ctx = spMirrorCtrlPtr;
    std::future<void> web_stopped;
    const auto web_stop_began = std::chrono::steady_clock::now();
    if (ctx) {
        ctx->quit_flag.store(1);
        wake_sleepers();
        if (service_hooks().miracast_quit) service_hooks().miracast_quit();
        // The HTTP server sees a stop only at its next poll, up to two seconds
        // away: it stops beside the rest of the shutdown, not in its way.
        web_stopped = stop_webserver_beside();
        if (auto airplay = ctx->airplay.load()) airplay->deinit();

        wake_eventfd(ctx->pairing_efd.load());
        wake_eventfd(ctx->update_efd.load());
        wake_eventfd(ctx->udisk_efd.load());
        wake_eventfd(ctx->hdmi_efd.load());
        wake_eventfd(ctx->ts_listen_efd.load());
        stop_root_uevent_relay();
        async_send_msg(ctx->async_efd.load(), AsyncIPCMsg{IPC_MSG_QUIT, 0});
        async_send_msg(ctx->ts_capture_efd.load(), AsyncIPCMsg{IPC_MSG_QUIT, 0});

        sem_post(&ctx->display_sem);
        sem_post(&ctx->pcm_sem);
        sem_post(&ctx->play_end_sem);

        if (auto udp_server = ctx->udp_server.load()) udp_server->Quit();
        if (auto udp_server = ctx->miracast_udp_server.load()) udp_server->Quit();

        // Channels 0 to n: n video channels and the audio channel, never more than exist.
        int channels = std::min(ctx->dec_ch_num.load() + 1, kMaxChannels);
        for (int ch = 0; ch < channels; ++ch) sem_post(&ctx->ch_sem[ch]);

        stop_published_loop(ctx->msg_loop);
        stop_published_loop(ctx->jpg_loop);
        // The wake-up descriptors and the command channel stay open: their
        // threads may still be reading them when they wake (a descriptor
        // closed under a reader can be reused by the next open), and the
        // process ends in a second or two.
    }
    ExecCommand("killall vq_publisher");
    if (ctx) sem_post(&ctx->exit_sem);
    sleep(1);
    // The server's threads are joined once it has stopped: ending before
    // would cut them off in the middle of their own end.
    if (web_stopped.valid()) web_stopped.wait_until(web_stop_began + kWebStopBound);
    LogSite::tell_held(true);
    fflush(stdout);
    _exit(0);
}

void signal_thread()
{
    CurrentThread::setName("signalthread");
    sigset_t set = box_signals();
    for (;;) {
        int signo = 0;
        if (sigwait(&set, &signo) != 0) continue;
        if (signo == SIGCHLD) {
            reap_spawned_children();
        } else if (signo == SIGALRM && alarm_marks_timeout()) {
            alarm_handler(signo);
        } else {
            appstop(signo);
        }
    }
}

} // namespace

void block_box_signals()
{
    signal(SIGPIPE, SIG_IGN);
    sigset_t set = box_signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int start_signal_thread() { return start_detached_thread(signal_thread); }

void appstop(int signo)
{
    static std::atomic<bool> stopping{false};
    if (signo == SIGINT) LOG_DEBUG << "recv SIGINT signal";
    if (signo == SIGALRM) ExecCommand("busybox reboot");
    if (stopping.exchange(true)) return;
    if (start_detached_thread(shutdown_thread) != 0) shutdown_thread();
}
