// AV1 over RTP: the OBUs of a temporal unit, without their size fields and
// without temporal delimiters, as length-prefixed elements behind a
// one-byte aggregation header; an OBU that does not fit continues in the
// next packet. In: the elements gathered back into OBUs with size fields.
#include "protocol/rtp_payload_internal.h"

#include <cstdlib>
#include <cstring>

namespace {

// Byte 0 of each payload holds the aggregation header, so element bytes start at this offset and
// `used` is reset to it for each new packet.
constexpr int kAggregationHeader = 1;
constexpr int kObuTemporalDelimiter = 2;
constexpr int kObuSequenceHeader = 1;
// How the code uses these bits: Z marks a packet whose first element continues an OBU from the
// packet before, Y marks one whose last element continues in the next packet, and N is set when
// the first OBU sent is a sequence header.
constexpr uint8_t kZ = 0x80, kY = 0x40, kN = 0x08;

// Counts the 7-bit groups needed for v, with a minimum of 1, so the result matches what
// leb128_write produces: 127 gives 1, 128 gives 2, 300 gives 2.
int leb128_size(uint64_t v)
{
    int n = 1;
    while (v >= 0x80) {
        v >>= 7;
        ++n;
    }
    return n;
}

// Writes the low 7 bits first and sets 0x80 while more bits remain, so 300 becomes 0xAC 0x02; p
// must have room for leb128_size(v) bytes.
int leb128_write(uint64_t v, uint8_t* p)
{
    int n = 0;
    do {
        uint8_t b = v & 0x7F;
        v >>= 7;
        p[n++] = static_cast<uint8_t>(b | (v ? 0x80 : 0));
    } while (v);
    return n;
}

// -1 when it runs past the end or is longer than 8 bytes.
int leb128_read(const uint8_t* p, int bytes, uint64_t* v)
{
    *v = 0;
    // Each byte adds its low 7 bits at shift 7*i, and the first byte without 0x80 ends the value;
    // the return is the count of bytes read.
    for (int i = 0; i < bytes && i < 8; ++i) {
        *v |= static_cast<uint64_t>(p[i] & 0x7F) << (7 * i);
        if (!(p[i] & 0x80)) return i + 1;
    }
    return -1;
}

// Holds the state of one encode_input call, namely the payload being filled and the flags for that
// payload, which add_element and flush share.
struct Encoder {
    rtp_encoder_base_t base;
    uint8_t* packet; // payload being filled, size - 12 bytes
    // Counts the bytes already in packet, including the aggregation header.
    int used;
    uint8_t aggregation;
};

int flush(Encoder* e, bool last)
{
    // The flags are written last because add_element sets Y just before the flush; resetting them
    // afterwards keeps them from carrying into the next packet.
    e->packet[0] = e->aggregation;
    int r = rtp_encoder_packet(&e->base, last, nullptr, 0, e->packet, e->used);
    e->used = kAggregationHeader;
    e->aggregation = 0;
    return r;
}

// One OBU element (header without its size field, then payload).
int add_element(Encoder* e, const uint8_t* header, int header_bytes, const uint8_t* payload, int payload_bytes)
{
    const int room_total = e->base.size - RTP_FIXED_HEADER;
    int total = header_bytes + payload_bytes;
    int done = 0;
    while (done < total) {
        int room = room_total - e->used;
        // A new element needs at least one length byte and one data byte, so a smaller gap sends
        // the packet and the loop retries on an empty one.
        if (room < 2) {
            int r = flush(e, false);
            if (r != 0) return r;
            continue;
        }
        int n = total - done;
        // When the rest plus its length prefix will not fit, the element takes as many bytes as
        // fit after a length sized for the room. With room 100 and 500 bytes left, it takes 100 -
        // 1 = 99 bytes plus a 1-byte length.
        if (leb128_size(n) + n > room) {
            n = room - leb128_size(room);
            if (n <= 0) n = 1;
        }
        e->used += leb128_write(n, e->packet + e->used);
        for (int i = 0; i < n; ++i, ++done)
            e->packet[e->used++] = done < header_bytes ? header[done] : payload[done - header_bytes];
        // The OBU is cut here. This packet gets Y and is sent, and Z is set only after flush
        // cleared the flags, so it lands on the next packet, whose first element is the
        // continuation.
        if (done < total) {
            e->aggregation |= kY;
            int r = flush(e, false);
            if (r != 0) return r;
            e->aggregation |= kZ;
        }
    }
    return 0;
}

void* encoder_create(int size, uint8_t payload_type, uint16_t seq, uint32_t ssrc, const rtp_payload_t* handler,
                     void* param)
{
    auto* e = static_cast<Encoder*>(calloc(1, sizeof(Encoder)));
    if (!e) return nullptr;
    rtp_encoder_init(&e->base, size, payload_type, seq, ssrc, handler, param);
    // The buffer holds only the payload (size minus the fixed header); the RTP header is added by
    // rtp_encoder_packet.
    e->packet = static_cast<uint8_t*>(malloc(size - RTP_FIXED_HEADER));
    if (!e->packet) {
        free(e);
        return nullptr;
    }
    return e;
}

void encoder_destroy(void* packer)
{
    auto* e = static_cast<Encoder*>(packer);
    if (!e) return;
    free(e->packet);
    free(e);
}

int encode_input(void* packer, const void* data, int bytes, uint32_t timestamp)
{
    auto* e = static_cast<Encoder*>(packer);
    e->base.pkt.rtp.timestamp = timestamp;
    const auto* p = static_cast<const uint8_t*>(data);
    // Each call starts a new packet, so OBUs from two inputs never share one.
    e->used = kAggregationHeader;
    e->aggregation = 0;
    bool first = true;
    for (int at = 0; at < bytes;) {
        uint8_t header[2];
        // The extension flag adds a second header byte.
        int header_bytes = (p[at] & 0x04) ? 2 : 1; // extension flag
        if (at + header_bytes > bytes) return -22;
        memcpy(header, p + at, header_bytes);
        int type = (header[0] >> 3) & 0x0F;
        // Without a size field the OBU runs to the end of the data, which is the default size set
        // just below.
        bool has_size = header[0] & 0x02;
        header[0] &= ~0x02; // sent without the size field
        int payload_at = at + header_bytes;
        uint64_t size = bytes - payload_at;
        if (has_size) {
            int n = leb128_read(p + payload_at, bytes - payload_at, &size);
            if (n < 0) return -22;
            payload_at += n;
            // A size field that claims more bytes than remain rejects the whole input.
            if (size > static_cast<uint64_t>(bytes - payload_at)) return -22;
        }
        // N is set only while nothing has been added yet, so the flag lands on the first packet.
        if (type == kObuSequenceHeader && first) e->aggregation |= kN;
        if (type != kObuTemporalDelimiter) {
            int r = add_element(e, header, header_bytes, p + payload_at, static_cast<int>(size));
            if (r != 0) return r;
            first = false;
        }
        at = payload_at + static_cast<int>(size);
    }
    // An input made only of temporal delimiters, or an empty input, sends no packet.
    if (e->used > kAggregationHeader) return flush(e, true);
    return 0;
}

const rtp_payload_encoder_t kEncoder = {encoder_create, encoder_destroy, rtp_encoder_get_info, encode_input};

// base collects the whole temporal unit, and obu collects one OBU whose elements span packets
// until the last piece arrives.
struct Decoder {
    rtp_decoder_base_t base; // the temporal unit
    uint8_t* obu;            // an OBU in fragments
    size_t obu_size, obu_capacity;
};

void* decoder_create(const rtp_payload_t* handler, void* param)
{
    return rtp_decoder_alloc(sizeof(Decoder), handler, param, 16000, 64004);
}

void decoder_destroy(void* unpacker)
{
    auto* d = static_cast<Decoder*>(unpacker);
    // obu belongs to Decoder rather than base, so it is freed here before the block is released.
    if (d) free(d->obu);
    rtp_decoder_release(d);
}

// A whole OBU into the temporal unit, with its size field set.
int add_obu(Decoder* d, const uint8_t* obu, size_t bytes)
{
    // An empty element adds nothing.
    if (bytes < 1) return 0;
    size_t header = (obu[0] & 0x04) && bytes >= 2 ? 2 : 1;
    // Room for 2 header bytes and up to 10 LEB128 bytes, the most a 64-bit length needs.
    uint8_t head[2 + 10];
    memcpy(head, obu, header);
    // The OBU is passed on with its size field, so the has-size flag is set.
    head[0] |= 0x02;
    int n = leb128_write(bytes - header, head + header);
    int r = rtp_decoder_append(&d->base, head, header + n);
    return r != 0 ? r : rtp_decoder_append(&d->base, obu + header, bytes - header);
}

int keep_fragment(Decoder* d, const uint8_t* p, size_t bytes)
{
    // Growth adds 16000 spare bytes to cut reallocations, so an empty buffer taking 1200 bytes
    // grows to 17200.
    if (d->obu_size + bytes > RTP_PAYLOAD_MAX_FRAME) return -22;
    if (d->obu_size + bytes > d->obu_capacity) {
        size_t capacity = d->obu_size + bytes + 16000;
        auto* grown = static_cast<uint8_t*>(realloc(d->obu, capacity));
        if (!grown) return -12;
        d->obu = grown;
        d->obu_capacity = capacity;
    }
    // The memcpy is skipped when bytes is 0, since obu may still be null then.
    if (bytes) memcpy(d->obu + d->obu_size, p, bytes);
    d->obu_size += bytes;
    return 0;
}

int decoder_input(void* unpacker, const void* packet, int bytes)
{
    auto* d = static_cast<Decoder*>(unpacker);
    bool had_data = d->base.size > 0 || d->obu_size > 0;
    rtp_packet_t pkt;
    if (rtp_decoder_packet(&d->base, packet, bytes, &pkt) != 0) return -22;
    if (had_data && d->base.size == 0) d->obu_size = 0; // a gap dropped the unit
    const auto* p = static_cast<const uint8_t*>(pkt.payload);
    int n = pkt.payloadlen;
    if (n < 1) return -22;
    // A new timestamp with a unit pending means the earlier unit ended without a marker, so that
    // unit is delivered and any half-built OBU is dropped.
    if (d->base.size > 0 && d->base.frame_timestamp != pkt.rtp.timestamp) {
        d->obu_size = 0;
        int r = rtp_decoder_deliver(&d->base);
        if (r != 0) return r;
    }
    if (d->base.size == 0) d->base.frame_timestamp = pkt.rtp.timestamp;
    uint8_t aggregation = p[0];
    int count = (aggregation >> 4) & 0x03; // W: 0 = every element has a length
    if (!(aggregation & kZ)) d->obu_size = 0; // nothing continues
    int at = 1;
    for (int i = 0; at < n; ++i) {
        uint64_t size = n - at;
        // Every element carries a length when W is 0. Otherwise only the first W-1 do, and the
        // W-th element runs to the end of the payload.
        if (count == 0 || i + 1 < count) {
            int k = leb128_read(p + at, n - at, &size);
            if (k < 0) return -22;
            at += k;
        }
        if (size > static_cast<uint64_t>(n - at)) return -22;
        // Only the last element of a Y packet continues, and only the first element of a Z packet
        // is a continuation; one element can be both.
        bool continues = at + static_cast<int>(size) == n && (aggregation & kY);
        bool continued = i == 0 && (aggregation & kZ);
        int r = 0;
        if (continued || continues) {
            // Starting a new cut OBU, so any leftover bytes are discarded.
            if (!continued) d->obu_size = 0;
            r = keep_fragment(d, p + at, size);
            if (r == 0 && !continues) {
                r = add_obu(d, d->obu, d->obu_size);
                d->obu_size = 0;
            }
        } else {
            r = add_obu(d, p + at, size);
        }
        if (r != 0) return r;
        at += static_cast<int>(size);
        // After W elements the payload holds nothing more.
        if (count != 0 && i + 1 == count) break;
    }
    // The marker closes the temporal unit.
    if (pkt.rtp.m) {
        d->obu_size = 0;
        return rtp_decoder_deliver(&d->base);
    }
    return 0;
}

const rtp_payload_decoder_t kDecoder = {decoder_create, decoder_destroy, decoder_input};

} // namespace

const rtp_payload_encoder_t* rtp_av1_encode()
{
    return &kEncoder;
}

const rtp_payload_decoder_t* rtp_av1_decode()
{
    return &kDecoder;
}
