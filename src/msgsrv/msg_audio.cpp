// Audio ownership: only one source's audio plays. The sources that want it
// wait on a stack whose top owns it; when the owner leaves, the one below
// gets it back. The one audio socket (port 39999) is the audio receive slot,
// bound to the owner while a TCP sender owns the audio.
#include <algorithm>

#include "config/config_file.h"
#include "evpp/udp/udp_server.h"
#include "log/Logging.h"
#include "main.h"
#include "msgsrv/msg_protocol.h"
#include "msgsrv/msg_server.h"
#include "msgsrv/server_log.h"
#include "msgsrv/source_hooks.h"
#include "rkdrm/display.h"

namespace {

// The name a source's sender gave, fit for the log.
std::string sender_name(const CConnInfo& info)
{
    return log_text(std::string(info.info.name, strnlen(info.info.name, sizeof(info.info.name))));
}

} // namespace

// ---- the stack (changed on the loop, under the sources lock)

void MsgServer::RemoveAudio(const std::shared_ptr<CConnInfo>& info)
{
    std::lock_guard<std::mutex> guard(sources_lock_);
    ctx_->audio_pos_list.remove(info);
}

void MsgServer::PushAudio(const std::shared_ptr<CConnInfo>& info)
{
    std::lock_guard<std::mutex> guard(sources_lock_);
    auto& stack = ctx_->audio_pos_list;
    stack.remove(info);
    stack.push_back(info);
    info->audio_on = 1;
}

void MsgServer::QueueAudio(const std::shared_ptr<CConnInfo>& info)
{
    std::lock_guard<std::mutex> guard(sources_lock_);
    auto& stack = ctx_->audio_pos_list;
    stack.remove(info);
    if (stack.empty()) {
        LOG_CAUSED(DEBUG) << " audio_pos_list.back is null...";
        stack.push_back(info);
    } else {
        LOG_CAUSED(DEBUG) << " audio_pos_list.back is not null...";
        stack.insert(std::prev(stack.end()), info);
    }
}

void MsgServer::PlaceAudio(const std::shared_ptr<CConnInfo>& info)
{
    std::shared_ptr<Display> display = ctx_->display.load();
    if (display && display->zoomed() && display->zoomed_ch() != static_cast<int>(info->position.load())) {
        QueueAudio(info);
        return;
    }
    NotifyCurentAudioStop();
    PushAudio(info);
}

void MsgServer::HandAudioOver(const std::shared_ptr<CConnInfo>& info)
{
    RemoveAudio(info);
    info->audio_on = 0;
    NotifyLastAudioStart();
}

void MsgServer::StartAudioReceive(const std::shared_ptr<CConnInfo>& info)
{
    CMirrorCtrl& ctx = *ctx_;
    std::shared_ptr<evpp::udp::UdpServer> server = ctx.udp_server.load();
    if (server && ctx.audio_udp_sock[1] > 0)
        server->Start(ctx.dec_ch_num.load(), ctx.audio_udp_sock[1], ctx.audio_udp_sock[0],
                      std::make_shared<evpp::Any>(info));
}

void MsgServer::StopAudioReceive()
{
    if (std::shared_ptr<evpp::udp::UdpServer> server = ctx_->udp_server.load()) server->Stop(ctx_->dec_ch_num.load());
}

void MsgServer::ClearPcm()
{
    CMirrorCtrl& ctx = *ctx_;
    MutexLockGuard guard(ctx.pcm_lock);
    if (ctx.pcm_buf) ctx.pcm_buf->clear();
}

void MsgServer::SetAirplayVolume(int volume)
{
    const SourceHooks& hooks = source_hooks();
    if (hooks.set_airplay_volume) hooks.set_airplay_volume(volume);
}

// ---- readers on the receive thread

bool MsgServer::IsNotLastAudio(const std::shared_ptr<CConnInfo>& info) const
{
    if (!info) return false;
    std::lock_guard<std::mutex> guard(sources_lock_);
    const auto& stack = ctx_->audio_pos_list;
    return stack.empty() || !stack.back() || stack.back()->udp_port != info->udp_port;
}

void MsgServer::NotifyAudioStop(const std::shared_ptr<CConnInfo>& info)
{
    if (!info || !is_tcp_sender_kind(info->kind)) return;
    evpp::TCPConnPtr conn;
    {
        std::lock_guard<std::mutex> guard(sources_lock_);
        // The receive thread judged the sound before it got here: should the
        // source have become the owner meanwhile, a stop now would leave the
        // owner refused and its sender silent.
        if (IsAudioOwner(info)) return;
        for (const auto& entry : ctx_->display_pos_list)
            if (entry.second == info) conn = entry.first;
        if (conn) info->audio_on = 0;
    }
    if (!conn) return;
    LOG_DEBUG << "------sender " << conn->remote_addr() << " stop audio";
    SendMsg(conn, MSG_ASTOP_SHARE);
}

