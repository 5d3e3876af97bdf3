// VP8 (RFC 7741) and VP9 over RTP: a one-byte payload descriptor in front
// of each fragment out; the descriptors read and frames gathered in.
#include "protocol/rtp_payload_internal.h"

#include <cstdlib>

namespace {

constexpr int kDescriptor = 1;

// VP8: S with partition 0 on the first packet. VP9: B first, E last.
int encode(void* packer, const void* data, int bytes, uint32_t timestamp, bool vp9)
{
    auto* e = static_cast<rtp_encoder_base_t*>(packer);
    e->pkt.rtp.timestamp = timestamp;
    const auto* p = static_cast<const uint8_t*>(data);
    const int fragment = e->size - RTP_FIXED_HEADER - kDescriptor;
    int left = bytes;
    bool first = true;
    do {
        int n = left > fragment ? fragment : left;
        bool last = n == left;
        uint8_t descriptor = vp9 ? static_cast<uint8_t>((first ? 0x08 : 0) | (last ? 0x04 : 0)) : (first ? 0x10 : 0);
        int r = rtp_encoder_packet(e, last, &descriptor, kDescriptor, p, n);
        if (r != 0) return r;
        p += n;
        left -= n;
        first = false;
    } while (left > 0);
    return 0;
}

int vp8_input(void* packer, const void* data, int bytes, uint32_t timestamp)
{
    return encode(packer, data, bytes, timestamp, false);
}

int vp9_input(void* packer, const void* data, int bytes, uint32_t timestamp)
{
    return encode(packer, data, bytes, timestamp, true);
}

const rtp_payload_encoder_t kVp8Encoder = {rtp_encoder_create, rtp_encoder_destroy, rtp_encoder_get_info, vp8_input};
const rtp_payload_encoder_t kVp9Encoder = {rtp_encoder_create, rtp_encoder_destroy, rtp_encoder_get_info, vp9_input};

// The VP8 descriptor's size, -1 when it runs past the payload; *start is set
// for the first packet of a frame (S with partition 0).
int vp8_descriptor(const uint8_t* p, int n, bool* start)
{
    if (n < 1) return -1;
    int at = 1;
    *start = (p[0] & 0x10) && (p[0] & 0x07) == 0;
    if (p[0] & 0x80) { // X
        if (n < 2) return -1;
        uint8_t x = p[1];
        at = 2;
        if (x & 0x80) { // I: picture id, 15 bits when M is set
            if (at >= n) return -1;
            at += p[at] & 0x80 ? 2 : 1;
        }
        if (x & 0x40) ++at;          // L: TL0PICIDX
        if (x & 0x30) ++at;          // T or K: TID/Y/KEYIDX
    }
    return at <= n ? at : -1;
}

// The VP9 descriptor's size, -1 when it runs past the payload.
int vp9_descriptor(const uint8_t* p, int n, bool* start)
{
    if (n < 1) return -1;
    uint8_t b = p[0];
    *start = (b & 0x08) != 0;
    int at = 1;
    if (b & 0x80) { // I: picture id
        if (at >= n) return -1;
        at += p[at] & 0x80 ? 2 : 1;
    }
    if (b & 0x20) at += (b & 0x10) ? 1 : 2; // L: layer indices, and TL0PICIDX without F
    if ((b & 0x10) && (b & 0x40)) {         // F and P: up to three reference indices
        for (int i = 0; i < 3; ++i) {
            if (at >= n) return -1;
            if (!(p[at++] & 0x01)) break;
        }
    }
    if (b & 0x02) { // V: scalability structure
        if (at >= n) return -1;
        uint8_t ss = p[at++];
        int layers = (ss >> 5) + 1;
        if (ss & 0x10) at += 4 * layers; // Y: widths and heights
        if (ss & 0x08) {                 // G: picture group
            if (at >= n) return -1;
            int groups = p[at++];
            for (int g = 0; g < groups; ++g) {
                if (at >= n) return -1;
                at += 1 + ((p[at] >> 2) & 0x03);
            }
        }
    }
    return at <= n ? at : -1;
}

int decode(void* unpacker, const void* packet, int bytes, int (*descriptor)(const uint8_t*, int, bool*))
{
    auto* d = static_cast<rtp_decoder_base_t*>(unpacker);
    rtp_packet_t pkt;
    if (rtp_decoder_packet(d, packet, bytes, &pkt) != 0) return -22;
    const auto* p = static_cast<const uint8_t*>(pkt.payload);
    bool start = false;
    int skip = descriptor(p, pkt.payloadlen, &start);
    if (skip < 0) return -22;
    if (start) {
        int r = rtp_decoder_deliver(d); // a frame whose end was lost
        if (r != 0) return r;
    } else if (d->size == 0) {
        d->lost = 1; // the frame's start is missing
        return 0;
    }
    return rtp_decoder_gather(d, &pkt, p + skip, pkt.payloadlen - skip, 1);
}

int vp8_decode(void* unpacker, const void* packet, int bytes)
{
    return decode(unpacker, packet, bytes, vp8_descriptor);
}

int vp9_decode(void* unpacker, const void* packet, int bytes)
{
    return decode(unpacker, packet, bytes, vp9_descriptor);
}

const rtp_payload_decoder_t kVp8Decoder = {rtp_decoder_create_plain, rtp_decoder_release, vp8_decode};
const rtp_payload_decoder_t kVp9Decoder = {rtp_decoder_create_plain, rtp_decoder_release, vp9_decode};

} // namespace

const rtp_payload_encoder_t* rtp_vp8_encode()
{
    return &kVp8Encoder;
}

const rtp_payload_decoder_t* rtp_vp8_decode()
{
    return &kVp8Decoder;
}

const rtp_payload_encoder_t* rtp_vp9_encode()
{
    return &kVp9Encoder;
}

const rtp_payload_decoder_t* rtp_vp9_decode()
{
    return &kVp9Decoder;
}
