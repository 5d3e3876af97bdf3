// The player callbacks of the AirPlay receiver: each sender becomes a source
// of the message server; mirrored frames go to its channel's queue and its
// PCM to the audio buffer; a URL is played by the external player.
#include "airplay/airplay_player.h"

extern "C" {
#include <libavutil/log.h>
}

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <new>
#include <string>
#include <thread>

#include "airplay/airplay.h"
#include "config/config_file.h"
#include "localplay/local_player.h"
#include "localplay/player_link.h"
#include "log/Logging.h"
#include "main.h"
#include "msgsrv/conn_info.h"
#include "receive/frame_queue.h"
#include "thread_util.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Polls of 1 ms while a full screen makes room.
constexpr int kRoomPolls = 10001;
// The message server decides on a new player, or lets a dropped one go,
// within this time; past it the sender is refused or the record kept.
constexpr auto kDecisionWait = 10s;
// A URL within this time of the last one, opened or ignored, is ignored.
constexpr int64_t kUrlDebounceUs = 800000;
// A URL playback's player has this long to end on the stop it was sent
// before the box ends it.
constexpr auto kStoppedPlayerGrace = 2000ms;

// Microseconds of the monotonic clock at the last URL, opened or ignored
// (0: none since the player was made).
std::atomic<int64_t> tprev{0};
// Each URL playback has its own relay thread; an older one ends.
std::atomic<uint64_t> g_url_generation{0};
// Relay threads not yet ended: they read the player's sockets until then.
std::atomic<int> g_url_relays{0};

int64_t now_us()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count();
}

// Texts from the library, bounded by their fields.
std::string sender_ip(const _SkyloomSenderInfo_s* info) { return std::string(info->ip, strnlen(info->ip, sizeof(info->ip))); }
std::string sender_name(const _SkyloomSenderInfo_s* info)
{
    return std::string(info->name, strnlen(info->name, sizeof(info->name)));
}

struct Glue {
    std::shared_ptr<CMirrorCtrl> ctx;
    std::shared_ptr<CAirplay> airplay;
    explicit operator bool() const { return ctx && airplay; }
};

Glue glue()
{
    Glue g;
    g.ctx = spMirrorCtrlPtr;
    if (g.ctx) g.airplay = g.ctx->airplay.load();
    return g;
}

_Player_s* as_player(void* player) { return static_cast<_Player_s*>(player); }

// Polls every 1 ms, at most `polls` times, until `done` (given up at shutdown).
bool poll_until(const std::function<bool()>& done, int polls)
{
    std::shared_ptr<CMirrorCtrl> ctx = spMirrorCtrlPtr;
    for (int i = 0; i < polls && !(ctx && ctx->quit_flag); ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(1ms);
    }
    return done();
}

bool poll_for(const std::function<bool()>& done, std::chrono::milliseconds limit)
{
    return poll_until(done, static_cast<int>(limit.count()));
}

// A sender that comes back from the same address replaces its old session:
// the old source is dropped and the old sender kicked out of the library,
// whose own PlayerDestroy then frees the old player (never freed here: the
// library still holds it).
void PlayerAlreadyCreateChk(const Glue& g, const std::string& ip)
{
    _Player_s* player = g.airplay->live_player(ip);
    if (!player) return;
    LOG_DEBUG << " player " << ip << " already create...";
    if (std::shared_ptr<CConnInfo> source = g.airplay->find_player(player)) {
        g.airplay->mark_dropping(player);
        const AirplaySourceCalls& calls = airplay_source_calls();
        if (calls.drop) calls.drop(player, source, false);
    }
    if (int code = g.airplay->kickout(ip)) LOG_ERROR << " SkyloomReceiverKickout failed " << code;
    // The counts of the admission below must not hold the old source.
    if (!poll_for([&] { return !g.airplay->find_player(player); }, 2000ms))
        LOG_ERROR << " player " << ip << " still a source";
}

