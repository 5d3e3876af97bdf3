// The moderator's view and commands (list the sources, start and stop one's
// video or audio, show one alone), the encoder-size notices that keep the
// maker's senders matched to their window, and input passback to the sender
// under the pointer.
#include <semaphore.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <thread>

#include "config/config_file.h"
#include "evpp/event_loop.h"
#include "log/Logging.h"
#include "main.h"
#include "mpp/Codec.h"
#include "msgsrv/msg_protocol.h"
#include "msgsrv/msg_server.h"
#include "msgsrv/server_log.h"
#include "netutil/netutil.h"
#include "receive/udp_receive.h"
#include "rkdrm/display.h"
#include "rkdrm/display_hooks.h"
#include "rkdrm/plane_lock.h"

namespace {

// UDP port on the sender's address that input passback datagrams go to.
constexpr int kPassbackPort = 59999;
// The HDMI input is listed and addressed under this address. CtrlSender tests it before any
// connection.
constexpr const char* kLocalHdmiIn = "127.0.0.1";
// The web side waits this long for the list.
constexpr int kListWaitSeconds = 5;

// Encoder sizes the senders are told, by size class.
struct EncoderSize {
    int size_class;
    int width;
    int height;
    int rate;
};
constexpr EncoderSize kClass4{4, 3840, 2160, 6144};
constexpr EncoderSize kClass5{5, 1920, 1080, 4096};
constexpr EncoderSize kClass6{6, 1280, 720, 2048};

// Any class other than 4 or 5 gets class 6, so 0 or 7 both give 1280x720 at rate 2048.
const EncoderSize& encoder_size(int size_class)
{
    return size_class == 4 ? kClass4 : size_class == 5 ? kClass5 : kClass6;
}

// "ip:port" without its port.
std::string address_of(const evpp::TCPConnPtr& conn)
{
    const std::string& text = conn->remote_addr();
    const size_t colon = text.rfind(':');
    return colon == std::string::npos ? text : text.substr(0, colon);
}

// The type text shown in the moderator's list; kinds not named here show as "unknow".
const char* type_of_kind(uint32_t kind)
{
    switch (kind) {
    case CONN_KIND_ANDROID:
        return "android";
    case CONN_KIND_WINDOWS:
        return "win sender";
    case CONN_KIND_DONGLE:
        return "dongle";
    default:
        return "unknow";
    }
}

// Truncates to capacity - 1 bytes and always terminates, so capacity must be at least 1.
void copy_text(char* out, size_t capacity, const char* text, size_t length)
{
    const size_t n = std::min(length, capacity - 1);
    memcpy(out, text, n);
    out[n] = '\0';
}

std::shared_ptr<MsgServer> the_server()
{
    // Copied first, so the control object stays alive while its server slot is read. The result is
    // null when either is missing.
    std::shared_ptr<CMirrorCtrl> ctx = spMirrorCtrlPtr;
    return ctx ? ctx->msg_server.load() : nullptr;
}

} // namespace

// ---- the list

void MsgServer::GetSenderInfo(sem_t* sem, std::vector<tagPresentationSender>* out)
{
    // Runs on the server loop, queued by asyncGetSenderInfo or compere_mode_read, so the source
    // maps are read without a lock. The list has TCP senders first, then AirPlay, Miracast and the
    // HDMI input.
    CMirrorCtrl& ctx = *ctx_;
    const uint32_t windows = static_cast<uint32_t>(ctx.dec_ch_num.load());
    // A null record lists its play flags as 0, as for the HDMI input when no hook gives its
    // record.
    auto add = [&](const std::string& ip, const char* type, const char* name, size_t name_len, const CConnInfo* info) {
        tagPresentationSender record{};
        copy_text(record.ip, sizeof record.ip, ip.data(), ip.size());
        copy_text(record.type, sizeof record.type, type, strlen(type));
        copy_text(record.name, sizeof record.name, name, name_len);
        record.play_video = info ? info->video_on.load() : 0;
        record.play_audio = info ? info->audio_on.load() : 0;
        record.window_count = windows;
        out->push_back(record);
    };
    // A name may fill its buffer without a terminator, so its length is bounded by the buffer.
    auto name_of = [](const CConnInfo& info) { return strnlen(info.info.name, sizeof(info.info.name)); };

    if (out) {
        for (const auto& [conn, info] : conn_map_)
            if (info) add(address_of(conn), type_of_kind(info->kind), info->info.name, name_of(*info), info.get());
        for (const auto& entry : airplay_players_) {
            const CConnInfo& info = *entry.second.info;
            add(entry.second.address, "airplay", info.info.name, name_of(info), &info);
        }
        for (const MiracastSource& source : miracast_)
            add(source.ip, "miracast", source.info->info.name, name_of(*source.info), source.info.get());
        const SourceHooks& hooks = source_hooks();
        // The HDMI input is listed only while it is both showable and configured as a cast source,
        // even when the hook gives no record.
        if (hdmi_in_showable() && ctx.hdmi_as_cast_src) {
            std::shared_ptr<CConnInfo> hdmi = hooks.hdmi_source ? hooks.hdmi_source() : nullptr;
            const char* name = "local hdmi in";
            add(kLocalHdmiIn, "hdmi in", name, strlen(name), hdmi.get());
        }
    }
    // Posted even with a null list, so a waiter always wakes.
    if (sem) sem_post(sem);
}

