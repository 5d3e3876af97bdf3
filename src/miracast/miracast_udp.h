#pragma once

#include <cstdint>
#include <memory>

namespace evpp {
class Any;
namespace udp {
class UdpServer;
}
} // namespace evpp

class CMirrorCtrl;

// The "miracastudp" receive server of the Miracast sources: one slot per
// display channel, each bound by the message server to a source's pooled RTP
// socket with its media session as context. Stored in the main context.
// 0, or -1 when it cannot be started.
int open_miracast_server(CMirrorCtrl& ctx, int channels);

// The server's datagram handler: the RTP payload goes to the session's
// queue, while the source's video runs and only from the peer's address
// (`from_ip`, network order; 0 when unknown).
void OnUdpMiracast(int slot, const unsigned char* data, long len, const std::shared_ptr<evpp::Any>& ctx,
                   uint32_t from_ip);
