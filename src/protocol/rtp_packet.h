#pragma once
// RTP packets (RFC 3550): the fixed header, CSRCs, header extension and
// padding, read from and written to bytes.
#include <cstddef>
#include <cstdint>

constexpr int RTP_FIXED_HEADER = 12;
constexpr int RTP_VERSION = 2;

struct rtp_header_t {
    uint32_t v;  // version
    uint32_t p;  // padding
    uint32_t x;  // extension
    uint32_t cc; // CSRC count
    uint32_t m;  // marker
    uint32_t pt; // payload type
    uint32_t seq;
    uint32_t timestamp;
    uint32_t ssrc;
};

struct rtp_packet_t {
    rtp_header_t rtp;
    uint32_t csrc[16];
    const void* extension; // the extension's data, after its 4-byte head
    uint16_t extlen;       // bytes
    uint16_t extprofile;
    const void* payload;
    int payloadlen;
};

// 0 when the bytes hold a valid packet; the pointers point into data.
int rtp_packet_deserialize(rtp_packet_t* pkt, const void* data, int bytes);
// The header (with CSRCs and extension) into data; its size, or -1 when the
// version is not 2, the extension is not whole 32-bit words or it does not
// fit.
int rtp_packet_serialize_header(const rtp_packet_t* pkt, void* data, int bytes);
// Header and payload; the size, or -1.
int rtp_packet_serialize(const rtp_packet_t* pkt, void* data, int bytes);

// Big-endian helpers shared by the RTP and RTCP code.
inline uint16_t rtp_read_uint16(const uint8_t* p)
{
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}
inline uint32_t rtp_read_uint32(const uint8_t* p)
{
    return (static_cast<uint32_t>(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
}
inline void rtp_write_uint16(uint8_t* p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
inline void rtp_write_uint32(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}
