#include "startup/startup.h"

#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "airplay/airplay.h"
#include "airplay/airplay_hooks.h"
#include "alsa/pcm_output.h"
#include "boxroot/box_root.h"
#include "capture/capture.h"
#include "config/ini.h"
#include "config/number_rules.h"
#include "jpgsrv/jpg_server.h"
#include "localinput/input_threads.h"
#include "localplay/local_player.h"
#include "log/CurrentThread.h"
#include "log/Logging.h"
#include "main.h"
#include "miracast/miracast_hooks.h"
#include "mpp/Codec.h"
#include "msgcli/msg_client.h"
#include "msgsrv/msg_server.h"
#include "msgsrv/multishow_receive.h"
#include "receive/udp_receive.h"
#include "rkdrm/display_hooks.h"
#include "rkdrm/display_thread.h"
#include "rkupdate/update_hooks.h"
#include "screen_mode.h"
#include "hotplug/hotplug_threads.h"
#include "services/access_point.h"
#include "services/exported.h"
#include "services/network_setup.h"
#include "services/service_hooks.h"
#include "services/service_threads.h"
#include "sharing/aac_encoder.h"
#include "sharing/hdmi_cam.h"
#include "sharing/writeback.h"
#include "startup/hook_report.h"
#include "startup/library_log_routes.h"
#include "startup/shutdown.h"
#include "startup/write_leftovers.h"
#include "thread_util.h"
#include "ui/ui_hooks.h"
#include "web/web_callbacks.h"

namespace {

// Factory reset and firmware upgrade: every source ends, on the message
// server's loop.
void stop_all_sources()
{
    std::shared_ptr<CMirrorCtrl> ctx = spMirrorCtrlPtr;
    std::shared_ptr<MsgServer> server = ctx ? ctx->msg_server.load() : nullptr;
    if (server) server->asyncNotifyStopAll();
}

// Writes a kernel tunable the way the board's shell does.
void echo_into(const char* file, int value, int times = 1)
{
    std::string command = "echo";
    for (int i = 0; i < times; ++i) command.append(" ").append(std::to_string(value));
    command.append(" > ").append(box_shell_path(file));
    ExecCommand(command.c_str());
}

// Shared by all threads: two per core of the board.
constexpr int kMallocArenas = 4;

void make_frame_buffers(int channels)
{
    for (int ch = 0; ch < channels && ch < kMaxChannels; ++ch)
        spFrameBuf[ch] = std::shared_ptr<uint8_t[]>(new (std::nothrow) uint8_t[kFrameBufSize]);
}

} // namespace

int check_box_root()
{
#ifdef BOX_BOARD_BUILD
    return 0;
#else
    if (!box_root().empty()) return 0;
    LOG_ERROR << "mirrorbox: BOX_ROOT is not set. This PC build reaches its files only under a root folder: "
                 "start it with scripts/run, or set BOX_ROOT to a root made by scripts/make-root.";
    return -1;
#endif
}

void prepare_process()
{
    // Every thread started later inherits the blocked signals.
    block_box_signals();
    // Many short-lived threads (a receiver, a decoder and its output per
    // source) each get a malloc arena of their own, up to eight per core,
    // and every arena keeps what was freed in it: after a few rounds of
    // sources joining and leaving the box held tens of MB more than after
    // the first. A few shared arenas give that memory back to the next
    // source instead.
    mallopt(M_ARENA_MAX, kMallocArenas);
    // The process ends with _exit: a line printed must not wait in a buffer.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    Logger::setTimeZone(TimeZone(28800, "CST"));
    Logger::setLogLevel(1);
    route_library_logs();
    // Asked later (the display's start picture) when the file is already written.
    note_pid_file_at_start(box_path(kPidFile).c_str());
}

int create_main_context()
{
    spMirrorCtrlPtr = std::shared_ptr<CMirrorCtrl>(new (std::nothrow) CMirrorCtrl);
    if (!spMirrorCtrlPtr) {
        LOG_DEBUG << "====== make_shared spMirrorCtrlPtr failed !!!";
        return -1;
    }
    return 0;
}