// Whether the box takes one more AirPlay sender, making room on a full
// screen that is not locked.
bool admitted(const Glue& g)
{
    CMirrorCtrl& ctx = *g.ctx;
    const AirplaySourceCalls& calls = airplay_source_calls();
    if (ctx.conn_num >= ctx.max_num_sta) {
        LOG_DEBUG << "conn overflow!!! conn_num:" << ctx.max_num_sta.load();
        return false;
    }
    const int n = ctx.dec_ch_num.load();
    if (n > 1 && ctx.media_num >= n) {
        if (ctx.screen_lock) {
            LOG_DEBUG << "media overflow!!! media_limited:" << n;
            return false;
        }
        if (!calls.notify_quit || !calls.notify_quit(false, true, true) ||
            !poll_until([&] { return ctx.media_num < n; }, kRoomPolls)) {
            LOG_DEBUG << "==>maybe someting wrong!!!media num " << ctx.media_num.load();
            return false;
        }
        return true;
    }
    if (n <= 1 && ctx.media_num >= 1 && calls.notify_quit) {
        LOG_DEBUG << "media num " << ctx.media_num.load();
        if (ctx.screen_lock) return false;
        if (!calls.notify_quit(false, true, false) || !poll_until([&] { return ctx.media_num == 0; }, kRoomPolls)) {
            LOG_DEBUG << "==>maybe someting wrong!!!media num " << ctx.media_num.load();
            return false;
        }
    }
    return true;
}

// Ends the player's URL playback: the external player is told to stop.
void ClosePlayer(const Glue& g, _Player_s* player)
{
    if (!g.airplay->remove_video_player(player)) {
        LOG_DEBUG << " can't find player ";
        return;
    }
    LOG_DEBUG << " close player ";
    notify_player(*g.ctx, PLAYER_STOP, 0);
    g.ctx->url_playing = 0;
    g.airplay->url_active = 0;
}

// The external player's sound and health during a URL playback, until it
// ends, goes silent, or another URL playback or none replaces it.
void ffplayer_audio_thread(std::shared_ptr<CMirrorCtrl> ctx, uint64_t generation, pid_t player)
{
    LOG_DEBUG << " start ";
    PlayerEnd end = follow_external_player(
        *ctx, [&] { return ctx->url_playing != 0 && g_url_generation.load() == generation; });
    if (end == PlayerEnd::TickTimeout) sleep_unless_quit(*ctx, 1s);
    // Stopped, not replaced (a new URL playback stops the old player
    // itself): the stop reached the player only if it was already taking
    // records on its socket, and a player started a moment before may not
    // have been. One still running after a while is ended.
    if (end == PlayerEnd::Stopped && !ctx->quit_flag && ctx->url_playing == 0 &&
        g_url_generation.load() == generation &&
        !poll_for([&] { return !spawned_child_running(player); }, kStoppedPlayerGrace))
        stop_external_player(player);
    LOG_DEBUG << " quit ";
    --g_url_relays;
}

void StartVideoModeFFplayer(const Glue& g, const char* url, int position)
{
    CMirrorCtrl& ctx = *g.ctx;
    if (ctx.local_playing) {
        // USB-disk playback gives way (its run ends once it sees the flag).
        ctx.local_playing = 0;
    }
    stop_any_external_player();
    ctx.url_playing = 1;
    uint64_t generation = ++g_url_generation;
    // What the player sends before its relay runs waits on the box's socket.
    pid_t player = start_external_player(ctx, url, position);
    ++g_url_relays;
    std::thread(ffplayer_audio_thread, g.ctx, generation, player).detach();
}

bool has_control_character(const char* text)
{
    for (const char* c = text; *c; ++c)
        if (static_cast<unsigned char>(*c) < 0x20 || *c == 0x7F) return true;
    return false;
}

} // namespace

void* PlayerCreate(void*, const _SkyloomSenderInfo_s* info)
{
    if (!info) return nullptr;
    const std::string ip = sender_ip(info);
    LOG_DEBUG << "PlayerCreate,ip " << log_text(ip) << ",name " << log_text(sender_name(info));
    Glue g = glue();
    if (!g) return nullptr;

    PlayerAlreadyCreateChk(g, ip);
    if (!admitted(g)) return nullptr;

    auto* player = new (std::nothrow) _Player_s{};
    std::shared_ptr<CConnInfo> source(new (std::nothrow) CConnInfo);
    if (!player || !source) {
        delete player;
        return nullptr;
    }
    player->info = info;
    // The first 30 bytes of the sender's name fill the field; a shorter name
    // ends with zeros. Readers bound it by the field's size.
    const std::string name = sender_name(info);
    memset(source->info.name, 0, sizeof(source->info.name));
    memcpy(source->info.name, name.data(), std::min(name.size(), sizeof(source->info.name)));
    const AirplaySourceCalls& calls = airplay_source_calls();
    source->video_on = 0;
    source->start_result = 0;
    if (!calls.start || !calls.start(player, source)) {
        // No message server: nobody would ever decide on the sender.
        delete player;
        return nullptr;
    }
    const bool decided = poll_for([&] { return source->video_on != 0 || source->start_result == -1; },
                                  std::chrono::duration_cast<std::chrono::milliseconds>(kDecisionWait));
    if (decided && source->video_on == 0) {
        delete player;
        return nullptr;
    }
    if (!decided) {
        // The start may still be carried out: it is undone after it, and the
        // record kept for the message server until the wrapper goes.
        LOG_ERROR << " player " << ip << " not started in time, refused";
        if (calls.drop) calls.drop(player, source, false);
        g.airplay->retire(player, std::move(source));
        return nullptr;
    }
    g.airplay->add_live(player);
    tprev = 0;
    return player;
}

