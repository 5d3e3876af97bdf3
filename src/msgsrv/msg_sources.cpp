// The sources that do not come over the maker's TCP protocol: AirPlay
// players, the box's HDMI input, multishow streams and Miracast peers. Their
// own code posts the starts and stops; each takes the same steps as a TCP
// sender's (channel, window, decoder, count, audio).
#include <semaphore.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "config/config_file.h"
#include "evpp/event_loop.h"
#include "evpp/udp/udp_server.h"
#include "log/Logging.h"
#include "main.h"
#include "msgsrv/msg_protocol.h"
#include "msgsrv/msg_server.h"
#include "rkdrm/display_hooks.h"

namespace {

// A Miracast session's media thread is waited for this long at most.
constexpr auto kMiracastEndWait = std::chrono::seconds(2);
// EndMiracastSession asks every 5 ms whether the media thread still runs, so the 2 s wait makes at
// most about 400 checks.
constexpr auto kMiracastEndPoll = std::chrono::milliseconds(5);

// HdmiStartMedia and HdmiStopMedia post on each of their returns, the early ones included, so a
// caller waiting on the semaphore is woken; a null semaphore is skipped.
void post(sem_t* sem)
{
    if (sem) sem_post(sem);
}

// The player hook is called only while no source is shown and local playback is on; sources that
// arrive later find media_num above 0 and skip the call.
void player_yields(const CMirrorCtrl& ctx)
{
    const DisplayHooks& hooks = display_hooks();
    if (ctx.media_num.load() == 0 && ctx.local_playing && hooks.notify_player) hooks.notify_player(14, 0);
}

} // namespace

// A single function-local static that every caller shares; its entries may be empty, so each use
// below checks the entry first.
SourceHooks& source_hooks()
{
    static SourceHooks hooks;
    return hooks;
}

// ---- AirPlay

void MsgServer::KickAirplay(const std::string& address)
{
    const SourceHooks& hooks = source_hooks();
    // With no kickout entry nothing is done; a non-zero result is only logged.
    if (!hooks.airplay_kickout) return;
    const int code = hooks.airplay_kickout(address);
    if (code != 0) LOG_ERROR << " SkyloomReceiverKickout failed " << code;
}

void MsgServer::AirplayStartMedia(_Player_s* player, std::shared_ptr<CConnInfo>& info)
{
    LOG_DEBUG << "------start";
    CMirrorCtrl& ctx = *ctx_;
    const SourceHooks& hooks = source_hooks();
    // The address is read first so that a start refused below can still end the sender in the
    // receiver; it is empty without the address hook.
    const std::string address = hooks.airplay_address ? hooks.airplay_address(player) : std::string();
    stop_vmode_airplay();
    player_yields(ctx);
    // The connection is counted before a channel is taken, and the refusal branch takes it off
    // again with DecConnNum.
    IncConnNum();
    // The count of shown sources, read before IncMediaNum, becomes the window position: with two
    // sources shown, this player takes position 2.
    const int shown = ctx.media_num.load();
    const int channel = TakeChannel();
    // No free channel: the receiver ends the sender, the audio goes back to the last source that
    // had it, and start_result -1 marks the refusal.
    if (channel < 0) {
        KickAirplay(address);
        NotifyLastAudioStart();
        DecConnNum();
        info->start_result = -1;
        return;
    }
    info->channel = static_cast<uint32_t>(channel);
    info->position = static_cast<uint32_t>(shown);
    info->dec_quit = 0;
    StartDecoder(info);
    info->kind = CONN_KIND_AIRPLAY;
    // The receiver's audio takes the box's current volume as this sender arrives; AirplayDropMedia
    // sets -1 when an audio-owning sender leaves.
    SetAirplayVolume(ctx.volume.load());
    HidePicture();
    IncMediaNum();
    NotifySenderChangeRes();
    {
        // airplay_source and airplay_player_count read the map under the same lock.
        std::lock_guard<std::mutex> guard(sources_lock_);
        airplay_players_[player] = AirplayPlayer{info, address};
    }
    info->start_result = 1;
    PlaceAudio(info);
    // video_on is set last: AirplayDropMedia reads it to decide whether a channel, a window and
    // the counts must be given back.
    info->video_on = 1;
    LOG_DEBUG << "------end";
}

