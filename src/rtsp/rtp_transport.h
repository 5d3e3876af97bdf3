#pragma once

// How one track of a restreaming client's media leaves the box: RTP over a
// UDP socket pair of its own, or interleaved "$" frames in the client's RTSP
// connection.

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <memory>

struct rtsp_server_t;
class IMyMediaSource;

class IMyRTPTransport {
public:
    // The bytes sent, or a negative value (or the connection's error) when
    // the packet did not go.
    virtual int Send(bool rtcp, const void* data, size_t bytes) = 0;
    virtual ~IMyRTPTransport() = default;
};

class RTPUdpTransport : public IMyRTPTransport {
public:
    RTPUdpTransport();
    ~RTPUdpTransport() override;
    RTPUdpTransport(const RTPUdpTransport&) = delete;
    RTPUdpTransport& operator=(const RTPUdpTransport&) = delete;

    // ports: the client's RTP and RTCP ports in, the server's out. Binds a
    // pair on the local address that routes to ip. 0 or -1.
    int Init(const char* ip, unsigned short ports[2]);
    // A large send buffer, so that a whole access unit can be queued at once.
    void SetSendBuf();
    int Send(bool rtcp, const void* data, size_t bytes) override;

private:
    int socket_[2];
    socklen_t addrlen_[2];
    sockaddr_storage addr_[2];
};

class RTPTcpTransport : public IMyRTPTransport {
public:
    // Frames of at most this many payload bytes go out (packets of the
    // packers are at most 1434).
    static constexpr size_t kMaxPayload = 4092;

    // owner: the client's source, refreshed after every packet that went.
    RTPTcpTransport(rtsp_server_t* rtsp, uint8_t rtp_channel, uint8_t rtcp_channel,
                    std::weak_ptr<IMyMediaSource> owner);
    int Send(bool rtcp, const void* data, size_t bytes) override;

private:
    uint8_t rtp_channel_;
    uint8_t rtcp_channel_;
    rtsp_server_t* rtsp_;
    std::weak_ptr<IMyMediaSource> owner_;
    uint8_t frame_[4 + kMaxPayload];
};

// Milliseconds of the real-time clock: the clients' last-alive times.
uint64_t rtsp_now_ms();