void PlayerDestroy(void*, void* handle)
{
    _Player_s* player = as_player(handle);
    if (!player) return;
    LOG_DEBUG << "====> " << player_address(player);
    Glue g = glue();
    const AirplaySourceCalls& calls = airplay_source_calls();
    if (!g || !calls.drop) {
        if (g) g.airplay->remove_live(player);
        delete player;
        return;
    }
    g.airplay->remove_live(player);
    std::shared_ptr<CConnInfo> source = g.airplay->find_player(player);
    const bool dropping = g.airplay->take_dropping(player);
    if (source) {
        if (!dropping) calls.drop(player, source, false);
    } else {
        LOG_DEBUG << player_address(player) << " may be already kicked...";
    }
    ClosePlayer(g, player);
    // Freed only once the message server has let it go: its loop still
    // reads the player (and the sender's address) until then.
    if (poll_for([&] { return !g.airplay->find_player(player); }, 3000ms))
        delete player;
    else
        g.airplay->retire(player, std::move(source));
}

int PlayerModeSet(void*, void* handle, _SkyloomPlayerMode_e mode, unsigned int)
{
    _Player_s* player = as_player(handle);
    if (!player || player->mode == static_cast<uint32_t>(mode)) return 0;
    LOG_DEBUG << player_address(player) << " new mode:" << getModeSetString(mode)
              << " old mode:" << getModeSetString(player->mode);
    if ((mode == SKYLOOM_PLAYER_MODE_NONE || mode == SKYLOOM_PLAYER_MODE_MIRROR_V) &&
        player->mode == SKYLOOM_PLAYER_MODE_VIDEO) {
        if (Glue g = glue()) ClosePlayer(g, player);
    }
    player->mode = static_cast<uint32_t>(mode);
    return 0;
}

int PlayerVolumeSet(void*, void* handle, double volume)
{
    _Player_s* player = as_player(handle);
    if (!player) return -1;
    LOG_DEBUG << " " << volume;
    Glue g = glue();
    std::shared_ptr<CConnInfo> source = g ? g.airplay->find_player(player) : nullptr;
    if (source && source->audio_on) {
        // Kept in the volume table whatever the sender says.
        int index = static_cast<int>(volume * 100 * 255 / 100);
        g.airplay->volume = std::clamp(index, 0, 255);
        LOG_DEBUG << " airplay_audio_volume " << g.airplay->volume.load();
    }
    return 0;
}

int RotateMirrorVideo(void*, void* handle, int angle)
{
    Glue g = glue();
    std::shared_ptr<CConnInfo> source = g ? g.airplay->find_player(as_player(handle)) : nullptr;
    if (source) {
        LOG_DEBUG << " angle " << angle;
        source->rotation = angle == 90 ? 4 : angle == 180 ? 3 : angle == 270 ? 7 : 0;
    }
    return 0;
}

int WriteMirrorVideoData(void*, void* handle, const char* data, int len, long, int, int)
{
    if (!handle) return -1;
    Glue g = glue();
    std::shared_ptr<CConnInfo> source = g ? g.airplay->find_player(as_player(handle)) : nullptr;
    if (source && data && len > 0)
        push_frame_packet(*g.ctx, static_cast<int>(source->channel.load()), reinterpret_cast<const uint8_t*>(data),
                          len);
    return len;
}

int WriteVModeVideoData(void* ctx, void* player, const char* data, int len, long pts, int width, int height)
{
    return WriteMirrorVideoData(ctx, player, data, len, pts, width, height);
}

int WriteMirrorAudioData(void*, void* handle, const char* data, int len, long)
{
    if (!handle) return -1;
    Glue g = glue();
    std::shared_ptr<CConnInfo> source = g ? g.airplay->find_player(as_player(handle)) : nullptr;
    if (source && source->audio_on && data && len > 0)
        pcm_append(*g.ctx, reinterpret_cast<const uint8_t*>(data), static_cast<size_t>(len));
    return len;
}