void MsgServer::asyncGetSenderInfo(sem_t* sem, std::vector<tagPresentationSender>* out)
{
    // sem and out must stay valid until the loop runs the call.
    loop()->QueueInLoop([this, sem, out] { GetSenderInfo(sem, out); });
}

// ---- commands

void MsgServer::CtrlSender(const std::string& name, tagPresentationCtrlCmd cmd)
{
    // Matching order: the HDMI address, then the first TCP connection at that address, then every
    // AirPlay player at it. Miracast peers are reached only when no TCP sender matched, and
    // AirPlay and Miracast may both act on one address.
    CMirrorCtrl& ctx = *ctx_;
    const SourceHooks& hooks = source_hooks();
    // The HDMI input answers to the local address while it may be shown.
    if (name == kLocalHdmiIn && hdmi_in_showable()) {
        // While the HDMI input is showable but not a cast source, a command to its address is
        // dropped rather than looked up among connections.
        if (!ctx.hdmi_as_cast_src) return;
        std::shared_ptr<CConnInfo> hdmi = hooks.hdmi_source ? hooks.hdmi_source() : nullptr;
        CtrlHdmiIn(hdmi, cmd);
        return;
    }
    for (auto& [conn, info] : conn_map_) {
        if (!info || address_of(conn) != name) continue;
        // Owning copies keep the connection and record alive through the command, whatever it does
        // to the map entry.
        evpp::TCPConnPtr sender = conn;
        std::shared_ptr<CConnInfo> record = info;
        CtrlTcpSender(sender, record, cmd);
        return;
    }
    // Players are gathered first, so the walk over airplay_players_ is over before any command,
    // such as ending a player, runs.
    std::vector<std::pair<_Player_s*, std::shared_ptr<CConnInfo>>> players;
    for (const auto& entry : airplay_players_)
        if (entry.second.address == name) players.emplace_back(entry.first, entry.second.info);
    for (auto& [player, info] : players) CtrlAirplay(player, info, cmd);
    for (MiracastSource& source : miracast_) {
        if (source.ip != name) continue;
        std::shared_ptr<CConnInfo> record = source.info;
        CtrlMiracast(record, cmd);
        return;
    }
}

void MsgServer::asyncCtrlSender(const char* name, tagPresentationCtrlCmd cmd)
{
    if (!name) return;
    // The text travels with the call: the caller's buffer may be gone by then.
    std::string copy(name, strnlen(name, 64));
    loop()->QueueInLoop([this, copy = std::move(copy), cmd] { CtrlSender(copy, cmd); });
}

bool MsgServer::IsAudioOwner(const std::shared_ptr<CConnInfo>& info) const
{
    // The owner is the last entry of the audio stack, and only while its audio is on. A null
    // record is never the owner.
    const auto& stack = ctx_->audio_pos_list;
    return info && info->audio_on && !stack.empty() && stack.back() == info;
}

