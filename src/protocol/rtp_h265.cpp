// H.265 (RFC 7798) and H.266 over RTP: single NAL units and fragmentation
// units out; single units, aggregation packets and fragmentation units in.
// Both have a 2-byte NAL header and differ in where its type sits.
#include "protocol/rtp_payload_internal.h"

#include <cstdlib>

namespace {

// Holds all the differences between H.265 and H.266, so that one encoder and one decoder serve
// both through this table.
struct Codec {
    int aggregation;   // payload type of an aggregation packet
    int fragmentation; // of a fragmentation unit
    int vcl_below;     // NAL types below this carry slices
    // Extracts the type from a 2-byte NAL or payload header.
    int (*type)(const uint8_t* header);
    // The payload header of a fragmentation unit made from a NAL header.
    void (*fu_header)(const uint8_t* nal, uint8_t* out);
    // The NAL header rebuilt from a payload header and the FU's type.
    void (*nal_header)(const uint8_t* payload, int type, uint8_t* out);
    int type_mask; // of the FU header
};

int h265_type(const uint8_t* h)
{
    // The type is bits 1 to 6 of the first byte, so the header 0x40 0x01 gives (0x40 >> 1) & 0x3F
    // = 32.
    return (h[0] >> 1) & 0x3F;
}

void h265_fu_header(const uint8_t* nal, uint8_t* out)
{
    // Keeps bits 7 and 0 of the first byte (those outside the type field), puts in type 49, and
    // copies the second byte.
    out[0] = static_cast<uint8_t>((nal[0] & 0x81) | (49 << 1));
    out[1] = nal[1];
}

void h265_nal_header(const uint8_t* payload, int type, uint8_t* out)
{
    out[0] = static_cast<uint8_t>((payload[0] & 0x81) | (type << 1));
    out[1] = payload[1];
}

int h266_type(const uint8_t* h)
{
    // The type is the top 5 bits of the second byte.
    return h[1] >> 3;
}

void h266_fu_header(const uint8_t* nal, uint8_t* out)
{
    out[0] = nal[0];
    out[1] = static_cast<uint8_t>((29 << 3) | (nal[1] & 0x07));
}

void h266_nal_header(const uint8_t* payload, int type, uint8_t* out)
{
    out[0] = payload[0];
    out[1] = static_cast<uint8_t>((type << 3) | (payload[1] & 0x07));
}

// H.265's FU header holds a 6-bit type and H.266's holds a 5-bit type, which is why the masks are
// 0x3F and 0x1F.
const Codec kH265 = {48, 49, 32, h265_type, h265_fu_header, h265_nal_header, 0x3F};
const Codec kH266 = {28, 29, 12, h266_type, h266_fu_header, h266_nal_header, 0x1F};

struct Encoder {
    rtp_encoder_base_t base;
    const Codec* codec;
};

int on_nalu(void* param, const uint8_t* nalu, int bytes, int last)
{
    auto* e = static_cast<Encoder*>(param);
    const Codec& c = *e->codec;
    // Anything shorter than the 2-byte header plus one byte is rejected.
    if (bytes < 3) return -1;
    int type = c.type(nalu);
    // A unit that fits goes out whole, carrying the marker only when it is the last unit and of a
    // slice type.
    if (bytes + RTP_FIXED_HEADER <= e->base.size)
        return rtp_encoder_packet(&e->base, last && type < c.vcl_below, nullptr, 0, nalu, bytes);

    // This holds the 2-byte payload header, then the FU header with S (0x80), E (0x40) and the
    // unit's type.
    uint8_t head[3];
    c.fu_header(nalu, head);
    head[2] = static_cast<uint8_t>(0x80 | type);
    // With fragment 1000, a 2500-byte unit leaves 2498 bytes after its header, which go out as
    // 1000, 1000 and 498.
    const int fragment = e->base.size - RTP_FIXED_HEADER - 3;
    // The unit's own header is not sent; the decoder rebuilds it from the payload header and the
    // FU type.
    const uint8_t* p = nalu + 2;
    int left = bytes - 2;
    while (left > fragment) {
        int r = rtp_encoder_packet(&e->base, 0, head, 3, p, fragment);
        if (r != 0) return r;
        head[2] &= ~0x80;
        p += fragment;
        left -= fragment;
    }
    head[2] |= 0x40;
    // H.266 marks the last fragment of a picture's last unit (P bit).
    if (e->codec == &kH266 && last) head[2] |= 0x20;
    return rtp_encoder_packet(&e->base, last, head, 3, p, left);
}

void* create(const Codec* codec, int size, uint8_t payload_type, uint16_t seq, uint32_t ssrc,
             const rtp_payload_t* handler, void* param)
{
    auto* e = static_cast<Encoder*>(calloc(1, sizeof(Encoder)));
    if (!e) return nullptr;
    rtp_encoder_init(&e->base, size, payload_type, seq, ssrc, handler, param);
    e->codec = codec;
    return e;
}

void* h265_create(int size, uint8_t pt, uint16_t seq, uint32_t ssrc, const rtp_payload_t* handler, void* param)
{
    return create(&kH265, size, pt, seq, ssrc, handler, param);
}

void* h266_create(int size, uint8_t pt, uint16_t seq, uint32_t ssrc, const rtp_payload_t* handler, void* param)
{
    return create(&kH266, size, pt, seq, ssrc, handler, param);
}

int encode_input(void* packer, const void* data, int bytes, uint32_t timestamp)
{
    auto* e = static_cast<Encoder*>(packer);
    e->base.pkt.rtp.timestamp = timestamp;
    return rtp_nalu_split(static_cast<const uint8_t*>(data), bytes, on_nalu, e);
}

const rtp_payload_encoder_t kH265Encoder = {h265_create, rtp_encoder_destroy, rtp_encoder_get_info, encode_input};
const rtp_payload_encoder_t kH266Encoder = {h266_create, rtp_encoder_destroy, rtp_encoder_get_info, encode_input};

// ---- Unpacker --------------------------------------------------------------

struct Decoder {
    // After each packet a size of 0 means the unit in progress was dropped, and decoder_input then
    // clears fu_started.
    rtp_decoder_base_t base; // gathers an FU
    const Codec* codec;
    // Nonzero while an FU's start has been seen and its end has not.
    int fu_started;
};

void* h265_decoder(const rtp_payload_t* handler, void* param)
{
    auto* d = static_cast<Decoder*>(rtp_decoder_alloc(sizeof(Decoder), handler, param, 128000, 512004));
    if (d) d->codec = &kH265;
    return d;
}

void* h266_decoder(const rtp_payload_t* handler, void* param)
{
    auto* d = static_cast<Decoder*>(rtp_decoder_alloc(sizeof(Decoder), handler, param, 128000, 512004));
    if (d) d->codec = &kH266;
    return d;
}

int aggregation(Decoder* d, const uint8_t* p, int bytes, uint32_t timestamp)
{
    // A single trailing byte cannot hold a size and is ignored.
    for (int at = 0; at + 2 <= bytes;) {
        int size = (p[at] << 8) | p[at + 1];
        at += 2;
        // A unit too short for a NAL header, or running past the payload, marks loss and fails the
        // packet.
        if (size < 2 || size > bytes - at) {
            d->base.lost = 1;
            return -22;
        }
        int r = rtp_decoder_emit(&d->base, p + at, size, timestamp);
        if (r != 0) return r;
        at += size;
    }
    return 0;
}

int fragment(Decoder* d, const uint8_t* p, int bytes, uint32_t timestamp)
{
    if (bytes < 3) return -22;
    uint8_t fu = p[2];
    // A start drops any partial unit, then rebuilds the NAL header with the FU's type and takes
    // this packet's timestamp.
    if (fu & 0x80) {
        rtp_decoder_drop(&d->base);
        uint8_t header[2];
        d->codec->nal_header(p, fu & d->codec->type_mask, header);
        int r = rtp_decoder_append(&d->base, header, 2);
        if (r != 0) return r;
        d->base.frame_timestamp = timestamp;
        d->fu_started = 1;
    } else if (!d->fu_started) {
        d->base.lost = 1;
        return 0;
    }
    return rtp_decoder_fragment(&d->base, &d->fu_started, p + 3, bytes - 3, fu & 0x40); // E
}

int decoder_input(void* unpacker, const void* packet, int bytes)
{
    auto* d = static_cast<Decoder*>(unpacker);
    rtp_packet_t pkt;
    if (rtp_decoder_packet(&d->base, packet, bytes, &pkt) != 0) return -22;
    if (d->base.size == 0) d->fu_started = 0;
    const auto* p = static_cast<const uint8_t*>(pkt.payload);
    int n = pkt.payloadlen;
    if (n < 3) return -22;
    int type = d->codec->type(p);
    // Any packet other than an FU arriving mid-unit leaves that unit incomplete.
    if (type != d->codec->fragmentation && d->fu_started) {
        rtp_decoder_drop(&d->base);
        d->fu_started = 0;
        d->base.lost = 1;
    }
    // Units start after the 2-byte payload header.
    if (type == d->codec->aggregation) return aggregation(d, p + 2, n - 2, pkt.rtp.timestamp);
    if (type == d->codec->fragmentation) return fragment(d, p, n, pkt.rtp.timestamp);
    if (d->codec == &kH265 && type == 50) return 0; // PACI: not used here
    // Any other type is a single NAL unit passed on whole.
    return rtp_decoder_emit(&d->base, p, n, pkt.rtp.timestamp);
}

const rtp_payload_decoder_t kH265Decoder = {h265_decoder, rtp_decoder_release, decoder_input};
const rtp_payload_decoder_t kH266Decoder = {h266_decoder, rtp_decoder_release, decoder_input};

} // namespace

const rtp_payload_encoder_t* rtp_h265_encode()
{
    return &kH265Encoder;
}

const rtp_payload_decoder_t* rtp_h265_decode()
{
    return &kH265Decoder;
}

const rtp_payload_encoder_t* rtp_h266_encode()
{
    return &kH266Encoder;
}

const rtp_payload_decoder_t* rtp_h266_decode()
{
    return &kH266Decoder;
}
