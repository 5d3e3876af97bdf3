// AAC over RTP as mpeg4-generic (RFC 3640, AAC-hbr: sizelength 13,
// indexlength 3, indexdeltalength 3): one access unit per packet, cut into
// fragments when it does not fit.
#include "protocol/rtp_payload_internal.h"

#include <cstdlib>

namespace {

constexpr int kAuHeaderSection = 4; // AU-headers-length and one AU header
constexpr int kMaxAuSize = 8191;    // what the 13-bit AU-size holds

int encode_input(void* packer, const void* data, int bytes, uint32_t timestamp)
{
    auto* e = static_cast<rtp_encoder_base_t*>(packer);
    // A larger frame would go out with a wrong size: refused.
    if (bytes < 0 || bytes > kMaxAuSize) return -22;
    e->pkt.rtp.timestamp = timestamp;
    const uint8_t header[kAuHeaderSection] = {0x00, 0x10, static_cast<uint8_t>(bytes >> 5),
                                              static_cast<uint8_t>((bytes & 0x1F) << 3)};
    const auto* p = static_cast<const uint8_t*>(data);
    const int fragment = e->size - RTP_FIXED_HEADER - kAuHeaderSection;
    int left = bytes;
    do {
        int n = left > fragment ? fragment : left;
        int r = rtp_encoder_packet(e, n == left, header, kAuHeaderSection, p, n);
        if (r != 0) return r;
        p += n;
        left -= n;
    } while (left > 0);
    return 0;
}

const rtp_payload_encoder_t kEncoder = {rtp_encoder_create, rtp_encoder_destroy, rtp_encoder_get_info, encode_input};

struct Decoder {
    rtp_decoder_base_t base; // gathers a fragmented AU
    size_t au_size;
};

void* decoder_create(const rtp_payload_t* handler, void* param)
{
    return rtp_decoder_alloc(sizeof(Decoder), handler, param, 16000, 64004);
}

int decoder_input(void* unpacker, const void* packet, int bytes)
{
    auto* d = static_cast<Decoder*>(unpacker);
    rtp_packet_t pkt;
    if (rtp_decoder_packet(&d->base, packet, bytes, &pkt) != 0) return -22;
    const auto* p = static_cast<const uint8_t*>(pkt.payload);
    int n = pkt.payloadlen;
    if (n < 2) return -22;
    int header_bits = (p[0] << 8) | p[1];
    int header_bytes = (header_bits + 7) / 8;
    if (header_bits < 16 || 2 + header_bytes > n) return -22;
    int count = header_bits / 16;
    const uint8_t* au = p + 2 + header_bytes;
    int left = n - 2 - header_bytes;
    uint32_t ts = pkt.rtp.timestamp;

    if (d->base.size > 0 && d->base.frame_timestamp != ts) {
        rtp_decoder_drop(&d->base); // a fragmented AU that never ended
        d->base.lost = 1;
    }
    for (int i = 0; i < count; ++i) {
        const uint8_t* h = p + 2 + 2 * i;
        int size = (h[0] << 5) | (h[1] >> 3);
        if (size <= left && d->base.size == 0) {
            int r = rtp_decoder_emit(&d->base, au, size, ts);
            if (r != 0) return r;
            au += size;
            left -= size;
            continue;
        }
        // Larger than the packet: a fragment, gathered until the marker.
        if (count != 1) return -22;
        if (d->base.size == 0) {
            d->base.frame_timestamp = ts;
            d->au_size = size;
        }
        int r = rtp_decoder_append(&d->base, au, left);
        if (r != 0) return r;
        if (pkt.rtp.m || d->base.size >= d->au_size) return rtp_decoder_deliver(&d->base);
        return 0;
    }
    return 0;
}

const rtp_payload_decoder_t kDecoder = {decoder_create, rtp_decoder_release, decoder_input};

} // namespace

const rtp_payload_encoder_t* rtp_mpeg4_generic_encode()
{
    return &kEncoder;
}

const rtp_payload_decoder_t* rtp_mpeg4_generic_decode()
{
    return &kDecoder;
}
