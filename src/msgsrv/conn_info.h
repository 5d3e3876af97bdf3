#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

// One source on the screen or connected to the message server, whatever its
// kind; shared by the server, the receive path, the decoder and the display
// (queued frames hold it weakly). Every field starts at zero.

class Codec;
class MiraCast;
struct CP2pDevice;
namespace evpp {
class TCPConn;
} // namespace evpp

// The sender information block of message 0x30, stored whole (72 bytes).
struct SenderInfo {
    int32_t encWidth;
    int32_t encHeight;
    uint8_t reserved0[4];
    char name[30]; // zero-filled after a shorter name; a full one has no terminator
    char code[6]; // connection code typed on the sender, not NUL-terminated
    uint8_t reserved1[24];
};
static_assert(sizeof(SenderInfo) == 72, "the wire block is 72 bytes");

// Video capability flags: bit 0 H.264, bit 1 H.265; size classes 1, 2, 4 in bits 0..2.
struct VidCapbilityCfg_tag {
    uint8_t protocol;
    uint8_t dimension;
    uint8_t reserved[2];
};

// A negotiated capability (wire and memory layout alike).
struct CapabilityCfg_tag {
    uint8_t fec; // bit 0 video datagrams, bit 1 audio datagrams
    uint8_t reserved0[3];
    VidCapbilityCfg_tag video;
    uint8_t reserved1[4];
};
static_assert(sizeof(CapabilityCfg_tag) == 12, "the wire record is 12 bytes");

// Source kinds.
enum : uint32_t {
    CONN_KIND_DONGLE = 0,
    CONN_KIND_AIRPLAY = 2,
    CONN_KIND_ANDROID = 3,
    CONN_KIND_WINDOWS = 4,
    CONN_KIND_MIRACAST = 8,
    CONN_KIND_HDMI_IN = 11,
    CONN_KIND_MULTISHOW = 12,
    CONN_KIND_MULTISHOW_TCP = 13,
};

// The maker's own senders, connected over TCP.
inline bool is_tcp_sender_kind(uint32_t kind)
{
    return kind == CONN_KIND_DONGLE || kind == CONN_KIND_ANDROID || kind == CONN_KIND_WINDOWS;
}

struct CConnInfo {
    std::atomic<uint32_t> video_on{0}; // video started (shown)
    std::atomic<uint32_t> audio_on{0}; // owns the audio
    std::atomic<uint32_t> position{0}; // window in the layout
    std::atomic<uint32_t> channel{0}; // decoder channel and UDP listener slot
    // Negotiated on the server's loop, read by the receive and decode threads.
    std::atomic<uint32_t> fec_video{0};
    std::atomic<uint32_t> fec_audio{0};
    std::atomic<uint32_t> use_h265{0};
    uint32_t uhd = 0;
    int32_t udp_port = 0;
    int32_t udp_fd = 0;
    std::atomic<uint32_t> dec_quit{0};
    std::atomic<uint32_t> rotation{0}; // 0, 4 = 90, 3 = 180, 7 = 270 degrees
    std::atomic<int32_t> start_result{0}; // 0 pending, 1 started, -1 refused
    // When the sender's last whole frame was read, in seconds of the
    // monotonic clock (its turn to be handled may come later).
    std::atomic<int64_t> last_seen{0};
    std::weak_ptr<evpp::TCPConn> conn;
    // IPv4 address (network order) of the sender's TCP connection, set before
    // the record is shared; media datagrams are taken only from it. 0 for
    // sources that are not TCP senders.
    std::atomic<uint32_t> peer_ip{0};
    // A datagram from another address was refused and logged (only the first is).
    std::atomic<bool> foreign_media_logged{false};
    std::weak_ptr<CP2pDevice> p2p_dev;
    std::atomic<uint32_t> kind{0};
    SenderInfo info{};
    CapabilityCfg_tag capability{};
    uint8_t closing = 0;
    uint8_t aac_audio = 0;
    uint8_t write_file_flag = 0; // the sender asked to share (a recording switch; nothing records here)
    std::atomic<uint32_t> queued_frames{0}; // pictures on the display list or held by the display
    std::shared_ptr<Codec> codec;
    // Receive thread only: bytes of the frame under assembly in the
    // reassembly buffer of channel frame_ch; 0 between frames.
    int32_t frame_len = 0;
    int32_t frame_ch = 0;
    std::weak_ptr<MiraCast> miracast;

    // Whether a datagram from `from_ip` (network order) may be this sender's
    // media: only from the address of its TCP connection. Any thread.
    bool media_from_peer(uint32_t from_ip) const
    {
        uint32_t peer = peer_ip.load(std::memory_order_acquire);
        return peer != 0 && peer == from_ip;
    }
};
