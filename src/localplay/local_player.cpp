#include "localplay/local_player.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include "boxroot/box_root.h"
#include "config/config_file.h"
#include "config/ini.h"
#include "led/led.h"
#include "localplay/player_link.h"
#include "log/CurrentThread.h"
#include "log/Logging.h"
#include "log_budget.h"
#include "main.h"
#include "msgsrv/conn_info.h"
#include "msgsrv/multishow_calls.h"
#include "receive/frame_queue.h"
#include "rkdrm/display.h"
#include "rkdrm/display_hooks.h"
#include "rkdrm/display_thread.h"
#include "rkdrm/drm_frame.h"
#include "rkdrm/picture_decode.h"
#include "thread_util.h"

namespace {

using namespace std::chrono_literals;

constexpr int kDisks = 8;
// Nothing on a disk makes the player go round faster than this: a picture
// stays at least this long whatever its time says, a video whose player
// ended sooner (missing, or failing at once) is followed by a wait for the
// rest, a round of the playlist that showed nothing waits this long before
// the next, and so does the scan after a run.
constexpr auto kLeastShow = 1s;
constexpr const char* kVideoForms[] = {".mp4", ".MP4", ".mkv", ".MKV", ".ts",   ".TS",   ".avi",  ".AVI",  ".flv",
                                       ".FLV", ".wmv", ".WMV", ".webm", ".WEBM", ".m2ts", ".M2TS", ".mov", ".MOV"};

std::atomic<int32_t> g_video_mute{0};
SharedService<CConnInfo> g_local_source;

// Disks whose folder could not be opened at the last scan: logged once.
std::array<bool, kDisks> g_unopenable = {};

std::string disk_folder(int disk) { return box_path("/media/usb" + std::to_string(disk)); }

bool contains_any(const std::string& name, std::initializer_list<const char*> forms)
{
    for (const char* form : forms)
        if (name.find(form) != std::string::npos) return true;
    return false;
}

// Something else has the screen, or the display cannot show the player now.
bool screen_taken(const CMirrorCtrl& ctx)
{
    if (ctx.media_num != 0 || hdmi_in_showable() || ctx.factory_resetting != 0) return true;
    if (firmware_update_running()) return true;
    std::shared_ptr<Display> display = ctx.display.load();
    if (!display || display->mResChanging) return true;
    int mode = display->get_display_mode();
    return mode == 2 || mode == 3;
}

// The wait before the player looks at a taken screen again, on every path
// that finds it taken: a cast may last hours, and a look every few
// milliseconds would keep the player waking a hundred times a second all
// that while; the picture back within a second of the screen coming free is
// soon enough. True when the box quits.
bool wait_for_screen(const CMirrorCtrl& ctx) { return sleep_unless_quit(ctx, kLeastShow); }

bool file_exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// A PNG or BMP picture is shown only when its signature says what its name
// does: the decoder behind them takes a file for whatever its bytes look
// like. A file that does not is left off the screen, which keeps what it had.
void show_picture(const CMirrorCtrl& ctx, MediaKind kind, const std::string& path, LogBudget& log)
{
    std::shared_ptr<Display> display = ctx.display.load();
    if (!display) return;
    if (kind == MediaKind::Png || kind == MediaKind::Bmp) {
        const SpotFormat format = kind == MediaKind::Png ? SpotFormat::Png : SpotFormat::Bmp;
        if (!spot_file_is(path.c_str(), format)) {
            LOG_WITHIN(log, ERROR) << log_text(path) << " is not a " << spot_format_name(format) << " picture";
            return;
        }
    }
    if (kind == MediaKind::Jpeg) display->show_jpg_file(path.c_str());
    if (kind == MediaKind::Png) display->show_png_file_spot(path.c_str());
    if (kind == MediaKind::Bmp) display->show_bmp_file(path.c_str());
}

void set_leds(const CMirrorCtrl& ctx, LED_STATE red, LED_STATE blue)
{
    if (std::shared_ptr<Led> led = ctx.led.load()) {
        led->led_set_state(LED_RED, red);
        led->led_set_state(LED_BLUE, blue);
    }
}

// Waits once a second until the box is set up for playback: the display,
// the start-up check of the USB disks for an update, and (except on a
// multishow receiver) the HDMI-input capture where the box has one.
bool wait_until_ready(CMirrorCtrl& ctx)
{
    for (;;) {
        bool capture_ready = is_multishow_receiver(ctx) || !display_hooks().hdmi_in_signal || ctx.capture.load();
        if (ctx.display.load() && capture_ready && ctx.usb_update_checked) return true;
        if (sleep_unless_quit(ctx, 1s)) return false;
    }
}

// Plays a video until the player ends or playback is switched off; the
// player's pid, or -1.
pid_t play_video(CMirrorCtrl& ctx, const std::string& path)
{
    if (std::shared_ptr<Display> display = ctx.display.load())
        display->drm_show_picture(EDISPLAY_PIC_OFF, EDISPLAY_HOME_KEEP);
    pid_t pid = start_external_player(ctx, path.c_str(), 0);
    if (pid > 0) follow_external_player(ctx, [&ctx] { return ctx.local_playing != 0; });
    return pid;
}

// Shows a picture for its time (at least a second), counted only while
// nothing else has the screen. False when the file has gone (the disk was
// pulled).
bool show_slide(CMirrorCtrl& ctx, MediaKind kind, const std::string& path, int seconds, LogBudget& log)
{
    show_picture(ctx, kind, path, log);
    seconds = std::max(seconds, 1);
    bool redraw = false;
    while (seconds >= 1 && ctx.local_playing && !ctx.quit_flag) {
        if (!file_exists(path)) {
            LOG_DEBUG << " udisk pic display mode quit!! ";
            return false;
        }
        if (screen_taken(ctx)) {
            redraw = true;
            if (wait_for_screen(ctx)) return true;
            continue;
        }
        if (redraw) show_picture(ctx, kind, path, log);
        redraw = false;
        if (sleep_unless_quit(ctx, 1s)) return true;
        --seconds;
    }
    return true;
}

void run_playlist(CMirrorCtrl& ctx, const std::set<std::string>& playlist, int show_seconds)
{
    ctx.local_playing = 1;
    if (std::shared_ptr<Led> led = ctx.led.load()) led->led_set_state(LED_BLUE, LED_OFF);
    if (ctx.multishow_on && ctx.multishow_mode == 1) {
        LOG_DEBUG << "====>multishow start media ";
        multishow_start_media(ctx);
    }

    // A player left from before (a restart of the box) goes first; from then
    // on only the run's own player is stopped: another part of the box may
    // start one of its own once this run is switched off.
    stop_any_external_player();
    pid_t player = -1;
    bool disk_gone = false;
    // The lines about the disk's files (their names are outside text): a
    // slide show of short times or of files that are refused would
    // otherwise write them as fast as it goes round.
    LogBudget log("usb disk");
    while (ctx.local_playing && !ctx.quit_flag && !disk_gone) {
        bool showed = false;
        for (const std::string& path : playlist) {
            if (!ctx.local_playing || ctx.quit_flag) break;
            stop_external_player(player);
            if (!file_exists(path)) {
                disk_gone = true;
                break;
            }
            if (screen_taken(ctx)) {
                wait_for_screen(ctx);
                continue;
            }
            log.settle();
            LOG_WITHIN(log, DEBUG) << log_text(path);
            MediaKind kind = media_kind(path.substr(path.rfind('/') + 1));
            showed = true;
            if (kind == MediaKind::Video) {
                const auto began = std::chrono::steady_clock::now();
                player = play_video(ctx, path);
                const auto ran = std::chrono::steady_clock::now() - began;
                if (ran < kLeastShow)
                    sleep_unless_quit(ctx, std::chrono::ceil<std::chrono::milliseconds>(kLeastShow - ran));
            } else if (!show_slide(ctx, kind, path, show_seconds, log)) {
                disk_gone = true;
                break;
            }
        }
        if (!showed && !disk_gone) sleep_unless_quit(ctx, kLeastShow);
    }
    // The run's last player goes with it.
    stop_external_player(player);
    log.end();

    LOG_DEBUG << " udisk pic display mode quit!! ";
    if (ctx.multishow_on && ctx.multishow_mode == 1) {
        LOG_DEBUG << "====>multishow stop media ";
        multishow_stop_media(ctx);
    }
    ctx.local_playing = 0;
    if (std::shared_ptr<Display> display = ctx.display.load())
        display->drm_show_picture(EDISPLAY_PIC_ON, EDISPLAY_HOME_UPDATE);
    if (ctx.conn_num == 0)
        set_leds(ctx, LED_OFF, LED_BLINK);
    else if (ctx.media_num == 0)
        set_leds(ctx, LED_OFF, LED_ON);
}

} // namespace