void MsgServer::CtrlHdmiIn(std::shared_ptr<CConnInfo>& info, tagPresentationCtrlCmd cmd)
{
    const SourceHooks& hooks = source_hooks();
    // Video start only logs here; video stop just sets the capture state to 1 through the hook.
    switch (cmd) {
    case EN_CTRL_CMD_VIDEO_START:
        LOG_DEBUG << " hdmi in MSG_VSTART_SHARE ";
        break;
    case EN_CTRL_CMD_VIDEO_STOP:
        if (hooks.set_hdmi_capture_state) hooks.set_hdmi_capture_state(1);
        LOG_DEBUG << " hdmi in MSG_VSTOP_SHARE ";
        break;
    case EN_CTRL_CMD_AUDIO_START:
        if (!info) break;
        // Removed before being pushed, so the input ends on top of the stack once; the current
        // audio is told to stop in between.
        RemoveAudio(info);
        NotifyCurentAudioStop();
        PushAudio(info);
        LOG_DEBUG << " hdmi in MSG_ASTART_SHARE ";
        break;
    case EN_CTRL_CMD_AUDIO_STOP:
        if (!info) break;
        // Only the owner hands the audio over; any other source just has its flag cleared.
        if (IsAudioOwner(info))
            HandAudioOver(info);
        else
            info->audio_on = 0;
        LOG_DEBUG << " hdmi in MSG_ASTOP_SHARE ";
        break;
    case SINGLE_DISPLAY:
        if (!info) break;
        do_single_cmd(nullptr, info);
        LOG_DEBUG << " SINGLE_DISPLAY ";
        break;
    default:
        LOG_ERROR << " =====unknow cmd====== ";
        break;
    }
}

void MsgServer::CtrlTcpSender(const evpp::TCPConnPtr& conn, std::shared_ptr<CConnInfo>& info,
                              tagPresentationCtrlCmd cmd)
{
    switch (cmd) {
    case EN_CTRL_CMD_VIDEO_START:
        // Only the request is sent; the sender's own reply drives what follows.
        SendMsg(conn, MSG_VSTART_SHARE);
        LOG_DEBUG << " send MSG_VSTART_SHARE " << " to " << address_of(conn);
        break;
    case EN_CTRL_CMD_VIDEO_STOP:
        SendMsg(conn, MSG_VSTOP_SHARE);
        DropMedia(conn, info, false);
        LOG_DEBUG << " send MSG_VSTOP_SHARE ";
        break;
    case EN_CTRL_CMD_AUDIO_START:
        // An audio start is ignored while the sender's video is off.
        if (!info->video_on) break;
        SendMsg(conn, MSG_ASTART_SHARE);
        LOG_DEBUG << " send MSG_ASTART_SHARE ";
        break;
    case EN_CTRL_CMD_AUDIO_STOP:
        // Only the owner's stop unbinds the audio socket and hands it on.
        if (IsAudioOwner(info)) {
            StopAudioReceive();
            HandAudioOver(info);
        } else {
            info->audio_on = 0;
        }
        // The stop message goes out whether or not the sender owned the audio.
        SendMsg(conn, MSG_ASTOP_SHARE);
        LOG_DEBUG << " send MSG_ASTOP_SHARE ";
        break;
    case SINGLE_DISPLAY:
        do_single_cmd(conn, info);
        LOG_DEBUG << " SINGLE_DISPLAY ";
        break;
    default:
        LOG_ERROR << " =====unknow cmd====== ";
        break;
    }
}

void MsgServer::CtrlAirplay(_Player_s* player, std::shared_ptr<CConnInfo>& info, tagPresentationCtrlCmd cmd)
{
    CMirrorCtrl& ctx = *ctx_;
    switch (cmd) {
    // Nothing is done for an AirPlay video start.
    case EN_CTRL_CMD_VIDEO_START:
        break;
    case EN_CTRL_CMD_VIDEO_STOP:
        EndAirplayPlayer(player, nullptr, true, false);
        LOG_DEBUG << " airplay EN_CTRL_CMD_VIDEO_STOP";
        break;
    case EN_CTRL_CMD_AUDIO_START:
        NotifyCurentAudioStop();
        // The AirPlay volume is set to the box volume before the player takes the audio.
        SetAirplayVolume(ctx.volume.load());
        PushAudio(info);
        LOG_DEBUG << " airplay EN_CTRL_CMD_AUDIO_START";
        break;
    case EN_CTRL_CMD_AUDIO_STOP:
        // The volume belongs to the AirPlay sender that owns the audio.
        if (IsAudioOwner(info)) {
            // -1 is the value written when no AirPlay sender owns the audio; do_single_cmd writes
            // it for every other kind.
            SetAirplayVolume(-1);
            HandAudioOver(info);
        } else {
            info->audio_on = 0;
        }
        LOG_DEBUG << " airplay EN_CTRL_CMD_AUDIO_STOP";
        break;
    case SINGLE_DISPLAY:
        do_single_cmd(nullptr, info);
        LOG_DEBUG << " airplay SINGLE_DISPLAY ";
        break;
    default:
        LOG_ERROR << " =====airplay unknow cmd====== ";
        break;
    }
}