void MsgServer::asyncAirplayStartMedia(_Player_s* player, std::shared_ptr<CConnInfo> info)
{
    // The lambda holds its own copy of info, so the record lives until the queued start runs on
    // the loop.
    loop()->QueueInLoop([this, player, info]() mutable { AirplayStartMedia(player, info); });
}

void MsgServer::AirplayDropMedia(_Player_s* player, std::shared_ptr<CConnInfo>& info, bool keep_screen)
{
    LOG_DEBUG << " ---in--- ";
    // A sender that holds the audio hands it over, and its volume is cleared; a sender without it
    // only leaves the audio list.
    if (info->audio_on) {
        // The sender's own volume leaves with it: whatever plays next plays
        // at the box's volume (an AirPlay source taking over sets it again).
        SetAirplayVolume(-1);
        HandAudioOver(info);
    } else {
        RemoveAudio(info);
    }
    // A player that was not shown took no channel, window or place.
    const bool shown = info->video_on.load() != 0;
    if (shown) {
        info->video_on = 0;
        StopDecoder(*info);
        // Its room is given back before it stops being a source: a sender
        // of the same address waits for that to be let in, and must not
        // find the screen still full.
        ReturnChannel(*info);
        ReleaseWindow(info->position);
        DecMediaNum(keep_screen);
        DecConnNum();
    }
    {
        std::lock_guard<std::mutex> guard(sources_lock_);
        airplay_players_.erase(player);
    }
    // A player that was never shown only leaves the map, and no resolution change is announced.
    if (!shown) return;
    NotifySenderChangeRes();
    LOG_DEBUG << " airconn_map.size " << airplay_players_.size();
}

void MsgServer::asyncAirplayDropMedia(_Player_s* player, std::shared_ptr<CConnInfo> info, bool keep_screen)
{
    loop()->QueueInLoop([this, player, info, keep_screen]() mutable { AirplayDropMedia(player, info, keep_screen); });
}

void MsgServer::EndAirplayPlayer(_Player_s* player, const char* why, bool drop, bool keep_screen)
{
    auto found = airplay_players_.find(player);
    if (found == airplay_players_.end()) return;
    // The entry is copied because AirplayDropMedia erases it, and the kickout still needs the
    // address.
    AirplayPlayer source = found->second;
    if (why) LOG_DEBUG << why << source.address;
    // With drop false the player keeps its channel and window; only the receiver is told to end
    // the sender.
    if (drop)
        AirplayDropMedia(player, source.info, keep_screen);
    KickAirplay(source.address);
}

void MsgServer::stop_vmode_airplay()
{
    // Acts only while a URL playback is flagged and a player exists; the first player in the map
    // is ended with keep_screen true.
    if (!ctx_->url_playing || airplay_players_.empty()) return;
    EndAirplayPlayer(airplay_players_.begin()->first, " airplay kick url play ", true, true);
}

void MsgServer::stop_all_airplay(const std::shared_ptr<CConnInfo>& keep)
{
    // The search starts over after each end, because the drop erases the entry found. With keep
    // empty every player is ended; otherwise every player whose record is not keep.
    for (;;) {
        auto other = std::find_if(airplay_players_.begin(), airplay_players_.end(),
                                  [&keep](const auto& entry) { return !keep || entry.second.info != keep; });
        if (other == airplay_players_.end()) return;
        EndAirplayPlayer(other->first, " airplay kick ip ", true, false);
    }
}

