/*
 * Receives the Miracast sources' RTP datagrams on a UDP server with one socket per display
 * channel, and hands each datagram to the media session bound to its slot. open_miracast_server
 * builds the server, wraps the handler so it also gets the sender's IPv4 address, and stores the
 * server in the main context. OnUdpMiracast takes the shared MiraCast out of the slot's context,
 * checks that video is on and that the sender is the source's peer, then queues the payload.
 */
#include "miracast/miracast_udp.h"

#include <netinet/in.h>

#include "evpp/any.h"
#include "evpp/udp/udp_server.h"
#include "log/Logging.h"
#include "miracast/miracast.h"
#include "mirror_ctrl.h"
#include "msgsrv/conn_info.h"
#include "receive/udp_receive.h"

void OnUdpMiracast(int slot, const unsigned char* data, long len, const std::shared_ptr<evpp::Any>& ctx,
                   uint32_t from_ip)
{
    const std::shared_ptr<MiraCast>* held =
        ctx ? evpp::any_cast<std::shared_ptr<MiraCast>>(ctx.get()) : nullptr;
    if (!held || !*held) {
        LOG_DEBUG << slot << ":======>pmira is null ";
        return;
    }
    MiraCast& session = **held;
    CConnInfo& source = *session.source();
    if (!source.video_on.load() || !data || len <= 0) return;
    // The pooled sockets listen on every address: only the peer's stream
    // may reach its window.
    if (!media_from_source(source, from_ip, slot)) return;
    session.push_datagram(data, static_cast<size_t>(len));
}

int open_miracast_server(CMirrorCtrl& ctx, int channels)
{
    auto server = std::make_shared<evpp::udp::UdpServer>();
    server->socket_count = channels;
    // The handler is stored inside the server, so capturing the shared_ptr here would make the
    // server keep itself alive.
    evpp::udp::UdpServer* raw = server.get();
    server->SetMessageHandler([raw](int slot, unsigned char* data, long len, std::shared_ptr<evpp::Any> context) {
        uint32_t from_ip = 0;
        const sockaddr_storage& from = raw->remote_addr();
        // Only IPv4 senders get an address. Any other family leaves from_ip at 0, and that 0 is
        // what media_from_source receives.
        if (from.ss_family == AF_INET) from_ip = reinterpret_cast<const sockaddr_in*>(&from)->sin_addr.s_addr;
        OnUdpMiracast(slot, data, len, context, from_ip);
    });
    if (!server->Init("miracastudp")) return -1;
    ctx.miracast_udp_server.store(server);
    return 0;
}
