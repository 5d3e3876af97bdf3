// MPEG-1/2 audio and video elementary streams over RTP (RFC 2250):
// payload type 14 carries audio behind a 4-byte header with the fragment's
// offset; payload type 32 carries video behind the MPEG video-specific
// header, cut at start codes so that packets hold whole slices where they
// fit.
#include "protocol/rtp_payload_internal.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr int kHeader = 4;
constexpr int kAudio = 14;
constexpr int kVideo = 32;

int audio_input(rtp_encoder_base_t* e, const uint8_t* p, int bytes)
{
    const int fragment = e->size - RTP_FIXED_HEADER - kHeader;
    int offset = 0;
    do {
        int n = bytes - offset > fragment ? fragment : bytes - offset;
        const uint8_t header[kHeader] = {0, 0, static_cast<uint8_t>(offset >> 8), static_cast<uint8_t>(offset)};
        int r = rtp_encoder_packet(e, 0, header, kHeader, p + offset, n);
        if (r != 0) return r;
        offset += n;
    } while (offset < bytes);
    return 0;
}

// Offset of the next start code at or after from, bytes when none.
int next_start_code(const uint8_t* p, int bytes, int from)
{
    for (int i = from; i + 3 < bytes; ++i)
        if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1) return i;
    return bytes;
}

// The picture fields of the video-specific header, from the picture header.
void picture_fields(const uint8_t* p, int bytes, uint8_t header[kHeader])
{
    for (int at = next_start_code(p, bytes, 0); at + 8 <= bytes; at = next_start_code(p, bytes, at + 3)) {
        if (p[at + 3] != 0x00) continue;
        const uint8_t* h = p + at + 4;
        int tr = (h[0] << 2) | (h[1] >> 6);
        int type = (h[1] >> 3) & 0x07;
        header[0] = static_cast<uint8_t>((tr >> 8) & 0x03);
        header[1] = static_cast<uint8_t>(tr);
        header[2] = static_cast<uint8_t>(type);
        // vbv_delay (16 bits) follows the type; then the vector codes.
        uint32_t bits = (h[3] << 16) | (h[4] << 8) | (h[5]);
        if (type == 2 || type == 3) header[3] |= static_cast<uint8_t>((bits >> 15) & 0x0F); // FFV, FFC
        if (type == 3) header[3] |= static_cast<uint8_t>(((bits >> 11) & 0x0F) << 4);        // FBV, BFC
        return;
    }
}

int video_packet(rtp_encoder_base_t* e, const uint8_t header[kHeader], const uint8_t* data, int bytes, bool begin, bool end,
                 bool sequence, bool last)
{
    uint8_t h[kHeader];
    memcpy(h, header, kHeader);
    h[2] |= static_cast<uint8_t>((sequence ? 0x20 : 0) | (begin ? 0x10 : 0) | (end ? 0x08 : 0));
    return rtp_encoder_packet(e, last, h, kHeader, data, bytes);
}

bool holds_sequence_header(const uint8_t* p, int bytes)
{
    for (int at = next_start_code(p, bytes, 0); at < bytes; at = next_start_code(p, bytes, at + 3))
        if (p[at + 3] == 0xB3) return true;
    return false;
}

int video_input(rtp_encoder_base_t* e, const uint8_t* p, int bytes)
{
    uint8_t header[kHeader] = {0, 0, 0, 0};
    picture_fields(p, bytes, header);
    const int room = e->size - RTP_FIXED_HEADER - kHeader;
    int start = 0; // of the packet being filled
    int at = 0;    // of the next unit
    while (at < bytes) {
        int end = next_start_code(p, bytes, at + 3);
        if (end - start <= room) {
            at = end; // the whole unit fits beside what is there
            continue;
        }
        if (at > start) { // send what fits, ending at a unit boundary
            int r = video_packet(e, header, p + start, at - start, true, true, holds_sequence_header(p + start, at - start),
                                 false);
            if (r != 0) return r;
            start = at;
            continue;
        }
        // One unit larger than a packet: in fragments.
        while (end - start > room) {
            int r = video_packet(e, header, p + start, room, start == at, false, holds_sequence_header(p + start, room),
                                 false);
            if (r != 0) return r;
            start += room;
        }
        at = end;
    }
    if (start >= bytes) return 0;
    return video_packet(e, header, p + start, bytes - start, start == 0 || p[start] == 0, true,
                        holds_sequence_header(p + start, bytes - start), true);
}

int encode_input(void* packer, const void* data, int bytes, uint32_t timestamp)
{
    auto* e = static_cast<rtp_encoder_base_t*>(packer);
    e->pkt.rtp.timestamp = timestamp;
    const auto* p = static_cast<const uint8_t*>(data);
    if (bytes <= 0) return 0;
    return e->pkt.rtp.pt == kAudio ? audio_input(e, p, bytes) : video_input(e, p, bytes);
}

const rtp_payload_encoder_t kEncoder = {rtp_encoder_create, rtp_encoder_destroy, rtp_encoder_get_info, encode_input};

int decoder_input(void* unpacker, const void* packet, int bytes)
{
    auto* d = static_cast<rtp_decoder_base_t*>(unpacker);
    rtp_packet_t pkt;
    if (rtp_decoder_packet(d, packet, bytes, &pkt) != 0) return -22;
    if (pkt.rtp.pt != kAudio && pkt.rtp.pt != kVideo) return -22;
    const auto* p = static_cast<const uint8_t*>(pkt.payload);
    int header = kHeader;
    if (pkt.rtp.pt == kVideo && pkt.payloadlen >= 1 && (p[0] & 0x04)) header += 4; // MPEG-2 extension header
    if (pkt.payloadlen < header) return -22;
    return rtp_decoder_gather(d, &pkt, p + header, pkt.payloadlen - header, pkt.rtp.pt == kVideo);
}

const rtp_payload_decoder_t kDecoder = {rtp_decoder_create_plain, rtp_decoder_release, decoder_input};

} // namespace

const rtp_payload_encoder_t* rtp_mpeg1or2es_encode()
{
    return &kEncoder;
}

const rtp_payload_decoder_t* rtp_mpeg1or2es_decode()
{
    return &kDecoder;
}