LocalPlayOptions read_play_options(int disk)
{
    const std::string file = disk_folder(disk) + "/zidaduvo.ini";
    LocalPlayOptions options;
    // A number an int cannot hold reads as the default, not as what is left
    // of it in 32 bits.
    options.play_mode = ini_getint("zidaduvo", "play_mode", 0, file.c_str());
    options.image_show_delay = ini_getint("zidaduvo", "image_show_delay", 15, file.c_str());
    options.video_mute = ini_getint("zidaduvo", "video_mute", 0, file.c_str());
    return options;
}

MediaKind media_kind(const std::string& name)
{
    for (const char* form : kVideoForms)
        if (name.find(form) != std::string::npos) return MediaKind::Video;
    if (contains_any(name, {".jpg", ".JPG", ".jpeg", ".JPEG"})) return MediaKind::Jpeg;
    if (contains_any(name, {".png", ".PNG"})) return MediaKind::Png;
    if (contains_any(name, {".bmp", ".BMP"})) return MediaKind::Bmp;
    return MediaKind::None;
}

std::set<std::string> build_playlist(int disk, const LocalPlayOptions& options)
{
    std::set<std::string> playlist;
    const bool videos = options.play_mode == 0 || options.play_mode == 2;
    const bool pictures = options.play_mode == 2 || options.play_mode == 3;
    if (!videos && !pictures) return playlist;
    const std::string folder = disk_folder(disk);
    DIR* dir = opendir(folder.c_str());
    if (!dir) {
        // Logged once while the disk stays away, not at every scan.
        if (disk >= 0 && disk < kDisks && !g_unopenable[disk]) LOG_ERROR << " open " << folder << " failed";
        if (disk >= 0 && disk < kDisks) g_unopenable[disk] = true;
        return playlist;
    }
    if (disk >= 0 && disk < kDisks) g_unopenable[disk] = false;
    while (struct dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name == "." || name == ".." || entry->d_type == DT_DIR) continue;
        MediaKind kind = media_kind(name);
        if (!((kind == MediaKind::Video && videos) || (kind != MediaKind::Video && kind != MediaKind::None && pictures)))
            continue;
        // A link to nothing would end each run at once, as a pulled disk does.
        std::string path = folder + "/" + name;
        if (file_exists(path)) playlist.insert(std::move(path));
    }
    closedir(dir);
    return playlist;
}

