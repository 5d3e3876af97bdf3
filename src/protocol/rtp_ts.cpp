// MPEG-2 transport streams over RTP (RFC 2250, payload type 33, also used
// for the "MP2P", "PS" and "MP1S" names): whole 188-byte packets per RTP
// packet out; payloads gathered per timestamp in, and for program streams
// a pack header begins a new frame.
#include "protocol/rtp_payload_internal.h"

#include <cstdlib>

namespace {

constexpr int kTsPacket = 188;

void* encoder_create(int size, uint8_t payload_type, uint16_t seq, uint32_t ssrc, const rtp_payload_t* handler,
                     void* param)
{
    if (size < 64) return nullptr;
    if (payload_type == 33) {
        // Whole transport packets only.
        size = RTP_FIXED_HEADER + (size - RTP_FIXED_HEADER) / kTsPacket * kTsPacket;
        if (size == RTP_FIXED_HEADER) return nullptr;
    }
    return rtp_encoder_create(size, payload_type, seq, ssrc, handler, param);
}

int encode_input(void* packer, const void* data, int bytes, uint32_t timestamp)
{
    auto* e = static_cast<rtp_encoder_base_t*>(packer);
    e->pkt.rtp.timestamp = timestamp;
    return rtp_encoder_fragments(e, static_cast<const uint8_t*>(data), bytes, 0);
}

const rtp_payload_encoder_t kEncoder = {encoder_create, rtp_encoder_destroy, rtp_encoder_get_info, encode_input};

// A marked packet is gathered, then the frame is delivered, as the other
// unpackers do.
int ts_decode(void* unpacker, const void* packet, int bytes)
{
    auto* d = static_cast<rtp_decoder_base_t*>(unpacker);
    rtp_packet_t pkt;
    if (rtp_decoder_packet(d, packet, bytes, &pkt) != 0) return -22;
    return rtp_decoder_gather(d, &pkt, static_cast<const uint8_t*>(pkt.payload), pkt.payloadlen, 1);
}

int ps_decode(void* unpacker, const void* packet, int bytes)
{
    auto* d = static_cast<rtp_decoder_base_t*>(unpacker);
    rtp_packet_t pkt;
    if (rtp_decoder_packet(d, packet, bytes, &pkt) != 0) return -22;
    const auto* p = static_cast<const uint8_t*>(pkt.payload);
    if (pkt.payloadlen >= 4 && p[0] == 0 && p[1] == 0 && p[2] == 1 && p[3] == 0xBA) {
        int r = rtp_decoder_deliver(d);
        if (r != 0) return r;
    }
    return rtp_decoder_gather(d, &pkt, p, pkt.payloadlen, 1);
}

const rtp_payload_decoder_t kTsDecoder = {rtp_decoder_create_plain, rtp_decoder_release, ts_decode};
const rtp_payload_decoder_t kPsDecoder = {rtp_decoder_create_plain, rtp_decoder_release, ps_decode};

} // namespace

const rtp_payload_encoder_t* rtp_ts_encode()
{
    return &kEncoder;
}

const rtp_payload_decoder_t* rtp_ts_decode()
{
    return &kTsDecoder;
}

const rtp_payload_decoder_t* rtp_ps_decode()
{
    return &kPsDecoder;
}