void MsgServer::CtrlMiracast(std::shared_ptr<CConnInfo>& info, tagPresentationCtrlCmd cmd)
{
    switch (cmd) {
    // Nothing is done for a Miracast video start.
    case EN_CTRL_CMD_VIDEO_START:
        break;
    case EN_CTRL_CMD_VIDEO_STOP:
        MiracastDropMedia(info, false);
        LOG_DEBUG << " miracast EN_CTRL_CMD_VIDEO_STOP";
        break;
    case EN_CTRL_CMD_AUDIO_START:
        NotifyCurentAudioStop();
        PushAudio(info);
        LOG_DEBUG << " miracast EN_CTRL_CMD_AUDIO_START";
        break;
    case EN_CTRL_CMD_AUDIO_STOP:
        if (IsAudioOwner(info))
            HandAudioOver(info);
        else
            info->audio_on = 0;
        LOG_DEBUG << " miracast EN_CTRL_CMD_AUDIO_STOP";
        break;
    case SINGLE_DISPLAY:
        do_single_cmd(nullptr, info);
        LOG_DEBUG << " miracast SINGLE_DISPLAY ";
        break;
    default:
        LOG_ERROR << " =====miracast unknow cmd====== ";
        break;
    }
}

// ---- one source alone

void MsgServer::do_single_cmd(const evpp::TCPConnPtr& conn, std::shared_ptr<CConnInfo>& info)
{
    CMirrorCtrl& ctx = *ctx_;
    const SourceHooks& hooks = source_hooks();
    if (ctx.media_num.load() >= 1) {
        // The display composes no half-changed set of windows meanwhile.
        ContextLock layout(&CMirrorCtrl::layout_lock);
        LOG_CAUSED(DEBUG) << "------len " << ctx.display_pos_list.size();
        // AirPlay players other than the chosen one stop first, under the same layout lock.
        stop_all_airplay(info);
        for (;;) {
            // The search restarts after each drop, so DropMedia must remove the entry from
            // display_pos_list or this loop never ends. With a null conn, every entry with a
            // connection is dropped.
            auto other = std::find_if(ctx.display_pos_list.begin(), ctx.display_pos_list.end(),
                                      [&conn](const auto& entry) { return entry.first != conn; });
            if (other == ctx.display_pos_list.end()) break;
            auto [sender, record] = *other;
            SendMsg(sender, MSG_VSTOP_SHARE);
            DropMedia(sender, record, true);
        }
        // The HDMI input and the Miracast peers, unlike the senders above,
        // let the home picture back when the last of them leaves: the
        // screen is not left dark should the chosen source not start.
        std::shared_ptr<CConnInfo> hdmi = hooks.hdmi_source ? hooks.hdmi_source() : nullptr;
        // The HDMI input stops only when it is not the chosen source and is in use as a cast
        // source.
        if (hdmi && hdmi != info && ctx.hdmi_as_cast_src && hdmi_in_showable()) {
            HdmiStopMedia(nullptr, hdmi, false);
            if (hooks.set_hdmi_capture_state) hooks.set_hdmi_capture_state(1);
        }
        for (;;) {
            // MiracastDropMedia must take the peer out of miracast_ for this loop to end.
            auto other = std::find_if(miracast_.begin(), miracast_.end(),
                                      [&info](const MiracastSource& source) { return source.info != info; });
            if (other == miracast_.end()) break;
            std::shared_ptr<CConnInfo> record = other->info;
            MiracastDropMedia(record, false);
        }
    }
    const uint32_t kind = info->kind;
    // Only TCP senders are restarted here. StartMedia returning 1 hides the home picture, and
    // audio is requested only while it is off.
    if (conn && kind != CONN_KIND_AIRPLAY && kind != CONN_KIND_MIRACAST && kind != CONN_KIND_HDMI_IN) {
        if (!info->video_on && StartMedia(conn, info) == 1) HidePicture();
        if (!info->audio_on) SendMsg(conn, MSG_ASTART_SHARE);
    }
    // Only a chosen AirPlay source keeps the box volume; for any other kind it is -1.
    SetAirplayVolume(kind == CONN_KIND_AIRPLAY ? ctx.volume.load() : -1);
    ClearPcm();
}