bool local_video_muted() { return g_video_mute.load() != 0; }

std::shared_ptr<CConnInfo> local_play_source() { return g_local_source.load(); }

void local_play_thread()
{
    LOG_DEBUG << " starting...";
    CurrentThread::setName("local-play");
    std::shared_ptr<CMirrorCtrl> holder = spMirrorCtrlPtr;
    if (!holder) return;
    CMirrorCtrl& ctx = *holder;

    if (open_player_sockets(ctx) != 0) return;
    std::shared_ptr<CConnInfo> source(new (std::nothrow) CConnInfo);
    if (!source) {
        LOG_DEBUG << " no mem for local_play_conn...";
        return;
    }
    source->video_on = 1;
    g_local_source.store(source);

    if (!wait_until_ready(ctx)) return;
    while (!ctx.quit_flag) {
        if (screen_taken(ctx)) {
            wait_for_screen(ctx);
            continue;
        }
        std::set<std::string> playlist;
        LocalPlayOptions options;
        for (int disk = 0; disk < kDisks && playlist.empty(); ++disk) {
            options = read_play_options(disk);
            playlist = build_playlist(disk, options);
        }
        if (playlist.empty()) {
            sleep_unless_quit(ctx, 1s);
            continue;
        }
        g_video_mute = options.video_mute;
        run_playlist(ctx, playlist, options.image_show_delay);
        // A run may end at once (its first file is a link to nothing): the
        // disk is not looked at again before a second has gone by.
        sleep_unless_quit(ctx, kLeastShow);
    }
    LOG_DEBUG << " quit...";
}