void MsgServer::stop_others_airplay(const std::shared_ptr<CConnInfo>& keep)
{
    // Players other than keep are ended while at least two remain; when keep is not in the map,
    // one player is left, and when none differs from keep the search fails and the loop returns.
    while (airplay_players_.size() >= 2) {
        auto other = std::find_if(airplay_players_.begin(), airplay_players_.end(),
                                  [&keep](const auto& entry) { return entry.second.info != keep; });
        if (other == airplay_players_.end()) return;
        EndAirplayPlayer(other->first, " airplay kick ip ", true, false);
        LOG_DEBUG << " airconn_map.size " << airplay_players_.size();
    }
}

void MsgServer::EndSendersAndMiracast()
{
    CMirrorCtrl& ctx = *ctx_;
    while (!ctx.display_pos_list.empty()) {
        // Each round reads the list's front again; that sender is sent MSG_VSTOP_SHARE before its
        // media is dropped.
        auto [conn, sender] = ctx.display_pos_list.front();
        SendMsg(conn, MSG_VSTOP_SHARE);
        DropMedia(conn, sender, false);
    }
    while (!miracast_.empty()) {
        std::shared_ptr<CConnInfo> record = miracast_.front().info;
        MiracastDropMedia(record, false);
    }
}

void MsgServer::AirplayDropOthers(_Player_s*, std::shared_ptr<CConnInfo>& info, bool)
{
    CMirrorCtrl& ctx = *ctx_;
    // Acts only while something is shown: other AirPlay players, TCP senders and Miracast sources
    // are ended, and a shown HDMI input other than this record is stopped, its capture state set
    // to 1.
    if (ctx.media_num.load() > 0) {
        stop_others_airplay(info);
        EndSendersAndMiracast();
        const SourceHooks& hooks = source_hooks();
        std::shared_ptr<CConnInfo> hdmi = hooks.hdmi_source ? hooks.hdmi_source() : nullptr;
        if (hdmi && hdmi != info && hdmi_in_showable()) {
            HdmiStopMedia(nullptr, hdmi, false);
            if (hooks.set_hdmi_capture_state) hooks.set_hdmi_capture_state(1);
        }
    }
    // In either case the receiver takes the box's volume and the PCM buffer is cleared.
    SetAirplayVolume(ctx.volume.load());
    ClearPcm();
}

void MsgServer::asyncAirplayDropOthers(_Player_s* player, std::shared_ptr<CConnInfo> info, bool flag)
{
    loop()->QueueInLoop([this, player, info, flag]() mutable { AirplayDropOthers(player, info, flag); });
}

std::shared_ptr<CConnInfo> MsgServer::airplay_source(const _Player_s* player) const
{
    std::lock_guard<std::mutex> guard(sources_lock_);
    // This is a locked lookup for callers off the loop; the const_cast is there only because the
    // map is keyed by non-const pointers.
    auto found = airplay_players_.find(const_cast<_Player_s*>(player));
    return found == airplay_players_.end() ? nullptr : found->second.info;
}

int MsgServer::airplay_player_count() const
{
    std::lock_guard<std::mutex> guard(sources_lock_);
    return static_cast<int>(airplay_players_.size());
}

// ---- HDMI input (its pictures go to the display straight from the capture)

void MsgServer::HdmiStartMedia(sem_t* sem, std::shared_ptr<CConnInfo>& info)
{
    LOG_DEBUG << " in---- ";
    CMirrorCtrl& ctx = *ctx_;
    // A null record, or the one already started, changes nothing but still posts the semaphore.
    if (!info || info == hdmi_started_) {
        post(sem);
        return;
    }
    // An earlier record of the input gives way to the new one.
    if (hdmi_started_) {
        // A copy is passed because HdmiStopMedia resets hdmi_started_.
        std::shared_ptr<CConnInfo> old = hdmi_started_;
        HdmiStopMedia(nullptr, old, true);
    }
    stop_vmode_airplay();
    const int shown = ctx.media_num.load();
    // The HDMI input takes no decoder channel, so only the count of shown sources is checked
    // against kMaxChannels.
    if (shown >= kMaxChannels) {
        LOG_ERROR << " no window left,media_num " << shown;
        info->start_result = -1;
        post(sem);
        return;
    }
    IncConnNum();
    info->position = static_cast<uint32_t>(shown);
    hdmi_started_ = info;
    IncMediaNum();
    NotifySenderChangeRes();
    PlaceAudio(info);
    info->start_result = 1;
    post(sem);
    LOG_DEBUG << " out----,media_num " << ctx.media_num.load();
}