// ---- encoder-size notices

void MsgServer::SendEncoderReset(const evpp::TCPConnPtr& conn, CConnInfo& info, int size_class)
{
    // The size is stored in the record even when there is no connection to send it on.
    const EncoderSize& size = encoder_size(size_class);
    info.info.encWidth = size.width;
    info.info.encHeight = size.height;
    uint8_t frame[kMsgFrameEncoderReset];
    const size_t length = encode_encoder_reset(frame, size.size_class, size.rate);
    if (conn) conn->Send(frame, length);
}

// Resizes every shown sender to suit the window count. One window gives class 4, only to a UHD
// sender; a non-UHD one is left untouched. 2 to 4 windows give class 5, and more give class 6: 3
// windows send 1920x1080 at rate 4096. A zoomed window keeps its size.
void MsgServer::NotifySenderChangeRes()
{
    CMirrorCtrl& ctx = *ctx_;
    const int shown = ctx.media_num.load();
    if (shown <= 0 || ctx.display_pos_list.empty()) return;
    if (shown == 1) {
        auto& [conn, info] = ctx.display_pos_list.front();
        LOG_CAUSED(DEBUG) << "cli_support_4k " << info->uhd << " w " << kClass4.width << " h " << kClass4.height
                          << " name "
                          << log_text(std::string(info->info.name, strnlen(info->info.name, sizeof(info->info.name))));
        if (info->uhd) SendEncoderReset(conn, *info, kClass4.size_class);
        return;
    }
    const int size_class = shown <= 4 ? kClass5.size_class : kClass6.size_class;
    std::shared_ptr<Display> display = ctx.display.load();
    for (auto& [conn, info] : ctx.display_pos_list) {
        // The zoomed window is matched by its position and skipped.
        if (display && display->zoomed() && display->zoomed_ch() == static_cast<int>(info->position.load())) continue;
        SendEncoderReset(conn, *info, size_class);
    }
}

void MsgServer::asyncNotifySenderChangeRes()
{
    loop()->QueueInLoop([this] { NotifySenderChangeRes(); });
}

void MsgServer::NotifySenderChangeResCh(int position)
{
    // Windows 0 to 8 only; anything else does nothing.
    if (position < 0 || position > 8) return;
    CMirrorCtrl& ctx = *ctx_;
    const uint32_t window = static_cast<uint32_t>(position);
    for (auto& [conn, info] : ctx.display_pos_list) {
        if (info->position != window) continue;
        evpp::TCPConnPtr sender = conn;
        std::shared_ptr<CConnInfo> record = info;
        // A sender in that window whose audio is off is asked to start its audio. The 20 ms sleep
        // holds the loop before the reset goes out.
        if (!record->audio_on) {
            NotifyCurentAudioStop();
            SendMsg(sender, MSG_ASTART_SHARE);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            LOG_CAUSED(DEBUG) << "------sender " << sender->remote_addr() << " start audio";
        }
        // The window's sender gets class 4 when UHD, else class 5, whatever the window count.
        SendEncoderReset(sender, *record, record->uhd ? kClass4.size_class : kClass5.size_class);
        return;
    }
    // An AirPlay player in the window takes the audio even if it already has it; the audio_on test
    // of the other branches is not made.
    for (auto& entry : airplay_players_) {
        std::shared_ptr<CConnInfo> info = entry.second.info;
        if (info->position != window) continue;
        NotifyCurentAudioStop();
        LOG_CAUSED(DEBUG) << " airplay stat audio " << entry.second.address;
        SetAirplayVolume(ctx.volume.load());
        PushAudio(info);
        return;
    }
    const SourceHooks& hooks = source_hooks();
    std::shared_ptr<CConnInfo> hdmi = hooks.hdmi_source ? hooks.hdmi_source() : nullptr;
    // No return follows, so a Miracast peer at the same window is still looked for.
    if (hdmi && hdmi->position == window && !hdmi->audio_on && ctx.hdmi_as_cast_src && hdmi_in_showable()) {
        NotifyCurentAudioStop();
        LOG_CAUSED(DEBUG) << " hdmi stat audio ";
        PushAudio(hdmi);
    }
    for (MiracastSource& source : miracast_) {
        if (source.info->position != window || source.info->audio_on) continue;
        std::shared_ptr<CConnInfo> info = source.info;
        NotifyCurentAudioStop();
        PushAudio(info);
        return;
    }
}

