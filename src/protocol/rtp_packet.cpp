/*
 * Converts RTP packets between wire bytes and rtp_packet_t. Deserializing reads the fixed header
 * first, then checks the version and that the CSRCs, extension and padding all lie inside the
 * buffer, leaving extension and payload pointing into the caller's bytes. Serializing writes the
 * header from the struct and copies the payload after it, returning the full size.
 */
#include "protocol/rtp_packet.h"

#include <cstring>

int rtp_packet_deserialize(rtp_packet_t* pkt, const void* data, int bytes)
{
    const auto* p = static_cast<const uint8_t*>(data);
    if (!p || bytes < RTP_FIXED_HEADER) return -1;
    // Zeroed first so a packet without an extension leaves extension null and extlen 0.
    memset(pkt, 0, sizeof(*pkt));
    rtp_header_t& h = pkt->rtp;
    h.v = p[0] >> 6;
    h.p = (p[0] >> 5) & 1;
    h.x = (p[0] >> 4) & 1;
    h.cc = p[0] & 0x0F;
    h.m = p[1] >> 7;
    h.pt = p[1] & 0x7F;
    h.seq = rtp_read_uint16(p + 2);
    h.timestamp = rtp_read_uint32(p + 4);
    h.ssrc = rtp_read_uint32(p + 8);
    if (h.v != RTP_VERSION) return -1;

    int header = RTP_FIXED_HEADER + 4 * static_cast<int>(h.cc);
    // Checked before the CSRCs are read: for cc 2 with extension and padding, at least 12 + 8 + 4
    // + 1 = 25 bytes are needed.
    if (header + (h.x ? 4 : 0) + (h.p ? 1 : 0) > bytes) return -1;
    for (uint32_t i = 0; i < h.cc; ++i) pkt->csrc[i] = rtp_read_uint32(p + RTP_FIXED_HEADER + 4 * i);

    if (h.x) {
        pkt->extprofile = rtp_read_uint16(p + header);
        // The length field counts 32-bit words; masking it to 14 bits keeps the byte count at most
        // 65532, within extlen's uint16_t.
        int extlen = 4 * (rtp_read_uint16(p + header + 2) & 0x3FFF);
        if (header + 4 + extlen > bytes) return -1;
        pkt->extlen = static_cast<uint16_t>(extlen);
        pkt->extension = p + header + 4;
        header += 4 + extlen;
    }
    int payload = bytes - header;
    if (h.p) {
        // The last byte counts the padding bytes, itself included, so the payload left after it
        // can be empty.
        int padding = p[bytes - 1];
        if (padding > payload) return -1;
        payload -= padding;
    }
    pkt->payload = p + header;
    pkt->payloadlen = payload;
    return 0;
}

int rtp_packet_serialize_header(const rtp_packet_t* pkt, void* data, int bytes)
{
    const rtp_header_t& h = pkt->rtp;
    if (h.v != RTP_VERSION || pkt->extlen % 4 != 0 || h.cc > 15) return -1;
    int size = RTP_FIXED_HEADER + 4 * static_cast<int>(h.cc) + (h.x ? 4 + pkt->extlen : 0);
    if (bytes < size) return -1;
    auto* p = static_cast<uint8_t*>(data);
    p[0] = static_cast<uint8_t>((h.v << 6) | (h.p << 5) | (h.x << 4) | h.cc);
    p[1] = static_cast<uint8_t>((h.m << 7) | (h.pt & 0x7F));
    rtp_write_uint16(p + 2, static_cast<uint16_t>(h.seq));
    rtp_write_uint32(p + 4, h.timestamp);
    rtp_write_uint32(p + 8, h.ssrc);
    int at = RTP_FIXED_HEADER;
    for (uint32_t i = 0; i < h.cc; ++i, at += 4) rtp_write_uint32(p + at, pkt->csrc[i]);
    if (h.x) {
        rtp_write_uint16(p + at, pkt->extprofile);
        rtp_write_uint16(p + at + 2, pkt->extlen / 4);
        if (pkt->extlen) memcpy(p + at + 4, pkt->extension, pkt->extlen);
        at += 4 + pkt->extlen;
    }
    return at;
}

int rtp_packet_serialize(const rtp_packet_t* pkt, void* data, int bytes)
{
    int header = rtp_packet_serialize_header(pkt, data, bytes);
    if (header < 0 || pkt->payloadlen < 0 || header + pkt->payloadlen > bytes) return -1;
    if (pkt->payloadlen) memcpy(static_cast<uint8_t*>(data) + header, pkt->payload, pkt->payloadlen);
    return header + pkt->payloadlen;
}