void MsgServer::asyncHdmiStartMedia(sem_t* sem, std::shared_ptr<CConnInfo> info)
{
    loop()->QueueInLoop([this, sem, info]() mutable { HdmiStartMedia(sem, info); });
}

void MsgServer::HdmiStopMedia(sem_t* sem, std::shared_ptr<CConnInfo>& info, bool keep_screen)
{
    LOG_DEBUG << " in---- ";
    // Only the record that was started counts down what its start counted up.
    if (!info || info != hdmi_started_) {
        post(sem);
        return;
    }
    // Cleared before the counts drop, so that a later start of the same record is not taken as one
    // already started.
    hdmi_started_.reset();
    info->video_on = 0;
    if (info->audio_on)
        HandAudioOver(info);
    else
        RemoveAudio(info);
    ReleaseWindow(info->position);
    DecMediaNum(keep_screen);
    DecConnNum();
    NotifySenderChangeRes();
    post(sem);
    LOG_DEBUG << " out----,media_num " << ctx_->media_num.load();
}

void MsgServer::asyncHdmiStopMedia(sem_t* sem, std::shared_ptr<CConnInfo> info, bool keep_screen)
{
    loop()->QueueInLoop([this, sem, info, keep_screen]() mutable { HdmiStopMedia(sem, info, keep_screen); });
}

// ---- multishow streams (frames come from the casting library's callbacks)

void MsgServer::MultiShowStartMedia(std::shared_ptr<CConnInfo>& info)
{
    LOG_DEBUG << "------";
    // Handed over by the library's callback and by the server's start alike:
    // the first start counts, and none after the source's stop.
    if (info->start_result.load() != 0) return;
    CMirrorCtrl& ctx = *ctx_;
    const int shown = ctx.media_num.load();
    const int channel = TakeChannel();
    if (channel < 0) {
        info->start_result = -1;
        return;
    }
    info->channel = static_cast<uint32_t>(channel);
    info->position = static_cast<uint32_t>(shown);
    info->dec_quit = 0;
    StartDecoder(info);
    IncMediaNum();
    info->kind = CONN_KIND_MULTISHOW;
    info->video_on = 1;
    multishow_.push_back(info);
    PushAudio(info);
    HidePicture();
    info->start_result = 1;
}

void MsgServer::asyncMultiShowStartMedia(std::shared_ptr<CConnInfo> info)
{
    loop()->QueueInLoop([this, info]() mutable { MultiShowStartMedia(info); });
}

void MsgServer::MultiShowStopMedia(std::shared_ptr<CConnInfo>& info)
{
    LOG_DEBUG << " ---in--- ";
    // Set to -1 first, so a start of this record queued after the stop is ignored.
    info->start_result = -1;
    info->audio_on = 0;
    RemoveAudio(info);
    // Only a shown stream gives back its channel, list entry, window and count; no connection
    // count is touched, because the start added none.
    if (info->video_on) {
        info->video_on = 0;
        StopDecoder(*info);
        ReturnChannel(*info);
        multishow_.remove(info);
        ReleaseWindow(info->position);
        DecMediaNum(false);
    }
    LOG_DEBUG << " ---out--- ";
}

void MsgServer::asyncMultiShowStopMedia(std::shared_ptr<CConnInfo> info)
{
    loop()->QueueInLoop([this, info]() mutable { MultiShowStopMedia(info); });
}