void pcm_append_released(CMirrorCtrl& ctx, const uint8_t* data, int len, void (*release)(void*), void* arg)
{
    if (!data || len <= 0) return;
    {
        MutexLockGuard guard(ctx.pcm_lock);
        std::vector<uint8_t>& pcm = *ctx.pcm_buf;
        if (pcm.size() > kPcmKeep) {
            // The oldest len bytes give way, never more than there are.
            size_t drop = std::min(static_cast<size_t>(len), pcm.size());
            pcm.erase(pcm.begin(), pcm.begin() + static_cast<std::ptrdiff_t>(drop));
        }
        pcm.insert(pcm.end(), data, data + len);
        if (pcm.size() > kPcmCap) {
            // Never past the cap: the oldest bytes of the whole excess go.
            pcm.erase(pcm.begin(), pcm.begin() + static_cast<std::ptrdiff_t>(pcm.size() - kPcmCap));
        }
        if (release) ctx.pcm_release_list.emplace_back(release, arg);
    }
    sem_post(&ctx.pcm_sem);
}

int queue_decoded_frame(const CMirrorCtrl& ctx, const std::shared_ptr<CConnInfo>& source, void* buffer, int width,
                        int height, int rotation, int window)
{
    if (!source || width <= 0 || height <= 0) return -1;
    auto* frame = new (std::nothrow) CDrmFrame;
    if (!frame) return -1;
    frame->width = static_cast<uint32_t>(width);
    frame->height = static_cast<uint32_t>(height);
    frame->hor_stride = (frame->width + 15) & ~15u;
    frame->ver_stride = (frame->height + 15) & ~15u;
    frame->rotation = rotation;
    std::shared_ptr<Display> display = ctx.display.load();
    frame->crtc_ratio = display ? display->get_crtc_ratio() : 0;
    frame->frame_ratio = static_cast<float>(width / height);
    frame->dma_fd = static_cast<int32_t>(reinterpret_cast<intptr_t>(buffer));
    frame->channel = window;
    frame->kind = static_cast<int32_t>(source->kind.load());
    return display_frame_push(frame, source);
}

int LocalWriteVideoData(void*, void*, const char* data, int len, long, int, int)
{
    std::shared_ptr<CMirrorCtrl> ctx = spMirrorCtrlPtr;
    if (!ctx || !data || len <= 0) return -1;
    return push_frame_packet(*ctx, 0, reinterpret_cast<const uint8_t*>(data), len) == 0 ? len : -1;
}

int LocalWriteVideoFrame(void*, void*, void* buffer, int, int width, int height)
{
    std::shared_ptr<CMirrorCtrl> ctx = spMirrorCtrlPtr;
    std::shared_ptr<CConnInfo> source = g_local_source.load();
    if (!ctx || !source) return -1;
    return queue_decoded_frame(*ctx, source, buffer, width, height, 0, 0);
}

int LocalWriteAudioData(void*, void*, const unsigned char* data, int len, long, void (*release)(void*), void* arg)
{
    std::shared_ptr<CMirrorCtrl> ctx = spMirrorCtrlPtr;
    if (!ctx) return -1;
    pcm_append_released(*ctx, data, len, release, arg);
    return 0;
}

int LocalWriteAudioData1(const unsigned char* data, int len)
{
    return LocalWriteAudioData(nullptr, nullptr, data, len, 0, nullptr, nullptr);
}

void LocalPlayerResetRes(void*, void*) {}

void LocalPlayerPlayStartTime(void*, void*, long, long) {}
