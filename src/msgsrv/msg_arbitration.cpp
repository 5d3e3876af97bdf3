// Which sources are on the screen: the shown-source count and what its
// edges drive, decoder channels, windows and their renumbering, a TCP
// sender's start and stop, making room on a full screen, and ending all.
#include <algorithm>

#include "evpp/event_loop.h"
#include "evpp/udp/udp_server.h"
#include "log/Logging.h"
#include "main.h"
#include "mpp/Codec.h"
#include "msgsrv/msg_protocol.h"
#include "msgsrv/msg_server.h"
#include "msgsrv/multishow_calls.h"
#include "msgsrv/server_log.h"
#include "receive/dec_thread.h"
#include "rkdrm/display.h"
#include "rkdrm/display_hooks.h"
#include "rkdrm/display_thread.h"

namespace {

void notify_player(int cmd)
{
    const DisplayHooks& hooks = display_hooks();
    // The hook may be unset; then nothing is sent.
    if (hooks.notify_player) hooks.notify_player(cmd, 0);
}

// The source record's window, when the display is zoomed on it.
bool zoomed_on(const Display* display, uint32_t position)
{
    return display && display->zoomed() && display->zoomed_ch() == static_cast<int>(position);
}

// One source above window p moves down one window; a zoom on it follows.
void move_down(Display* display, CConnInfo& info, uint32_t p)
{
    const uint32_t position = info.position;
    if (position <= p) return;
    // The zoom is moved first, while the source still has its old window. Example: with p = 2, a
    // source in window 3 goes to 2, and a zoom on 3 follows it to 2; a source in window 1 stays
    // where it is.
    if (zoomed_on(display, position)) display->set_zoom(true, static_cast<int>(position - 1));
    info.position = position - 1;
}

} // namespace

// ---- channels, decoders, receive slots

int MsgServer::TakeChannel()
{
    CMirrorCtrl& ctx = *ctx_;
    const int shown = ctx.media_num.load();
    // A window past the ninth would not exist in any layout.
    if (ctx.dec_ch_list.empty() || shown >= kMaxChannels) {
        LOG_CAUSED(ERROR) << "error!!!! dec_ch_list size " << ctx.dec_ch_list.size() << ",media_num " << shown;
        return -1;
    }
    // Channels are handed out from the front of the free list and come back at the back
    // (ReturnChannel), so the channel freed last is reused last.
    const int channel = ctx.dec_ch_list.front();
    ctx.dec_ch_list.pop_front();
    return channel;
}

void MsgServer::ReturnChannel(const CConnInfo& info)
{
    ctx_->dec_ch_list.push_back(static_cast<int>(info.channel.load()));
}

void MsgServer::StartDecoder(std::shared_ptr<CConnInfo>& info)
{
    const bool h265 = info->use_h265.load() != 0;
    // A new codec is made for each start. If its init fails, that is logged and the decode thread
    // is still started.
    info->codec = std::make_shared<Codec>();
    if (info->codec->init(h265 ? MPP_VIDEO_CodingHEVC : MPP_VIDEO_CodingAVC, info->info.encWidth,
                          info->info.encHeight, get_drm_fd(), info) != 0)
        LOG_CAUSED(ERROR) << "dec_ch " << info->channel.load() << " decoder not set up";
    LOG_CAUSED(DEBUG) << "dec_ch " << info->channel.load() << (h265 ? " h265" : " h264");
    if (start_dec_thread(static_cast<int>(info->channel.load()), info) != 0)
        LOG_CAUSED(ERROR) << "dec_ch " << info->channel.load() << " decode thread not started";
}

void MsgServer::StopDecoder(CConnInfo& info)
{
    stop_dec_thread(static_cast<int>(info.channel.load()), info);
}

void MsgServer::StartReceive(const std::shared_ptr<CConnInfo>& info)
{
    if (std::shared_ptr<evpp::udp::UdpServer> server = ctx_->udp_server.load())
        server->Start(static_cast<int>(info->channel.load()), info->udp_fd, info->udp_port,
                      std::make_shared<evpp::Any>(info));
}

void MsgServer::StopReceive(const CConnInfo& info)
{
    if (std::shared_ptr<evpp::udp::UdpServer> server = ctx_->udp_server.load())
        server->Stop(static_cast<int>(info.channel.load()));
}

void MsgServer::HidePicture()
{
    if (std::shared_ptr<Display> display = ctx_->display.load())
        display->drm_show_picture(EDISPLAY_PIC_OFF, EDISPLAY_HOME_KEEP);
}