void MsgServer::MultiShowHostInfo(CConnInfo& info, const SenderInfo& record)
{
    // A record that is byte-for-byte unchanged is skipped, so repeated reports log nothing.
    if (memcmp(&record, &info.info, sizeof(record)) == 0) return;
    info.info = record;
    LOG_DEBUG << " OnMultiShowHostInfoChange:w " << record.encWidth << ",h " << record.encHeight << " name "
              << log_text(std::string(record.name, strnlen(record.name, sizeof(record.name))));
}

void MsgServer::asyncMultiShowHostInfo(std::shared_ptr<CConnInfo> info, const SenderInfo& record)
{
    // The record is captured by value, so the caller's copy may go away before the loop runs this.
    loop()->QueueInLoop([this, info, record] { MultiShowHostInfo(*info, record); });
}

// ---- Miracast

void MsgServer::MiracastStartMedia(const std::shared_ptr<CP2pDevice>& peer)
{
    LOG_DEBUG << "------start";
    CMirrorCtrl& ctx = *ctx_;
    const SourceHooks& hooks = source_hooks();
    MiracastPeerInfo about;
    // Without a peer, the peer hook, or details from it, no record is made and nothing is counted.
    if (!peer || !hooks.miracast_peer || !hooks.miracast_peer(*peer, about)) {
        LOG_ERROR << " miracast peer unknown";
        return;
    }
    auto info = std::make_shared<CConnInfo>();
    info->udp_fd = about.rtp_fd;
    info->udp_port = about.rtp_port;
    info->info.encWidth = about.width;
    info->info.encHeight = about.height;
    info->use_h265 = about.h264 ? 0 : 1;
    info->aac_audio = about.aac ? 1 : 0;
    info->p2p_dev = peer;
    // snprintf cuts "Miracast-" plus the device name to the field and ends it with a NUL.
    snprintf(info->info.name, sizeof(info->info.name), "Miracast-%s", about.name.c_str());
    if (hooks.miracast_peer_source) hooks.miracast_peer_source(*peer, info);

    stop_vmode_airplay();
    player_yields(ctx);
    const int shown = ctx.media_num.load();
    const int channel = TakeChannel();
    // On refusal the connection has not been counted yet, so only the audio is handed back.
    if (channel < 0) {
        NotifyLastAudioStart();
        info->start_result = -1;
        return;
    }
    IncConnNum();
    info->channel = static_cast<uint32_t>(channel);
    info->position = static_cast<uint32_t>(shown);
    info->dec_quit = 0;
    StartDecoder(info);
    HidePicture();
    info->kind = CONN_KIND_MIRACAST;
    IncMediaNum();
    NotifySenderChangeRes();
    // MiracastDropMedia lowers this count, but never below 0.
    ++ctx.miracast_num;
    PlaceAudio(info);

    // Without a session the source still counts as shown, but no UDP receive is started, because
    // Start needs both a session and a server.
    std::shared_ptr<MiraCast> session = hooks.open_miracast_session ? hooks.open_miracast_session(info) : nullptr;
    info->miracast = session;
    if (session) ctx.miracast_sessions.insert(session);
    {
        std::lock_guard<std::mutex> guard(sources_lock_);
        miracast_.push_back(MiracastSource{info, session, about.ip});
    }
    std::shared_ptr<evpp::udp::UdpServer> server = ctx.miracast_udp_server.load();
    // The receive is keyed by the decoder channel, the same value MiracastDropMedia passes to
    // Stop; the session goes along as its context.
    if (session && server) server->Start(channel, info->udp_fd, info->udp_port, std::make_shared<evpp::Any>(session));
    info->video_on = 1;
    if (hooks.miracast_peer_media) hooks.miracast_peer_media(*peer, true);
}