int WriteVModeAudioData(void*, void* handle, const char* data, int len, long, void (*release)(void*), void* arg)
{
    _Player_s* player = as_player(handle);
    if (!player || player->mode != SKYLOOM_PLAYER_MODE_VIDEO) return -1;
    Glue g = glue();
    std::shared_ptr<CConnInfo> source = g ? g.airplay->find_player(player) : nullptr;
    if (source && source->audio_on)
        pcm_append_released(*g.ctx, reinterpret_cast<const uint8_t*>(data), len, release, arg);
    return 0;
}

int WriteVModeVideoFrame(void*, void* handle, void* buffer, int, int width, int height)
{
    if (!handle) return -1;
    Glue g = glue();
    std::shared_ptr<CConnInfo> source = g ? g.airplay->find_player(as_player(handle)) : nullptr;
    if (!source) return 0;
    return queue_decoded_frame(*g.ctx, source, buffer, width, height, static_cast<int>(source->rotation.load()),
                               static_cast<int>(source->position.load()));
}

int VideoSendUrl(void*, void* handle, const char* url, double, double position)
{
    _Player_s* player = as_player(handle);
    Glue g = glue();
    if (!g || !g.airplay->url_allowed || !player) {
        LOG_DEBUG << " not in video mode,isPlayerSupportUrl " << (g ? g.airplay->url_allowed.load() : 0);
        return -1;
    }
    // The URL becomes an argument of the player's command line.
    if (!url || strlen(url) >= 4096 || has_control_character(url)) {
        LOG_ERROR << " url refused";
        return -1;
    }
    const int64_t now = now_us();
    const int64_t last = tprev.load();
    // A burst of URLs opens only its first: every URL, ignored or opened,
    // starts the quiet time anew.
    tprev = now;
    if (last != 0 && now - last <= kUrlDebounceUs) {
        LOG_DEBUG << " open url too fast!!! ";
        return 0;
    }
    LOG_DEBUG << " open url: " << url;

    std::shared_ptr<CConnInfo> source = g.airplay->find_player(player);
    const AirplaySourceCalls& calls = airplay_source_calls();
    if (source) {
        if (calls.drop_others) calls.drop_others(player, source);
    } else {
        LOG_DEBUG << player_address(player) << " not found...";
    }
    StartVideoModeFFplayer(g, url, static_cast<int>(position));
    g.airplay->add_video_player(player);
    g.airplay->url_active = 1;
    return 0;
}

int VideoPlay(void*, void* handle, int play)
{
    Glue g = glue();
    if (!g || !g.airplay->url_allowed || !g.airplay->is_video_player(as_player(handle))) return -1;
    LOG_DEBUG << " is play " << play;
    notify_player(*g.ctx, play ? PLAYER_PLAY : PLAYER_PAUSE, 0);
    return 0;
}

int VideoSeek(void*, void* handle, double seconds)
{
    Glue g = glue();
    if (!g || !g.airplay->url_allowed || !handle) return -1;
    if (g.airplay->is_video_player(as_player(handle))) notify_player(*g.ctx, PLAYER_SEEK, static_cast<int>(seconds));
    LOG_DEBUG << " sec " << seconds * 1000;
    return 0;
}

int VideoGetInfo(void*, void*, int*, double*, double*, double*) { return -1; }

const char* PreferResolution()
{
    std::shared_ptr<CMirrorCtrl> ctx = spMirrorCtrlPtr;
    const int shown = ctx ? ctx->media_num.load() : 0;
    if (shown == 0) return "2160";
    if (shown >= 4 && shown <= 8) return "720";
    return "1080";
}

void SkyloomHandshake() {}

bool RotationTemporarilyDisabled()
{
    std::shared_ptr<CMirrorCtrl> ctx = spMirrorCtrlPtr;
    const bool disabled = ctx && ctx->media_num != 0;
    LOG_DEBUG << " Rotation temporarily disabled " << disabled;
    return disabled;
}

int url_relays_running() { return g_url_relays.load(); }

void PrintLog(void*, int level, const char* text)
{
    const char* line = text ? text : "(null)";
    if (level >= 0 && level <= 3)
        LOG_ERROR << "SKYLOOM E: " << line;
    else if (level == 4)
        LOG_WARN << "SKYLOOM W: " << line;
    else if (level == 5 || level == 6)
        LOG_INFO << "SKYLOOM I: " << line;
    else if (level == 7)
        LOG_DEBUG << "SKYLOOM D: " << line;
}

void player_initialize() { av_log_set_level(AV_LOG_INFO); }

void player_deinitialize() {}

void PlayerPlayStartTime(void*, void* player, long start, long duration)
{
    if (player) LOG_DEBUG << " st " << start << " duration " << duration;
}

void PlayerResetRes(void*, void*) {}