std::vector<std::pair<evpp::TCPConnPtr, std::shared_ptr<CConnInfo>>>::iterator MsgServer::FindShown(
    const CConnInfo* info)
{
    auto& shown = ctx_->display_pos_list;
    // Entries are matched by the identity of the record, not by its contents.
    return std::find_if(shown.begin(), shown.end(), [info](const auto& entry) { return entry.second.get() == info; });
}

// ---- a TCP sender's video

int MsgServer::StartMedia(const evpp::TCPConnPtr& conn, std::shared_ptr<CConnInfo>& info)
{
    LOG_CAUSED(DEBUG) << "------";
    CMirrorCtrl& ctx = *ctx_;
    const int windows = ctx.dec_ch_num.load();
    int shown = ctx.media_num.load();
    // Room: with one window the shown source gives way, with more the oldest.
    if (shown >= std::max(windows, 1)) {
        if (ctx.screen_lock.load()) {
            SendMsg(conn, MSG_SCREEN_FULL);
            // 0 means not started and not failed: the sender is told the screen is full.
            return 0;
        }
        NotifyQuit(false, true, windows > 1);
        // Read again, because making room changed the count; the new source takes the window right
        // after the shown ones (0 and 1 shown, it goes to 2).
        shown = ctx.media_num.load();
    }
    const int channel = TakeChannel();
    if (channel < 0) return -1;

    info->channel = static_cast<uint32_t>(channel);
    info->video_on = 1;
    info->position = static_cast<uint32_t>(shown);
    info->dec_quit = 0;
    StartDecoder(info);
    {
        // display_pos_list is read from other threads (shown_sender_count), so changes to it are
        // made under this lock.
        std::lock_guard<std::mutex> guard(sources_lock_);
        ctx.display_pos_list.emplace_back(conn, info);
    }
    IncMediaNum();
    // Receive starts last, after the decoder, the list entry and the count are in place.
    StartReceive(info);
    NotifySenderChangeRes();
    return 1;
}

void MsgServer::DropMedia(const evpp::TCPConnPtr& conn, std::shared_ptr<CConnInfo>& info, bool keep_screen)
{
    LOG_CAUSED(DEBUG) << "------" << (conn ? conn->remote_addr() : std::string());
    // Read before video_on is cleared; it decides whether a channel and a window are given back
    // below.
    const bool shown = info->video_on.load() != 0;
    if (shown) {
        info->video_on = 0;
        // Receive stops before the decoder, so no datagram is handed on to a decoder being
        // stopped.
        StopReceive(*info);
        StopDecoder(*info);
    }

    if (info->audio_on) {
        LOG_CAUSED(DEBUG) << "------play audio";
        StopAudioReceive();
        // Android and Windows senders are not sent the audio stop message.
        if (info->kind != CONN_KIND_ANDROID && info->kind != CONN_KIND_WINDOWS) SendMsg(conn, MSG_ASTOP_SHARE);
        RemoveAudio(info);
        info->audio_on = 0;
        NotifyLastAudioStart();
    } else {
        RemoveAudio(info);
        LOG_CAUSED(DEBUG) << "------not play audio " << ctx_->audio_pos_list.size();
    }
    // A sender that was not shown took no channel and no window.
    if (!shown) return;

    ReturnChannel(*info);
    auto found = FindShown(info.get());
    if (found == ctx_->display_pos_list.end()) {
        // A source missing from the list still lowers the count it raised.
        DecMediaNum(keep_screen);
        NotifySenderChangeRes();
        return;
    }
    LOG_CAUSED(DEBUG) << " delete " << (found - ctx_->display_pos_list.begin()) << " from pos_list";
    {
        std::lock_guard<std::mutex> guard(sources_lock_);
        ctx_->display_pos_list.erase(found);
    }
    // The sources above the freed window move down, so windows stay dense.
    ReleaseWindow(info->position);
    DecMediaNum(keep_screen);
    NotifySenderChangeRes();
}

// ---- the shown-source count

void MsgServer::IncMediaNum()
{
    CMirrorCtrl& ctx = *ctx_;
    // At the edge from 0 to 1, the LEDs and multishow start before the count rises.
    if (ctx.media_num.load() == 0) {
        LedsShowing();
        multishow_start_media(ctx);
    }
    const int count = ++ctx.media_num;
    std::shared_ptr<Display> display = ctx.display.load();
    // Only the first source paints the screen black.
    if (count == 1 && display) {
        display->update_picture(PIC_BLACK);
        display->video_plane_pain_black();
    }
    if (!airplay_players_.empty()) update_airplay_frame_cache(false);
    if (ctx.local_playing) notify_player(14);
    LOG_CAUSED(DEBUG) << " media_num " << count;
}

