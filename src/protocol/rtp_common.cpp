// Formats cut into packets without a payload header: the generic packer
// and unpacker (G.711, G.722, G.729, Opus, G.726, G.722.1), and MPEG-4
// visual elementary streams (MP4V-ES, RFC 3016).
#include "protocol/rtp_payload_internal.h"

#include <cstdlib>

namespace {

// Differs from mp4v_input only in the last argument passed to rtp_encoder_fragments.
int generic_input(void* packer, const void* data, int bytes, uint32_t timestamp)
{
    auto* e = static_cast<rtp_encoder_base_t*>(packer);
    e->pkt.rtp.timestamp = timestamp;
    return rtp_encoder_fragments(e, static_cast<const uint8_t*>(data), bytes, 0);
}

int mp4v_input(void* packer, const void* data, int bytes, uint32_t timestamp)
{
    auto* e = static_cast<rtp_encoder_base_t*>(packer);
    e->pkt.rtp.timestamp = timestamp;
    return rtp_encoder_fragments(e, static_cast<const uint8_t*>(data), bytes, 1);
}

// These formats need no state beyond the base, so the shared create, destroy and info functions
// are used directly.
const rtp_payload_encoder_t kGenericEncoder = {rtp_encoder_create, rtp_encoder_destroy, rtp_encoder_get_info,
                                               generic_input};
const rtp_payload_encoder_t kMp4vEncoder = {rtp_encoder_create, rtp_encoder_destroy, rtp_encoder_get_info, mp4v_input};

// Each payload is a frame of its own.
int generic_decode(void* unpacker, const void* packet, int bytes)
{
    auto* d = static_cast<rtp_decoder_base_t*>(unpacker);
    rtp_packet_t pkt;
    if (rtp_decoder_packet(d, packet, bytes, &pkt) != 0) return -22;
    // Each payload stands alone, so lost is cleared on every packet; a gap never spoils the frames
    // after it.
    d->lost = 0;
    return d->handler.packet(d->param, pkt.payload, pkt.payloadlen, pkt.rtp.timestamp, 0);
}

int mp4v_decode(void* unpacker, const void* packet, int bytes)
{
    auto* d = static_cast<rtp_decoder_base_t*>(unpacker);
    rtp_packet_t pkt;
    if (rtp_decoder_packet(d, packet, bytes, &pkt) != 0) return -22;
    // MP4V-ES frames can span packets, so the payload is gathered with rtp_decoder_gather; the
    // last argument matches the 1 the packer uses.
    return rtp_decoder_gather(d, &pkt, static_cast<const uint8_t*>(pkt.payload), pkt.payloadlen, 1);
}

const rtp_payload_decoder_t kGenericDecoder = {rtp_decoder_create_plain, rtp_decoder_release, generic_decode};
const rtp_payload_decoder_t kMp4vDecoder = {rtp_decoder_create_plain, rtp_decoder_release, mp4v_decode};

} // namespace

// The one generic packer and unpacker serve every format that has no payload header of its own.
const rtp_payload_encoder_t* rtp_common_encode()
{
    return &kGenericEncoder;
}

const rtp_payload_decoder_t* rtp_common_decode()
{
    return &kGenericDecoder;
}

const rtp_payload_encoder_t* rtp_mp4v_es_encode()
{
    return &kMp4vEncoder;
}

const rtp_payload_decoder_t* rtp_mp4v_es_decode()
{
    return &kMp4vDecoder;
}
