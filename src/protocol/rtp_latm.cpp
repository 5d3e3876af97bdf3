// AAC in LATM over RTP (MP4A-LATM, RFC 3016): each frame behind its
// PayloadLengthInfo, fragmented when it does not fit.
#include "protocol/rtp_payload_internal.h"

#include <cstdlib>

namespace {

constexpr int kMaxLengthBytes = 400; // 255-steps a frame may need, the last byte included

int encode_input(void* packer, const void* data, int bytes, uint32_t timestamp)
{
    auto* e = static_cast<rtp_encoder_base_t*>(packer);
    if (bytes < 0 || bytes / 255 > kMaxLengthBytes - 1) return -7;
    e->pkt.rtp.timestamp = timestamp;
    uint8_t length[kMaxLengthBytes];
    int length_bytes = 0;
    for (int n = bytes / 255; n > 0; --n) length[length_bytes++] = 0xFF;
    length[length_bytes++] = static_cast<uint8_t>(bytes % 255);

    const auto* p = static_cast<const uint8_t*>(data);
    int left = bytes;
    int head = length_bytes;
    do {
        int room = e->size - RTP_FIXED_HEADER - head;
        if (room <= 0) { // the length bytes alone fill the first packet
            int r = rtp_encoder_packet(e, 0, length, e->size - RTP_FIXED_HEADER, nullptr, 0);
            if (r != 0) return r;
            head = 0;
            continue;
        }
        int n = left > room ? room : left;
        int r = rtp_encoder_packet(e, n == left, length, head, p, n);
        if (r != 0) return r;
        p += n;
        left -= n;
        head = 0;
    } while (left > 0);
    return 0;
}

const rtp_payload_encoder_t kEncoder = {rtp_encoder_create, rtp_encoder_destroy, rtp_encoder_get_info, encode_input};

int decoder_input(void* unpacker, const void* packet, int bytes)
{
    auto* d = static_cast<rtp_decoder_base_t*>(unpacker);
    rtp_packet_t pkt;
    if (rtp_decoder_packet(d, packet, bytes, &pkt) != 0) return -22;
    const auto* p = static_cast<const uint8_t*>(pkt.payload);
    int n = pkt.payloadlen;
    if (d->size > 0) // a frame in pieces: gathered until the marker
        return rtp_decoder_gather(d, &pkt, p, n, 1);

    for (int at = 0; at < n;) {
        int length = 0;
        while (at < n && p[at] == 0xFF) {
            length += 255;
            ++at;
        }
        if (at >= n) break;
        length += p[at++];
        if (length > n - at) {
            if (pkt.rtp.m) {
                d->lost = 1;
                return -1;
            }
            // The start of a frame larger than the packet.
            d->frame_timestamp = pkt.rtp.timestamp;
            return rtp_decoder_append(d, p + at, n - at);
        }
        int r = rtp_decoder_emit(d, p + at, length, pkt.rtp.timestamp);
        if (r != 0) return r;
        at += length;
    }
    return 0;
}

const rtp_payload_decoder_t kDecoder = {rtp_decoder_create_plain, rtp_decoder_release, decoder_input};

} // namespace

const rtp_payload_encoder_t* rtp_mp4a_latm_encode()
{
    return &kEncoder;
}

const rtp_payload_decoder_t* rtp_mp4a_latm_decode()
{
    return &kDecoder;
}
