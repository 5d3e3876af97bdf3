// H.264 over RTP (RFC 6184): the packer sends single NAL units and FU-A
// fragments (packetization-mode 1, no aggregation); the unpacker also reads
// STAP-A/B, MTAP16/24 and FU-B, and hands on NAL units without start codes.
#include "protocol/rtp_payload_internal.h"

#include <cstdlib>

namespace {

constexpr int kStapA = 24, kStapB = 25, kMtap16 = 26, kMtap24 = 27, kFuA = 28, kFuB = 29;
constexpr int kFuHeaders = 2; // FU indicator and FU header

int on_nalu(void* param, const uint8_t* nalu, int bytes, int last)
{
    auto* e = static_cast<rtp_encoder_base_t*>(param);
    if (bytes + RTP_FIXED_HEADER <= e->size) return rtp_encoder_packet(e, last && (nalu[0] & 0x1F) < 6, nullptr, 0, nalu, bytes);

    uint8_t fu[kFuHeaders] = {static_cast<uint8_t>((nalu[0] & 0xE0) | kFuA), static_cast<uint8_t>(0x80 | (nalu[0] & 0x1F))};
    const int fragment = e->size - RTP_FIXED_HEADER - kFuHeaders;
    const uint8_t* p = nalu + 1;
    int left = bytes - 1;
    while (left > fragment) {
        int r = rtp_encoder_packet(e, 0, fu, kFuHeaders, p, fragment);
        if (r != 0) return r;
        fu[1] &= 0x7F; // S only on the first
        p += fragment;
        left -= fragment;
    }
    fu[1] |= 0x40; // E
    return rtp_encoder_packet(e, last, fu, kFuHeaders, p, left);
}

int encode_input(void* packer, const void* data, int bytes, uint32_t timestamp)
{
    auto* e = static_cast<rtp_encoder_base_t*>(packer);
    e->pkt.rtp.timestamp = timestamp;
    return rtp_nalu_split(static_cast<const uint8_t*>(data), bytes, on_nalu, e);
}

const rtp_payload_encoder_t kEncoder = {rtp_encoder_create, rtp_encoder_destroy, rtp_encoder_get_info, encode_input};

// ---- Unpacker --------------------------------------------------------------

struct Decoder {
    rtp_decoder_base_t base; // gathers an FU
    int fu_started;
};

void* decoder_create(const rtp_payload_t* handler, void* param)
{
    return rtp_decoder_alloc(sizeof(Decoder), handler, param, 128000, 512004);
}

// Units of an aggregation packet: a 16-bit size each, after `skip` bytes of
// per-unit header (MTAP: DOND and a timestamp offset of ts_bytes).
int aggregation(Decoder* d, const uint8_t* p, int bytes, uint32_t timestamp, int per_unit, int ts_bytes)
{
    int at = 0;
    while (at < bytes) {
        if (bytes - at < 2) break;
        int size = (p[at] << 8) | p[at + 1];
        at += 2;
        if (size <= per_unit + 1 || size > bytes - at) {
            d->base.lost = 1;
            return -22;
        }
        uint32_t ts = timestamp;
        if (ts_bytes) {
            uint32_t offset = 0;
            for (int i = 0; i < ts_bytes; ++i) offset = (offset << 8) | p[at + 1 + i];
            ts += offset;
        }
        int r = rtp_decoder_emit(&d->base, p + at + per_unit, size - per_unit, ts);
        if (r != 0) return r;
        at += size;
    }
    return 0;
}

int fragment(Decoder* d, const uint8_t* p, int bytes, uint32_t timestamp, int don)
{
    int header = kFuHeaders + (don ? 2 : 0);
    if (bytes < header) return -22;
    uint8_t fu = p[1];
    if (fu & 0x80) { // S
        rtp_decoder_drop(&d->base);
        uint8_t nal = (p[0] & 0xE0) | (fu & 0x1F);
        int r = rtp_decoder_append(&d->base, &nal, 1);
        if (r != 0) return r;
        d->base.frame_timestamp = timestamp;
        d->fu_started = 1;
    } else if (!d->fu_started) {
        d->base.lost = 1; // a fragment without its start
        return 0;
    }
    return rtp_decoder_fragment(&d->base, &d->fu_started, p + header, bytes - header, fu & 0x40); // E
}

int decoder_input(void* unpacker, const void* packet, int bytes)
{
    auto* d = static_cast<Decoder*>(unpacker);
    rtp_packet_t pkt;
    if (rtp_decoder_packet(&d->base, packet, bytes, &pkt) != 0) return -22;
    if (d->base.size == 0) d->fu_started = 0; // a gap dropped the unit in progress
    const auto* p = static_cast<const uint8_t*>(pkt.payload);
    int n = pkt.payloadlen;
    if (n < 1) return -22;
    uint32_t ts = pkt.rtp.timestamp;
    int type = p[0] & 0x1F;
    if (type != kFuA && type != kFuB && d->fu_started) {
        // A unit interrupted by another packet is incomplete.
        rtp_decoder_drop(&d->base);
        d->fu_started = 0;
        d->base.lost = 1;
    }
    switch (type) {
    case 0:
    case 30:
    case 31:
        return 0;
    case kStapA:
        return aggregation(d, p + 1, n - 1, ts, 0, 0);
    case kStapB:
        return n < 3 ? -22 : aggregation(d, p + 3, n - 3, ts, 0, 0);
    case kMtap16:
        return n < 3 ? -22 : aggregation(d, p + 3, n - 3, ts, 3, 2);
    case kMtap24:
        return n < 3 ? -22 : aggregation(d, p + 3, n - 3, ts, 4, 3);
    case kFuA:
        return fragment(d, p, n, ts, 0);
    case kFuB:
        return fragment(d, p, n, ts, 1);
    default:
        return rtp_decoder_emit(&d->base, p, n, ts);
    }
}

const rtp_payload_decoder_t kDecoder = {decoder_create, rtp_decoder_release, decoder_input};

} // namespace

const rtp_payload_encoder_t* rtp_h264_encode()
{
    return &kEncoder;
}

const rtp_payload_decoder_t* rtp_h264_decode()
{
    return &kDecoder;
}
