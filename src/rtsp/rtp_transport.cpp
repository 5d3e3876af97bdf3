/*
 * Implements the two RTP transports. The UDP one resolves the client's RTP and RTCP addresses,
 * binds a local socket pair and sends each packet with sendto on the socket for its kind. The TCP
 * one wraps each packet in a four-byte interleaved header inside a member buffer, writes it on the
 * RTSP connection, and then refreshes the owning source. On the UDP transport, Init must succeed
 * before Send, because both sockets start at -1.
 */
#include "rtsp/rtp_transport.h"

#include <netinet/in.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>

#include "log/Logging.h"
#include "protocol/ip_route.h"
#include "protocol/rtsp_server.h"
#include "protocol/sockpair.h"
#include "rtsp/live_source.h"

uint64_t rtsp_now_ms()
{
    timeval tv;
    gettimeofday(&tv, nullptr);
    // This is wall-clock time from gettimeofday, so a step of the system clock moves every later
    // last-alive comparison with it.
    return static_cast<uint64_t>(tv.tv_sec) * 1000 + static_cast<uint64_t>(tv.tv_usec) / 1000;
}

namespace {

// The peer's address at a port: 0, or -1 when the text does not resolve.
int peer_address(const char* ip, unsigned short port, sockaddr_storage* addr, socklen_t* len)
{
    if (socket_addr_from(ip, addr, len) != 0) {
        LOG_ERROR.format("socket_addr_from getaddrinfo err %d...", -1);
        return -1;
    }
    // The port is written through a sockaddr_in view. sin_port and sin6_port share the same
    // offset, so this also sets the port of an IPv6 address.
    reinterpret_cast<sockaddr_in*>(addr)->sin_port = htons(port);
    return 0;
}

} // namespace

RTPUdpTransport::RTPUdpTransport() : socket_{-1, -1}, addrlen_{0, 0}, addr_{}
{
}

RTPUdpTransport::~RTPUdpTransport()
{
    for (int fd : socket_)
        if (fd >= 0) close(fd);
}

int RTPUdpTransport::Init(const char* ip, unsigned short ports[2])
{
    if (peer_address(ip, ports[0], &addr_[0], &addrlen_[0]) != 0 ||
        peer_address(ip, ports[1], &addr_[1], &addrlen_[1]) != 0)
        return -1;
    char local[64] = {};
    // No route known: any local address will do.
    const bool routed = ip_route_get(ip, local) == 0 && local[0] != '\0';
    LOG_INFO << " client ip:" << (ip ? ip : "") << ",port:" << ports[0] << "-" << ports[1]
             << ",local:" << (routed ? local : "");
    // On success, socket_ holds the RTP and RTCP sockets and ports is overwritten with the
    // server's pair, which SETUP reports as server_port.
    return sockpair_create_srv(SOCKPAIR_MODE_RANDOM, routed ? local : nullptr, socket_, ports);
}

void RTPUdpTransport::SetSendBuf()
{
    int size = 1048576;
    if (socket_[0] >= 0) setsockopt(socket_[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
}

int RTPUdpTransport::Send(bool rtcp, const void* data, size_t bytes)
{
    // Index 0 is RTP and index 1 is RTCP, in socket_, addr_ and addrlen_ alike.
    const int i = rtcp ? 1 : 0;
    return static_cast<int>(sendto(socket_[i], data, bytes, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr_[i]),
                                   addrlen_[i]));
}

RTPTcpTransport::RTPTcpTransport(rtsp_server_t* rtsp, uint8_t rtp_channel, uint8_t rtcp_channel,
                                 std::weak_ptr<IMyMediaSource> owner)
    : rtp_channel_(rtp_channel), rtcp_channel_(rtcp_channel), rtsp_(rtsp), owner_(std::move(owner))
{
}

int RTPTcpTransport::Send(bool rtcp, const void* data, size_t bytes)
{
    // A larger packet is refused, not truncated, because frame_ only has room for kMaxPayload
    // bytes after the header.
    if (bytes > kMaxPayload) return -1;
    frame_[0] = '$';
    frame_[1] = rtcp ? rtcp_channel_ : rtp_channel_;
    frame_[2] = static_cast<uint8_t>(bytes >> 8);
    frame_[3] = static_cast<uint8_t>(bytes & 0xff);
    memcpy(frame_ + 4, data, bytes);
    // The length includes the header. For example, a 1434-byte packet goes out as 1438 bytes
    // beginning '$', channel, 0x05, 0x9A.
    int r = rtsp_server_send_interleaved_data(rtsp_, frame_, bytes + 4);
    if (r != 0) return r;
    // Only a live LiveSource owner is refreshed; a destroyed owner or one of another type is
    // skipped.
    if (auto source = std::dynamic_pointer_cast<LiveSource>(owner_.lock())) source->KeepAlive();
    return static_cast<int>(bytes);
}