void read_startup_settings(CMirrorCtrl& ctx)
{
    const std::string ini = box_path(kMppIni);
    // Read as the web page reads them: what it shows is what runs.
    ctx.multishow_on = stored_flag(box_setting::kMultishowOn, ini.c_str()) ? 1 : 0;
    ctx.multishow_type = stored_number(box_setting::kMultishowType, ini.c_str());
    ctx.multishow_mode = stored_number(box_setting::kMultishowMode, ini.c_str());
    ctx.miracast_on = stored_flag(box_setting::kMiracastOn, ini.c_str()) ? 1 : 0;
    ctx.miracast_type = stored_number(box_setting::kMiracastType, ini.c_str());
    ctx.hdmi_cam = stored_number(box_setting::kCameraType, ini.c_str());
    ctx.audio_samplerate = stored_number(box_setting::kSampleRate, ini.c_str());
    ctx.screen_lock = stored_flag(box_setting::kScreenLock, ini.c_str()) ? 1 : 0;

    char version[512] = {};
    ini_gets("", "version", "unknown", version, sizeof(version), box_path(kSettingIni).c_str());
    // The record keeps the first characters of a longer version.
    const size_t kept = strnlen(version, sizeof(g_version) - 1);
    memcpy(g_version, version, kept);
    g_version[kept] = '\0';
    LOG_DEBUG << __DATE__ << " " << __TIME__ << " " << g_version;
}

void tune_socket_buffers(const CMirrorCtrl& ctx)
{
    bool sender = ctx.multishow_on.load() != 0 && ctx.multishow_mode.load() == 1;
    if (sender) {
        echo_into("/proc/sys/net/core/wmem_default", 16777216);
        echo_into("/proc/sys/net/core/wmem_max", 16777216);
        echo_into("/proc/sys/net/ipv4/udp_mem", 10485760, 3);
        echo_into("/proc/sys/net/ipv4/udp_wmem_min", 10485760);
        return;
    }
    int rmem = ctx.multishow_on.load() == 0 ? 4718592 : 2097152;
    int udp = ctx.multishow_on.load() == 0 ? 4718592 : 1048576;
    echo_into("/proc/sys/net/core/rmem_default", rmem);
    echo_into("/proc/sys/net/core/rmem_max", rmem);
    echo_into("/proc/sys/net/ipv4/udp_mem", udp, 3);
    echo_into("/proc/sys/net/ipv4/udp_rmem_min", udp);
}

void start_service_threads(CMirrorCtrl& ctx)
{
    ServiceHooks& hooks = service_hooks();
    hooks.open_pcm_output = open_pcm_output;
    hooks.pcm_write = play_pcm_block;
    hooks.pcm_skip = skip_pcm_block;
    hooks.start_heartbeat = start_heartbeat_client;
    hooks.heartbeat_write = heartbeat_client_write;
    hooks.stop_heartbeat = stop_heartbeat_client;
    hooks.local_video_muted = local_video_muted;
    // The AirPlay receiver and the message server reach each other.
    install_airplay_hooks();
    hooks.start_airplay = [&ctx] { return start_airplay(ctx); };
    // The display releases decoder pictures through the decoder's calls.
    codec_install_display_hooks();
    // The display's mode change pauses and resumes the external player.
    display_hooks().notify_player = [](int command, int argument) { notify_ruzirezo(command, argument); };
    // The on-screen display: made by the UI thread, driven by the display and the supervisor.
    install_ui_hooks();
    // The firmware updater: asked by the display and the web, run by the
    // update thread on the USB disks at start.
    install_update_hooks();
    // The HDMI-input capture: its source for the message server, its
    // buffers for the display, its stop before a reboot.
    install_capture_hooks();
    // The message-server thread hosts the sender message server; the
    // display, the receive path and the factory reset reach it from the start.
    service_hooks().start_msg_server = start_msg_server;
    install_msg_server_hooks();
    service_hooks().stop_all_sources = stop_all_sources;
    // The HDMI-sharing server thread hosts the HDMI video-sharing server.
    service_hooks().start_jpg_server = start_jpg_server;
    start_detached_thread(display_thread);
    start_detached_thread(ui_thread);
    start_detached_thread(update_thread);
    start_detached_thread(led_thread);
    start_detached_thread(pairing_thread);
    start_detached_thread(async_thread);
    start_detached_thread(misc_thread);
    start_detached_thread(hdmi_thread);
}

void bring_up_network() { parse_conf(); }

void install_multishow_receive_hooks()
{
    // The other box's screen and sound reach the message server's source
    // through these; wb_thread hands them to the multicast library on a
    // multishow receiver.
    MultishowReceiveCallbacks& callbacks = multishow_receive_callbacks();
    callbacks.on_video_data = OnMultiShowVideoData;
    callbacks.on_audio_data = OnMultiShowAudioData;
    callbacks.on_start_media = OnMultiShowStartMedia;
    callbacks.on_stop_media = OnMultiShowStopMedia;
    callbacks.on_host_info_change = OnMultiShowHostInfoChange;
}

