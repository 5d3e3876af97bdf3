// What the message server does on each message a sender sends.
#include <chrono>
#include <cstring>
#include <string>

#include "config/config_file.h"
#include "evpp/buffer.h"
#include "log/Logging.h"
#include "main.h"
#include "msgsrv/msg_protocol.h"
#include "msgsrv/msg_server.h"
#include "msgsrv/server_log.h"
#include "rkdrm/display.h"
#include "rkdrm/display_hooks.h"
#include "unicast/unicast.h"

namespace {

// Anything not recognised as the Android, multishow TCP or Windows kind is logged as a dongle.
const char* kind_text(uint32_t kind)
{
    switch (kind) {
    case CONN_KIND_ANDROID:
        return " is android";
    case CONN_KIND_MULTISHOW_TCP:
        return " is multishow uni";
    case CONN_KIND_WINDOWS:
        return " is win";
    default:
        return " is dongle";
    }
}

// The sender's address without its port.
std::string peer_address(const evpp::TCPConnPtr& conn)
{
    const std::string& text = conn->remote_addr();
    // Cuts at the last colon, so "host:port" gives "host"; with no colon, rfind gives npos and the
    // whole text is kept.
    return text.substr(0, text.rfind(':'));
}

// Reads four bytes as little-endian, unlike the frame length, which is big-endian; bytes 5A 00 00
// 00 give 90.
int32_t le32_at(const uint8_t* p)
{
    return static_cast<int32_t>(uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) |
                                (uint32_t{p[3]} << 24));
}

void hide_picture_plane(const CMirrorCtrl& ctx)
{
    // Does nothing while no display is loaded.
    if (std::shared_ptr<Display> display = ctx.display.load()) display->drm_show_picture(EDISPLAY_PIC_OFF, EDISPLAY_HOME_KEEP);
}

} // namespace

// Returning `length` reports the whole body as handled, so a message from a connection missing
// from either map is dropped rather than kept for another turn.
uint32_t MsgServer::ProcMsg(const evpp::TCPConnPtr& conn, const uint8_t* body, uint32_t length, uint32_t from,
                            bool& over)
{
    if (conn_map_.empty()) {
        LOG_CAUSED(DEBUG) << "conn map empty ";
        return length;
    }
    auto found = conn_map_.find(conn);
    auto link = links_.find(conn);
    if (found == conn_map_.end() || !found->second || link == links_.end()) {
        LOG_CAUSED(DEBUG) << "conn not connect " << conn_map_.size();
        return length;
    }
    std::shared_ptr<CConnInfo> info = found->second;
    SenderLink& sender = link->second;

    using Clock = std::chrono::steady_clock;
    LogBudget& log = sender.reader.log();
    // Checked before each sub-message. One that may change the sources stops the walk when this
    // connection must wait. Once `over` is set it stays set, so every later sub-message in the
    // body is left for a later turn.
    auto more = [&](const uint8_t* msg) {
        if (!over && may_change_sources(msg[0]) && MustWait(conn)) over = true;
        return !over;
    };
    return walk_sub_messages(body, length, from, more, [&](const uint8_t* msg, uint32_t remaining) {
        if (!may_change_sources(msg[0])) {
            HandleMessage(conn, info, log, msg, remaining);
            return;
        }
        // The video and audio flags are sampled around the handler, so a change is seen whatever
        // path inside HandleMessage made it.
        const Clock::time_point began = Clock::now();
        const bool video_was = info->video_on != 0;
        const bool audio_was = info->audio_on != 0;
        HandleMessage(conn, info, log, msg, remaining);
        const bool video_is = info->video_on != 0;
        const bool audio_is = info->audio_on != 0;
        // Asking to be shown alone counts as a start, whatever came of it.
        const bool started = msg[0] == MSG_FULL_SCREEN || (!video_was && video_is) || (!audio_was && audio_is);
        // The turn ends here, and with it a sender closed for what it sent:
        // its starts count from when they came, however long they waited.
        if (started) {
            // The sub-message's offset into the input buffer finds when its bytes were read.
            // Without a buffer, the time handling began is used instead.
            const evpp::Buffer* input = sender.input;
            const Clock::time_point sent =
                input ? sender.reads.read_at(msg - reinterpret_cast<const uint8_t*>(input->data()), input->length())
                      : began;
            if (sender.starts.too_many(sent)) CloseStartingTooOften(conn);
        }
        // A sub-message that started nothing and changed neither flag lets the walk go on. Any
        // other one ends the turn and reports the change with the time it began.
        if (!started && video_was == video_is && audio_was == audio_is) return;
        over = true;
        SourcesChanged(began);
    });
}