void MsgServer::DecMediaNum(bool keep_screen)
{
    CMirrorCtrl& ctx = *ctx_;
    int count = ctx.media_num.load();
    // The count never goes below 0. A call at 0 still runs the 0 branch again.
    if (count > 0) ctx.media_num = --count;
    if (count == 0) {
        const SourceHooks& hooks = source_hooks();
        // A displaced HDMI input may come back now.
        if (!is_multishow_non_sender(ctx) && !keep_screen && ctx.hdmi_loop_on && hooks.hdmi_signal &&
            hooks.hdmi_signal() && hooks.hdmi_capture_state && hooks.set_hdmi_capture_state &&
            hooks.hdmi_capture_state() == 1)
            hooks.set_hdmi_capture_state(2);
        free_airplay_frame_cache();
        multishow_stop_media(ctx);
    }
    LOG_CAUSED(DEBUG) << "------media num " << count;

    std::shared_ptr<Display> display = ctx.display.load();
    if (count > 0) {
        if (count == 1 && display) display->update_picture(PIC_BLACK);
        if (!airplay_players_.empty()) update_airplay_frame_cache(false);
        LedsShowing();
        return;
    }
    const bool hdmi_shown = hdmi_in_showable();
    // The home picture and the idle LEDs come back unless the screen is kept, HDMI input is
    // showable, or local playback is on.
    if (!keep_screen && !hdmi_shown && !ctx.local_playing) {
        LOG_CAUSED(DEBUG) << " drm_show_picture on ";
        if (display) display->drm_show_picture(EDISPLAY_PIC_ON, EDISPLAY_HOME_UPDATE);
        LedsIdle();
    }
    if (ctx.factory_resetting.load() == 0 && !hdmi_shown && ctx.local_playing) notify_player(15);
}

void MsgServer::asyncIncMediaNum()
{
    // For other threads: the change runs later, on the server loop.
    loop()->QueueInLoop([this] { IncMediaNum(); });
}

void MsgServer::asyncDecMediaNum(bool keep_screen)
{
    loop()->QueueInLoop([this, keep_screen] { DecMediaNum(keep_screen); });
}

// ---- windows

void MsgServer::ReleaseWindow(uint32_t p)
{
    std::shared_ptr<Display> display = ctx_->display.load();
    // The zoom ends with its source before the others move down into its window.
    if (zoomed_on(display.get(), p)) {
        LOG_CAUSED(DEBUG) << " rbtn_dclick_ch " << p << " quit";
        display->set_zoom(false, -1);
        if (!airplay_players_.empty()) update_airplay_frame_cache(false);
    }
    // Each kind of source above p moves down one window.
    UpdateSenderDisplayList(p);
    UpdateAirplayDisplayList(p);
    UpdateHdmiInDisplayList(p);
    UpdateMiracastDisplayList(p);
    // Multishow streams too: windows stay dense whatever the kinds.
    for (const std::shared_ptr<CConnInfo>& stream : multishow_) move_down(display.get(), *stream, p);
}

void MsgServer::UpdateSenderDisplayList(uint32_t p)
{
    std::shared_ptr<Display> display = ctx_->display.load();
    for (auto& entry : ctx_->display_pos_list) move_down(display.get(), *entry.second, p);
}

void MsgServer::UpdateHdmiInDisplayList(uint32_t p)
{
    const SourceHooks& hooks = source_hooks();
    if (is_multishow_non_sender(*ctx_) || !hooks.hdmi_source) return;
    std::shared_ptr<CConnInfo> hdmi = hooks.hdmi_source();
    if (hdmi) move_down(ctx_->display.load().get(), *hdmi, p);
}

void MsgServer::UpdateMiracastDisplayList(uint32_t p)
{
    std::shared_ptr<Display> display = ctx_->display.load();
    for (MiracastSource& source : miracast_) move_down(display.get(), *source.info, p);
}

void MsgServer::UpdateAirplayDisplayList(uint32_t p)
{
    std::shared_ptr<Display> display = ctx_->display.load();
    // Lowest window first, so that each kept picture moves into a window
    // already emptied.
    std::vector<CConnInfo*> moving;
    for (auto& entry : airplay_players_)
        if (entry.second.info->position > p) moving.push_back(entry.second.info.get());
    std::sort(moving.begin(), moving.end(),
              [](const CConnInfo* a, const CConnInfo* b) { return a->position < b->position; });
    // Example: with p = 1 and kept pictures in windows 3 and 2, the one in 2 moves to 1 first,
    // then the one in 3 moves to 2, so no picture is overwritten before it has moved.
    for (CConnInfo* info : moving) {
        const int from = static_cast<int>(info->position.load());
        move_down(display.get(), *info, p);
        move_airplay_frame(from, from - 1);
    }
}