void start_session_threads(CMirrorCtrl& ctx)
{
    start_detached_thread(audio_thread);
    install_multishow_receive_hooks();
    // Screen sharing; it idles (or ends) unless the box is a multishow sender.
    start_detached_thread(wb_thread);
    if (ctx.multishow_on && ctx.multishow_type == 2 && ctx.multishow_mode == 1) start_detached_thread(aacenc_thread);
    if (start_webserver() != 0)
        LOG_ERROR << "start_webserver failed";
    else
        LOG_DEBUG << "start_webserver ok";
    if (!is_multishow_non_sender(ctx)) {
        usleep(50 * 1000);
        start_detached_thread(vcap_thread);
        start_detached_thread(acap_thread);
    }
    if (!is_multishow_non_sender(ctx)) start_detached_thread(udisk_thread);
    if (!is_multishow_non_sender(ctx)) start_detached_thread(local_play_thread);
    // Local keyboards, mice and touch screens, whatever the box's role.
    start_detached_thread(ts_listen_thread);
    start_detached_thread(ts_capture_thread);
    start_detached_thread(msg_thread);
    if (ctx.hdmi_cam == 1) start_detached_thread(hdmi_cam_thread);
    if (ctx.miracast_on && !is_multishow_receiver(ctx)) start_detached_thread(miracast_thread);
}

void start_heartbeat() { start_detached_thread(msg_cli_thread); }

void set_up_channels(CMirrorCtrl& ctx)
{
    // The channel count is settled before anything is sized by it.
    update_screen_mode();
    ctx.miracast_sink_num = miracast_sink_count(ctx);
    make_frame_buffers(ctx.dec_ch_num.load());
    // The receive side: FEC receivers for every channel and the audio
    // channel, then the datagram server the message server binds senders to.
    open_fec_receivers(ctx.dec_ch_num.load(), fec_log_callback);
    service_hooks().release_fec_receivers = release_fec_receivers;
    if (create_udp_receive_server(ctx) != 0) LOG_ERROR << " recvth start failed";
}

void write_pid_file()
{
    if (PidfileCreate(box_path(kPidFile).c_str()) < 0) LOG_ERROR << " $$$$$$$ pid file create failed %%%%%%%%";
}

void finish_startup(CMirrorCtrl& ctx)
{
    CurrentThread::setName("mainthread");
    for (int i = 0; i < 5; ++i) sleep(1);
    ctx.startup_done = 1;
}

void start_airplay_and_publisher(const CMirrorCtrl& ctx)
{
    if (is_multishow_receiver(ctx)) return;
    const ServiceHooks& hooks = service_hooks();
    if (!hooks.start_airplay) return; // no AirPlay receiver in this build
    if (hooks.start_airplay() < 0) return;
    start_publisher();
}

int start_airplay(CMirrorCtrl& ctx)
{
    std::shared_ptr<CAirplay> airplay(new (std::nothrow) CAirplay);
    if (!airplay) {
        LOG_ERROR << ">>>> make_shared CAirplay faied<<<<";
        return -1;
    }
    ctx.airplay.store(airplay);
    int ret = airplay->init();
    if (ret < 0) LOG_ERROR << ">>>> Airplay init faied<<<<";
    return ret;
}

void wait_for_shutdown(CMirrorCtrl& ctx)
{
    // Meanwhile, once a second, the log lines held back at call sites that
    // have gone quiet are told, should no other line have told them.
    while (!sleep_unless_quit(ctx, std::chrono::seconds(1))) LogSite::tell_held();
    sem_wait(&ctx.exit_sem);
    LOG_DEBUG << " exit..";
    // The shutdown thread ends the process with _exit(0) a second after the
    // post or once the web server has stopped, whichever is later; returning
    // here would run the context's destructor under threads that still use it.
    for (;;) pause();
}

int box_main()
{
    if (check_box_root() != 0) return 1;
    prepare_process();
    // Before any thread reads or writes a setting, with the logger set.
    remove_write_leftovers();
    if (create_main_context() != 0) return -1;
    // The Miracast sink's entries, which shutdown reads: before any signal
    // can start it.
    install_miracast_hooks();
    // Only now: a signal that came earlier waited, blocked, and shutdown
    // finds the context published.
    start_signal_thread();
    CMirrorCtrl& ctx = *spMirrorCtrlPtr;

    read_startup_settings(ctx);
    tune_socket_buffers(ctx);
    start_service_threads(ctx);
    bring_up_network();
    set_up_channels(ctx);
    start_session_threads(ctx);
    write_pid_file();
    start_heartbeat();
    finish_startup(ctx);
    start_airplay_and_publisher(ctx);
    log_empty_hook_entries();
    wait_for_shutdown(ctx);
}
