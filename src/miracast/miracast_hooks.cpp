/*
 * Connects the Miracast sink to the message server, codec and service layers by filling their hook
 * tables with lambdas and functions. The source entries copy a peer's RTP socket, size, codecs,
 * name and address. They also create and wake MiraCast sessions and hand sockets back to the sink
 * control. The sink entries forward UIBC set-up and quit, start and drop requests to the message
 * server. install_miracast_hooks fills every table at once.
 */
#include "miracast/miracast_hooks.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cstring>

#include "main.h"
#include "miracast/miracast.h"
#include "miracast/miracast_udp.h"
#include "miracast/sink_hooks.h"
#include "miracast/uibcctl.h"
#include "miracast/wfd_session.h"
#include "miracast/wpa_p2p/wpa_cli.h"
#include "mpp/codec_hooks.h"
#include "msgsrv/conn_info.h"
#include "msgsrv/msg_server.h"
#include "msgsrv/source_hooks.h"
#include "services/service_hooks.h"

SinkHooks& sink_hooks()
{
    // A function-local static, built on first use and shared by every caller.
    static SinkHooks hooks;
    return hooks;
}

namespace {

std::shared_ptr<MsgServer> message_server()
{
    // The context pointer is copied first; with no context, or no server in it, the result is
    // null.
    std::shared_ptr<CMirrorCtrl> ctx = spMirrorCtrlPtr;
    return ctx ? ctx->msg_server.load() : nullptr;
}

// What the message server asks of the sink when it starts and ends a peer's source.
void install_source_entries()
{
    SourceHooks& sources = source_hooks();
    // Name and address are copied up to their first NUL, within the fixed field. The result is
    // true only when the peer holds an RTP socket.
    sources.miracast_peer = [](CP2pDevice& peer, MiracastPeerInfo& out) {
        out.rtp_fd = peer.rtp_fd;
        out.rtp_port = peer.rtp_port;
        out.width = static_cast<int>(peer.width);
        out.height = static_cast<int>(peer.height);
        out.h264 = peer.h264 != 0;
        out.aac = peer.aac != 0;
        out.name.assign(peer.name, strnlen(peer.name, sizeof(peer.name)));
        out.ip.assign(peer.ip, strnlen(peer.ip, sizeof(peer.ip)));
        return peer.rtp_fd >= 0;
    };
    sources.miracast_peer_source = [](CP2pDevice& peer, const std::shared_ptr<CConnInfo>& source) {
        in_addr address = {};
        char ip[sizeof(peer.ip)] = {};
        // Copying one byte less than the field into a zeroed buffer leaves the address terminated
        // even when the field is full.
        memcpy(ip, peer.ip, sizeof(ip) - 1);
        // peer_ip changes only when the text parses as a dotted IPv4 address; otherwise it keeps
        // its earlier value.
        if (inet_pton(AF_INET, ip, &address) == 1) source->peer_ip = address.s_addr;
        peer.set_source(source);
    };
    sources.miracast_peer_media = [](CP2pDevice& peer, bool playing) {
        if (playing)
            peer.play_started = 1;
        else
            peer.rtsp_quit = 1;
    };
    sources.open_miracast_session = [](std::shared_ptr<CConnInfo>& source) {
        auto session = std::make_shared<MiraCast>(source);
        // The peer comes from the source's weak reference, so device is empty when the peer is
        // already gone.
        session->device = source->p2p_dev.lock();
        return session;
    };
    sources.miracast_session_running = [](const MiraCast& session) { return session.running(); };
    sources.wake_miracast_session = [](MiraCast& session) { session.wake(); };
    sources.miracast_audio_mute = miracast_audio_mute;
    // A socket goes back to the sink control's pool; with no sink control, a valid descriptor is
    // closed instead.
    sources.return_miracast_socket = [](int port, int fd) {
        if (std::shared_ptr<CSinkCtl> ctl = sink_ctl())
            ctl->return_rtp_socket(static_cast<uint32_t>(port), fd);
        else if (fd >= 0)
            close(fd);
    };
}

// What the sink asks of the message server.
void install_sink_entries()
{
    SinkHooks& sink = sink_hooks();
    sink.uibc_init = [](std::shared_ptr<CP2pDevice>& peer) { return uibc_init(peer); };
    sink.uibc_deinit = [](std::shared_ptr<CP2pDevice>& peer) { uibc_deinit(peer); };
    // Like start_media and drop_media, this does nothing when no message server exists.
    sink.notify_quit = [](bool oldest_only) {
        if (std::shared_ptr<MsgServer> server = message_server()) server->asyncNotifyQuit(false, true, oldest_only);
    };
    sink.start_media = [](std::shared_ptr<CP2pDevice> peer) {
        if (std::shared_ptr<MsgServer> server = message_server()) server->asyncMiracastStartMedia(std::move(peer));
    };
    sink.drop_media = [](std::shared_ptr<CConnInfo> source) {
        if (std::shared_ptr<MsgServer> server = message_server()) server->asyncMiracastDropMedia(std::move(source), false);
    };
}

} // namespace

void install_miracast_hooks()
{
    ServiceHooks& services = service_hooks();
    services.miracast_run = miracast_run;
    services.miracast_quit = miracast_quit;
    // Nothing opens when there is no context.
    services.open_miracast_server = [](int channels) {
        if (std::shared_ptr<CMirrorCtrl> ctx = spMirrorCtrlPtr) open_miracast_server(*ctx, channels);
    };

    CodecHooks& codec = codec_hooks();
    codec.miracast_req_idr = miracast_req_idr;
    // A source that asked for the Windows-only parameters is a PC.
    codec.p2p_is_pc_source = [](const CP2pDevice& peer) { return peer.ext_query.load() != 0; };

    install_source_entries();
    install_sink_entries();
}