void MsgServer::asyncNotifySenderChangeResCh(int position)
{
    loop()->QueueInLoop([this, position] { NotifySenderChangeResCh(position); });
}

// ---- input passback

int MsgServer::update_passback_addr(int position)
{
    // Negative positions are not refused here; they match no source and give -1.
    if (position > 8) return -1;
    std::string text;
    {
        // display_pos_list is read under sources_lock_, as the passback calls may come from
        // outside the loop.
        std::lock_guard<std::mutex> guard(sources_lock_);
        for (const auto& [conn, info] : ctx_->display_pos_list) {
            if (static_cast<int>(info->position.load()) != position) continue;
            text = conn->remote_addr();
            break;
        }
    }
    if (text.empty()) return -1;
    const size_t colon = text.rfind(':');
    // An address with no host part before the colon leaves the last target in place and still
    // reports success.
    if (colon == std::string::npos || colon == 0) return 0; // the current address stays
    const std::string ip = text.substr(0, colon);
    std::lock_guard<std::mutex> guard(passback_lock_);
    // Cleared before filling, so no byte of the previous target remains.
    memset(&passback_addr_, 0, sizeof passback_addr_);
    hh_make_sockAddr(&passback_addr_, ip.c_str(), kPassbackPort);
    return 0;
}

int MsgServer::send_input_passback(int position, unsigned char* data, int len)
{
    // Refuses when nothing is shown or the position is negative. The target is then looked up
    // again for each datagram, so it follows whichever sender now holds that window.
    const int shown = ctx_->media_num.load();
    if (shown == 0 || position < 0) {
        LOG_DEBUG << " error param,media_num " << shown << " ch " << position;
        return -1;
    }
    if (!data || len <= 0) return -1;
    {
        std::lock_guard<std::mutex> guard(passback_lock_);
        // An fd of 0 counts as no socket, as in every passback check.
        if (passback_fd_ <= 0) return -1;
    }
    // The address is set and then used under separate locks; a prepare_input_passback between them
    // may change the target.
    if (update_passback_addr(position) != 0) return -1;
    std::lock_guard<std::mutex> guard(passback_lock_);
    return hh_udp_write(passback_fd_, reinterpret_cast<const char*>(data), len, &passback_addr_);
}

int MsgServer::prepare_input_passback()
{
    CMirrorCtrl& ctx = *ctx_;
    LOG_DEBUG << " display_pos_list len " << ctx.display_pos_list.size();
    // Only with exactly one shown source, and only a TCP sender, is passback set up.
    if (ctx.media_num.load() != 1 || ctx.display_pos_list.size() != 1) return -1;
    const auto& [conn, info] = ctx.display_pos_list.front();
    if (!is_tcp_sender_kind(info->kind)) return -1;
    {
        std::lock_guard<std::mutex> guard(passback_lock_);
        // Closed first because prepare_input_passback_fd refuses when a socket is already open.
        if (passback_fd_ >= 0) ::close(passback_fd_);
        passback_fd_ = -1;
    }
    if (prepare_input_passback_fd() != 0) return -1;
    // The target comes from the single sender's window.
    return update_passback_addr(static_cast<int>(info->position.load()));
}