void MsgServer::UpdateDisplayList(uint32_t p)
{
    // Unlike ReleaseWindow, this does not end a zoom and does not move HDMI input or multishow
    // streams.
    UpdateSenderDisplayList(p);
    UpdateAirplayDisplayList(p);
    UpdateMiracastDisplayList(p);
}

void MsgServer::asyncUpdateDisplayList(uint32_t p)
{
    loop()->QueueInLoop([this, p] { UpdateDisplayList(p); });
}

// ---- making room, ending everything

void MsgServer::NotifyQuit(bool hold, bool keep_screen, bool oldest_only)
{
    LOG_CAUSED(DEBUG) << "------";
    CMirrorCtrl& ctx = *ctx_;
    const SourceHooks& hooks = source_hooks();
    std::shared_ptr<CConnInfo> hdmi = hooks.hdmi_source ? hooks.hdmi_source() : nullptr;
    auto end_hdmi = [&] {
        // The capture state is set to 1 only while HDMI input is showable.
        if (hdmi_in_showable() && hooks.set_hdmi_capture_state) hooks.set_hdmi_capture_state(1);
    };

    // The kinds are checked in order (senders, AirPlay, HDMI input, Miracast), and only the first
    // source found in window 0 is ended.
    if (oldest_only) {
        // The source in window 0, whatever its kind.
        for (auto& [conn, info] : ctx.display_pos_list) {
            if (info->position != 0) continue;
            // These are copies, because conn and info refer into the list entry that DropMedia
            // erases.
            evpp::TCPConnPtr sender = conn;
            std::shared_ptr<CConnInfo> record = info;
            SendMsg(sender, MSG_VSTOP_SHARE);
            DropMedia(sender, record, false);
            return;
        }
        for (auto& [player, source] : airplay_players_) {
            if (source.info->position != 0) continue;
            EndAirplayPlayer(player, nullptr, !hold, keep_screen);
            return;
        }
        if (hdmi && hdmi == hdmi_started_ && hdmi->position == 0 && hdmi_in_showable()) {
            end_hdmi();
            return;
        }
        for (MiracastSource& source : miracast_) {
            if (source.info->position != 0) continue;
            // The record is copied, because the drop takes its entry off miracast_.
            std::shared_ptr<CConnInfo> record = source.info;
            MiracastDropMedia(record, false);
            return;
        }
        return;
    }

    // One window: at most one source of each kind is shown.
    if (!ctx.display_pos_list.empty()) {
        // A copy of the front entry, which DropMedia erases.
        auto [conn, info] = ctx.display_pos_list.front();
        SendMsg(conn, MSG_VSTOP_SHARE);
        // The screen is kept here whatever keep_screen says.
        DropMedia(conn, info, true);
    }
    if (!airplay_players_.empty())
        EndAirplayPlayer(airplay_players_.begin()->first, " airplay kick ip ", !hold, keep_screen);
    end_hdmi();
    // The loop ends only because each drop takes the front entry off the list.
    while (!miracast_.empty()) {
        std::shared_ptr<CConnInfo> record = miracast_.front().info;
        MiracastDropMedia(record, false);
    }
}

void MsgServer::asyncNotifyQuit(bool hold, bool keep_screen, bool oldest_only)
{
    loop()->QueueInLoop([this, hold, keep_screen, oldest_only] { NotifyQuit(hold, keep_screen, oldest_only); });
}

void MsgServer::stop_all()
{
    CMirrorCtrl& ctx = *ctx_;
    stop_all_airplay(nullptr);
    EndSendersAndMiracast();
    const SourceHooks& hooks = source_hooks();
    // HDMI input ends here only when it is used as a cast source.
    if (ctx.hdmi_as_cast_src && hdmi_in_showable() && hooks.set_hdmi_capture_state) hooks.set_hdmi_capture_state(1);
}

void MsgServer::asyncNotifyStopAll()
{
    loop()->QueueInLoop([this] { stop_all(); });
}

void MsgServer::deleteFrameFromDisplayList(int channel)
{
    remove_channel_frames(channel);
}

// ---- readers on other threads

int MsgServer::shown_sender_count() const
{
    // Only the size is read, under the same lock the loop thread holds when it changes the list.
    std::lock_guard<std::mutex> guard(sources_lock_);
    return static_cast<int>(ctx_->display_pos_list.size());
}