void MsgServer::HandleMessage(const evpp::TCPConnPtr& conn, std::shared_ptr<CConnInfo>& info, LogBudget& log,
                              const uint8_t* msg, uint32_t remaining)
{
    // Unknown types are ignored, and several known ones are only logged. Handlers read the bytes
    // after the type byte at fixed offsets.
    switch (msg[0]) {
    case MSG_VSTART_SHARE:
        OnVideoStart(conn, info, log);
        break;
    case MSG_VSTOP_SHARE:
        OnVideoStop(conn, info, log);
        break;
    case MSG_ASTART_SHARE:
        AudioStartShare(conn, info);
        break;
    case MSG_ASTOP_SHARE:
        AudioStopShare(conn, info);
        break;
    case MSG_QUIT:
        LOG_WITHIN(log, DEBUG) << " MSG_QUIT ";
        break;
    case MSG_FULL_SCREEN:
        OnFullScreen(conn, info, log);
        break;
    case MSG_ENCODER_RESET:
        LOG_WITHIN(log, DEBUG) << (msg[1] == kEncoderResetApplied ? " MSG_ENCODER_RESET OK "
                                                                  : " MSG_ENCODER_RESET Failed ");
        break;
    case MSG_SENDER_INFO:
        OnSenderInfo(info, log, msg + 1);
        break;
    case MSG_ROTATION:
        LOG_WITHIN(log, DEBUG) << " MSG_ROTATION " << le32_at(msg + 1);
        break;
    case MSG_AIRPLAY_SETVOL:
        LOG_WITHIN(log, DEBUG) << " MSG_AIRPLAY_SETVOL ";
        break;
    case MSG_HEARTBEAT:
        // A heartbeat is echoed back and also refreshes the unicast sender tick.
        SendMsg(conn, MSG_HEARTBEAT);
        UnicastInterface_UpdateSnderTick();
        break;
    case MSG_CAPABILITY:
        OnCapability(conn, info, log, msg);
        break;
    case MSG_GREETING:
        OnGreeting(conn, info, log, msg, remaining);
        break;
    default:
        break;
    }
}

bool MsgServer::PassesCodeCheck(const evpp::TCPConnPtr& conn, const CConnInfo& info, LogBudget& log)
{
    // Dongles cannot type a code; only the phone and desktop senders are asked.
    const uint32_t kind = info.kind.load();
    // Any other kind, or a box with the code turned off, passes without a check.
    if ((kind != CONN_KIND_ANDROID && kind != CONN_KIND_WINDOWS) || !ctx_->pin_code_on) return true;
    // Codes are counted per sender address: one that keeps guessing is
    // held back, its codes refused unchecked.
    const std::string address = peer_address(conn);
    // An address that is held back is refused without its code being compared, so guessing during
    // the backoff gains nothing.
    if (!code_guesses_.may_check(address)) {
        SendMsg(conn, MSG_VSTOP_SHARE);
        SendMsg(conn, MSG_CODE_REFUSED);
        return false;
    }
    // `pin_code` is passed with its buffer size so the comparison is bounded by it.
    const bool match = connection_code_matches(ctx_->pin_code, sizeof(ctx_->pin_code), info.info.code);
    // Neither code is logged: the box's code is shown only on its screen.
    LOG_WITHIN(log, DEBUG) << "------ intput code " << (match ? "match" : "mismatch");
    if (match) {
        code_guesses_.right(address);
        return true;
    }
    const std::chrono::seconds backoff = code_guesses_.wrong(address);
    // A wrong code that brings no backoff is refused without an error line.
    if (backoff.count() > 0)
        LOG_WITHIN(log, ERROR) << address << " wrong connection codes in a row: none checked for " << backoff.count()
                               << " s";
    // Every refusal sends the same pair: stop video, then code refused.
    SendMsg(conn, MSG_VSTOP_SHARE);
    SendMsg(conn, MSG_CODE_REFUSED);
    return false;
}

void MsgServer::OnVideoStart(const evpp::TCPConnPtr& conn, std::shared_ptr<CConnInfo>& info, LogBudget& log)
{
    // A second start while video is already on is ignored. The write flag is set and airplay video
    // mode is stopped before the code check, so both happen even when the code is refused.
    if (info->video_on) return;
    info->write_file_flag = 1;
    stop_vmode_airplay();
    if (!PassesCodeCheck(conn, *info, log)) return;
    // The picture plane is hidden and the start logged only when StartMedia returns 1.
    if (StartMedia(conn, info) == 1) {
        hide_picture_plane(*ctx_);
        LOG_WITHIN(log, DEBUG) << " MSG_VSTART_SHARE";
    }
}