// Sends to whatever target was set last, without looking up the sender again.
int MsgServer::send_input_passback(unsigned char* data, int len)
{
    if (ctx_->media_num.load() != 1 || !data || len <= 0) return -1;
    std::lock_guard<std::mutex> guard(passback_lock_);
    if (passback_fd_ <= 0) return -1;
    return hh_udp_write(passback_fd_, reinterpret_cast<const char*>(data), len, &passback_addr_);
}

void MsgServer::get_decoded_res(int& w, int& h)
{
    CMirrorCtrl& ctx = *ctx_;
    // w and h are left as they came unless exactly one TCP sender with a codec is shown.
    if (ctx.media_num.load() != 1 || ctx.display_pos_list.size() != 1) return;
    const std::shared_ptr<CConnInfo>& info = ctx.display_pos_list.front().second;
    if (is_tcp_sender_kind(info->kind) && info->codec) info->codec->get_decoded_res(w, h);
}

// ---- the web side's calls and the other parts' entries

int compere_mode_read(tagPresentationSender* out, int capacity)
{
    std::shared_ptr<MsgServer> server = the_server();
    if (!server) return -1;
    // Shared with the posted call, which may outlive a wait that gave up.
    struct Request {
        sem_t done;
        std::vector<tagPresentationSender> list;
        Request() { sem_init(&done, 0, 0); }
        ~Request() { sem_destroy(&done); }
    };
    // The list is filled on the server loop, not on this caller's thread.
    auto request = std::make_shared<Request>();
    server->loop()->QueueInLoop([server, request] { server->GetSenderInfo(&request->done, &request->list); });
    struct timespec until = {};
    // sem_timedwait takes an absolute CLOCK_REALTIME deadline; the 5 seconds are counted from
    // here.
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += kListWaitSeconds;
    int waited;
    // An interrupted wait retries against the same deadline, so the total wait stays at 5 seconds.
    while ((waited = sem_timedwait(&request->done, &until)) != 0 && errno == EINTR) {
    }
    if (waited != 0) {
        LOG_ERROR << " sender list not answered";
        return -1;
    }
    // A negative capacity counts as 0. A list of 5 with capacity 3 copies 3, and a null out
    // returns 0.
    const int count = std::min(static_cast<int>(request->list.size()), std::max(capacity, 0));
    if (count > 0 && out) memcpy(out, request->list.data(), sizeof(tagPresentationSender) * static_cast<size_t>(count));
    return out ? count : 0;
}

int compere_mode_ctrl(const char* ipaddr, tagPresentationCtrlCmd cmd)
{
    if (!ipaddr) return -1;
    LOG_DEBUG << " ipaddr " << ipaddr << " cmd " << static_cast<uint32_t>(cmd);
    std::shared_ptr<MsgServer> server = the_server();
    if (!server) return -1;
    // Returns 0 once the command is queued, not whether any source matched.
    server->asyncCtrlSender(ipaddr, cmd);
    return 0;
}

void install_msg_server_hooks()
{
    DisplayHooks& display = display_hooks();
    // Each hook looks the server up when called, so it does nothing, or gives 0 or false, while no
    // server is published.
    display.notify_sender_change_res_ch = [](int position) {
        if (std::shared_ptr<MsgServer> server = the_server()) server->asyncNotifySenderChangeResCh(position);
    };
    display.notify_sender_change_res = [] {
        if (std::shared_ptr<MsgServer> server = the_server()) server->asyncNotifySenderChangeRes();
    };
    display.source_map_size = [] {
        std::shared_ptr<MsgServer> server = the_server();
        return server ? server->shown_sender_count() : 0;
    };
    ReceiveHooks& receive = receive_hooks();
    receive.is_not_last_audio = [](const std::shared_ptr<CConnInfo>& source) {
        std::shared_ptr<MsgServer> server = the_server();
        return server ? server->IsNotLastAudio(source) : false;
    };
    receive.notify_audio_stop = [](const std::shared_ptr<CConnInfo>& source) {
        if (std::shared_ptr<MsgServer> server = the_server()) server->NotifyAudioStop(source);
    };
    receive.rebind_audio = [] {
        if (std::shared_ptr<MsgServer> server = the_server()) server->RebindAudio();
    };
}