std::shared_ptr<CP2pDevice> MsgServer::lone_miracast_peer() const
{
    // Gives a peer only when exactly one source is shown and it is the only Miracast source; the
    // peer is held weakly, so it may be null.
    if (ctx_->media_num.load() != 1) return nullptr;
    std::lock_guard<std::mutex> guard(sources_lock_);
    if (miracast_.size() != 1) return nullptr;
    return miracast_.front().info->p2p_dev.lock();
}

void MsgServer::asyncMiracastStartMedia(std::shared_ptr<CP2pDevice> peer)
{
    loop()->QueueInLoop([this, peer] { MiracastStartMedia(peer); });
}

void MsgServer::MiracastDropMedia(std::shared_ptr<CConnInfo>& info, bool keep_screen)
{
    LOG_DEBUG << " ---in--- ";
    // video_on marks a live source, so a second drop, or a drop of a record that was never shown,
    // returns here.
    if (!info->video_on) {
        LOG_DEBUG << " ---already drop--- ";
        return;
    }
    CMirrorCtrl& ctx = *ctx_;
    const SourceHooks& hooks = source_hooks();
    info->video_on = 0;
    // The UDP receive on this channel stops before the decoder does.
    if (std::shared_ptr<evpp::udp::UdpServer> server = ctx.miracast_udp_server.load())
        server->Stop(static_cast<int>(info->channel.load()));
    StopDecoder(*info);
    if (std::shared_ptr<CP2pDevice> peer = info->p2p_dev.lock())
        if (hooks.miracast_peer_media) hooks.miracast_peer_media(*peer, false);
    if (info->audio_on)
        HandAudioOver(info);
    else
        RemoveAudio(info);
    ReturnChannel(*info);

    std::shared_ptr<MiraCast> session;
    {
        // The session is taken out under the lock and ended only after the lock is released, since
        // ending may wait up to two seconds.
        std::lock_guard<std::mutex> guard(sources_lock_);
        auto found = std::find_if(miracast_.begin(), miracast_.end(),
                                  [&info](const MiracastSource& source) { return source.info == info; });
        if (found != miracast_.end()) {
            session = found->session;
            miracast_.erase(found);
        }
    }
    ReleaseWindow(info->position);
    DecMediaNum(keep_screen);
    DecConnNum();
    if (ctx.miracast_num.load() > 0) --ctx.miracast_num;
    NotifySenderChangeRes();
    // The RTP socket goes back to the sink's pool once its receive has been stopped.
    if (hooks.return_miracast_socket) hooks.return_miracast_socket(info->udp_port, info->udp_fd);
    if (session) EndMiracastSession(session);
}

void MsgServer::asyncMiracastDropMedia(std::shared_ptr<CConnInfo> info, bool keep_screen)
{
    loop()->QueueInLoop([this, info, keep_screen]() mutable { MiracastDropMedia(info, keep_screen); });
}

void MsgServer::EndMiracastSession(const std::shared_ptr<MiraCast>& session)
{
    const SourceHooks& hooks = source_hooks();
    // The media thread is woken to see the stop; without the running hook, the wait below is
    // skipped.
    if (hooks.wake_miracast_session) hooks.wake_miracast_session(*session);
    // Bounded: a media thread that does not end must not hold the loop.
    const auto deadline = std::chrono::steady_clock::now() + kMiracastEndWait;
    while (hooks.miracast_session_running && hooks.miracast_session_running(*session)) {
        if (std::chrono::steady_clock::now() >= deadline) {
            LOG_ERROR << " miracast media thread did not end in "
                      << std::chrono::duration_cast<std::chrono::milliseconds>(kMiracastEndWait).count() << " ms";
            break;
        }
        std::this_thread::sleep_for(kMiracastEndPoll);
    }
    // The session is erased even when its thread did not end in time; that case is only logged.
    ctx_->miracast_sessions.erase(session);
    LOG_DEBUG << " ---out--- map size " << ctx_->miracast_sessions.size();
}