void MsgServer::OnVideoStop(const evpp::TCPConnPtr& conn, std::shared_ptr<CConnInfo>& info, LogBudget& log)
{
    if (!info->video_on) return;
    // The false argument is passed to DropMedia for a stop the sender asked for.
    DropMedia(conn, info, false);
    info->write_file_flag = 0;
    LOG_WITHIN(log, DEBUG) << " MSG_VSTOP_SHARE";
}

void MsgServer::OnFullScreen(const evpp::TCPConnPtr& conn, std::shared_ptr<CConnInfo>& info, LogBudget& log)
{
    // Showing itself alone starts a sender's video: the same code as a start.
    if (!info->video_on && !PassesCodeCheck(conn, *info, log)) return;
    // A sender already showing video skips the code check, since its code was checked when it
    // started.
    do_single_cmd(conn, info);
    const DisplayHooks& hooks = display_hooks();
    // The local player is told only while it is playing and the hook is set.
    if (ctx_->local_playing && hooks.notify_player) hooks.notify_player(14, 0);
    LOG_WITHIN(log, DEBUG) << " MSG_FULL_SCREEN";
}

void MsgServer::OnSenderInfo(std::shared_ptr<CConnInfo>& info, LogBudget& log, const uint8_t* block)
{
    // An identical block returns early, so the kind is worked out and logged only when the
    // sender's info changes.
    if (memcmp(block, &info->info, sizeof(SenderInfo)) == 0) return;
    memcpy(&info->info, block, sizeof(SenderInfo));
    // The kind is derived from the sender's name, not from any kind field it sends.
    const uint32_t kind = sender_kind_of_name(info->info.name, sizeof(info->info.name));
    info->kind = kind;
    LOG_WITHIN(log, DEBUG) << kind_text(kind);
    const std::string name(info->info.name, strnlen(info->info.name, sizeof(info->info.name)));
    LOG_WITHIN(log, DEBUG) << "------ encWidth " << info->info.encWidth << ",encHeight " << info->info.encHeight
                           << ",name " << log_text(name);
}

void MsgServer::OnCapability(const evpp::TCPConnPtr& conn, std::shared_ptr<CConnInfo>& info, LogBudget& log,
                             const uint8_t* msg)
{
    CapabilityCfg_tag remote;
    memcpy(&remote, msg + 4, sizeof remote);
    // Its three lines go to standard output, the log's place, whatever the log level.
    const CapabilityCfg_tag result = CapabilityNegotiate(g_stCapability, remote, log.take(Logger::INFO));
    // Bit 0 of the fec field is video and bit 1 is audio; fec = 3 turns both on, and fec = 2 turns
    // on audio only.
    info->fec_video = result.fec & 1;
    info->fec_audio = (result.fec >> 1) & 1;
    // Bit 1 of the protocol selects H.265, and bit 2 of the dimension marks UHD; a dimension of 4
    // gives uhd = 1.
    info->use_h265 = (result.video.protocol >> 1) & 1;
    info->uhd = (result.video.dimension >> 2) & 1;
    info->capability = result;
    uint8_t frame[kMsgFrameCapability];
    // The reply's length is whatever the encoder reports, within the fixed frame size.
    conn->Send(frame, encode_capability_reply(frame, result));
}

void MsgServer::OnGreeting(const evpp::TCPConnPtr& conn, std::shared_ptr<CConnInfo>& info, LogBudget& log,
                           const uint8_t* msg, uint32_t remaining)
{
    // Greeting settles this connection's link before anything is sent back.
    if (auto link = links_.find(conn); link != links_.end()) Settled(link->second);
    // Video FEC is on only when the byte at the greeting's FEC offset is the mark; the reply then
    // carries that choice and this source's UDP port.
    const bool fec = msg[kGreetingFecOffset] == kGreetingFecMark;
    info->fec_video = fec ? 1 : 0;
    uint8_t frame[kMsgFrameGreetingMax];
    conn->Send(frame, encode_greeting_reply(frame, info->udp_port, fec));
    LOG_WITHIN(log, DEBUG) << (fec ? " MSG_GREETING fec,port " : " MSG_GREETING no fec,port ") << info->udp_port;
    LOG_WITHIN(log, DEBUG) << " grlen " << sender_msg_size(MSG_GREETING) << " proc_len " << remaining;
}