void MsgServer::RebindAudio()
{
    std::shared_ptr<CConnInfo> owner;
    {
        std::lock_guard<std::mutex> guard(sources_lock_);
        if (!ctx_->audio_pos_list.empty()) owner = ctx_->audio_pos_list.back();
    }
    if (owner) StartAudioReceive(owner);
}

// ---- hand-over

void MsgServer::NotifyCurentAudioStop()
{
    LOG_CAUSED(DEBUG) << "------";
    CMirrorCtrl& ctx = *ctx_;
    if (ctx.audio_pos_list.empty()) return;
    ClearPcm();
    std::shared_ptr<CConnInfo> top = ctx.audio_pos_list.back();
    if (!top || !top->audio_on) return;
    const uint32_t kind = top->kind;
    if (is_tcp_sender_kind(kind)) {
        auto found = FindShown(top.get());
        if (found == ctx.display_pos_list.end()) return;
        top->audio_on = 0;
        LOG_CAUSED(DEBUG) << "------sender " << found->first->remote_addr() << " stop audio";
        StopAudioReceive();
        SendMsg(found->first, MSG_ASTOP_SHARE);
    } else if (kind == CONN_KIND_HDMI_IN) {
        LOG_CAUSED(DEBUG) << "------hdmi in" << " stop audio";
        top->audio_on = 0;
    } else if (kind == CONN_KIND_AIRPLAY) {
        for (const auto& [player, source] : airplay_players_) {
            if (source.info != top) continue;
            LOG_CAUSED(DEBUG) << "------airplay " << source.address << " stop audio";
            top->audio_on = 0;
            SetAirplayVolume(-1);
        }
    } else if (kind == CONN_KIND_MIRACAST) {
        LOG_CAUSED(DEBUG) << "------miracast:" << sender_name(*top) << " stop audio";
        top->audio_on = 0;
        if (const SourceHooks& hooks = source_hooks(); hooks.miracast_audio_mute) hooks.miracast_audio_mute(top, 1);
    }
}

void MsgServer::NotifyLastAudioStart()
{
    LOG_CAUSED(DEBUG) << "------";
    CMirrorCtrl& ctx = *ctx_;
    if (ctx.audio_pos_list.empty()) return;
    ClearPcm();
    std::shared_ptr<CConnInfo> top = ctx.audio_pos_list.back();
    if (!top || top->audio_on) return;
    const uint32_t kind = top->kind;
    if (kind == CONN_KIND_MIRACAST) {
        LOG_CAUSED(DEBUG) << "------miracast:" << sender_name(*top) << " start audio";
        top->audio_on = 1;
        if (const SourceHooks& hooks = source_hooks(); hooks.miracast_audio_mute) hooks.miracast_audio_mute(top, 0);
    } else if (kind == CONN_KIND_HDMI_IN) {
        LOG_CAUSED(DEBUG) << "------hdmi in " << " start audio";
        top->audio_on = 1;
    } else if (kind == CONN_KIND_AIRPLAY) {
        LOG_CAUSED(DEBUG) << "------airplay " << " start audio";
        top->audio_on = 1;
        SetAirplayVolume(ctx.volume.load());
    } else if (is_tcp_sender_kind(kind)) {
        // The sender owns the audio once it answers with its own start.
        auto found = FindShown(top.get());
        if (found == ctx.display_pos_list.end()) return;
        LOG_CAUSED(DEBUG) << "------" << found->first->remote_addr() << " start audio";
        SendMsg(found->first, MSG_ASTART_SHARE);
    }
}

// ---- a TCP sender's own messages

void MsgServer::AudioStartShare(const evpp::TCPConnPtr& conn, std::shared_ptr<CConnInfo>& info)
{
    if (info->audio_on || !info->video_on) return;
    RemoveAudio(info);
    std::shared_ptr<Display> display = ctx_->display.load();
    if (display && display->zoomed() && display->zoomed_ch() != static_cast<int>(info->position.load())) {
        // Another window is zoomed: the sender waits under its owner.
        SendMsg(conn, MSG_ASTOP_SHARE);
        QueueAudio(info);
        return;
    }
    NotifyCurentAudioStop();
    // The owner is marked before its audio port is read: the sound it sent
    // with its start may be waiting there already.
    PushAudio(info);
    StartAudioReceive(info);
    SetAirplayVolume(-1);
    LOG_CAUSED(DEBUG) << " MSG_ASTART_SHARE";
}

void MsgServer::AudioStopShare(const evpp::TCPConnPtr&, std::shared_ptr<CConnInfo>& info)
{
    if (!info->audio_on) return;
    StopAudioReceive();
    HandAudioOver(info);
    LOG_CAUSED(DEBUG) << " MSG_ASTOP_SHARE";
}
