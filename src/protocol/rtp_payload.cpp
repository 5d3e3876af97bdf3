// The payload registry, the packers' packet making and the unpackers'
// shared frame gathering.
#include "protocol/rtp_payload.h"

#include "protocol/rtp_payload_internal.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace {

// Read by each packer only when it is created, so a later rtp_packet_setsize changes only packers
// made afterwards; atomic so threads can set and read it without a data race.
std::atomic<int> g_packet_size{RTP_PAYLOAD_MAX_SIZE};

// One row of the name table; encoder and decoder are called on a match to get the format's tables.
struct Format {
    const char* name;
    const rtp_payload_encoder_t* (*encoder)();
    const rtp_payload_decoder_t* (*decoder)();
};

// Names in the order they are compared.
const Format kFormats[] = {
    {"H264", rtp_h264_encode, rtp_h264_decode},
    {"H265", rtp_h265_encode, rtp_h265_decode},
    {"HEVC", rtp_h265_encode, rtp_h265_decode},
    {"H266", rtp_h266_encode, rtp_h266_decode},
    {"MP4V-ES", rtp_mp4v_es_encode, rtp_mp4v_es_decode},
    {"MPEG4", rtp_mp4v_es_encode, rtp_mp4v_es_decode},
    {"MP4A-LATM", rtp_mp4a_latm_encode, rtp_mp4a_latm_decode},
    {"mpeg4-generic", rtp_mpeg4_generic_encode, rtp_mpeg4_generic_decode},
    {"VP8", rtp_vp8_encode, rtp_vp8_decode},
    {"VP9", rtp_vp9_encode, rtp_vp9_decode},
    {"AV1", rtp_av1_encode, rtp_av1_decode},
    {"MP2P", rtp_ts_encode, rtp_ps_decode},
    {"PS", rtp_ts_encode, rtp_ps_decode},
    {"MP1S", rtp_ts_encode, rtp_ts_decode},
    {"opus", rtp_common_encode, rtp_common_decode},
    {"G726-16", rtp_common_encode, rtp_common_decode},
    {"G726-24", rtp_common_encode, rtp_common_decode},
    {"G726-32", rtp_common_encode, rtp_common_decode},
    {"G726-40", rtp_common_encode, rtp_common_decode},
    {"G7221", rtp_common_encode, rtp_common_decode},
};

// What the public create functions return: the found tables with the packer or unpacker they made,
// so each later call goes through the delegate.
struct Payload {
    rtp_payload_delegate_t delegate;
};

} // namespace

int rtp_packet_setsize(int bytes)
{
    // Example: 500 stores 564, 1500 stores 1500; nothing caps the value from above.
    g_packet_size = bytes < RTP_PAYLOAD_MIN_SIZE ? RTP_PAYLOAD_MIN_SIZE : bytes;
    return g_packet_size;
}

int rtp_packet_getsize()
{
    return g_packet_size;
}

int rtp_payload_find(int payload, const char* encoding, rtp_payload_delegate_t* out)
{
    // Cleared first so on -1 the caller sees null tables.
    out->encoder = nullptr;
    out->decoder = nullptr;
    out->packer = nullptr;
    // Types below 96 are chosen by number alone, and so is any type when the name is null or
    // empty, so a dynamic type of 96 or above with no name reaches the default and returns -1.
    if (payload < 96 || !encoding || !*encoding) {
        switch (payload) {
        case 33: // MPEG-2 transport stream
            out->encoder = rtp_ts_encode();
            out->decoder = rtp_ts_decode();
            return 0;
        case 35:
            out->encoder = rtp_av1_encode();
            out->decoder = rtp_av1_decode();
            return 0;
        case 14: // MPEG audio
        case 32: // MPEG-1/2 video
            out->encoder = rtp_mpeg1or2es_encode();
            out->decoder = rtp_mpeg1or2es_decode();
            return 0;
        case 0:  // PCMU
        case 8:  // PCMA
        case 9:  // G.722
        case 18: // G.729
            out->encoder = rtp_common_encode();
            out->decoder = rtp_common_decode();
            return 0;
        default:
            return -1;
        }
    }
    // The first case-insensitive match wins; several names share the same tables, such as H265 and
    // HEVC.
    for (const Format& f : kFormats) {
        if (strcasecmp(f.name, encoding) == 0) {
            out->encoder = f.encoder();
            out->decoder = f.decoder();
            return 0;
        }
    }
    return -1;
}

void* rtp_payload_encode_create(int payload, const char* encoding, uint16_t seq, uint32_t ssrc,
                                const rtp_payload_t* handler, void* param)
{
    rtp_payload_delegate_t delegate;
    if (rtp_payload_find(payload, encoding, &delegate) != 0 || !delegate.encoder) return nullptr;
    auto* p = static_cast<Payload*>(calloc(1, sizeof(Payload)));
    if (!p) return nullptr;
    p->delegate = delegate;
    // The packet size is read now and kept by the packer; the payload type is narrowed to 8 bits
    // here.
    p->delegate.packer =
        delegate.encoder->create(rtp_packet_getsize(), static_cast<uint8_t>(payload), seq, ssrc, handler, param);
    // A failed create frees the wrapper, so the caller only sees null.
    if (!p->delegate.packer) {
        free(p);
        return nullptr;
    }
    return p;
}

void rtp_payload_encode_destroy(void* encoder)
{
    auto* p = static_cast<Payload*>(encoder);
    if (!p) return;
    p->delegate.encoder->destroy(p->delegate.packer);
    free(p);
}

void rtp_payload_encode_getinfo(void* encoder, uint16_t* seq, uint32_t* timestamp)
{
    auto* p = static_cast<Payload*>(encoder);
    p->delegate.encoder->get_info(p->delegate.packer, seq, timestamp);
}

int rtp_payload_encode_input(void* encoder, const void* data, int bytes, uint32_t timestamp)
{
    auto* p = static_cast<Payload*>(encoder);
    return p->delegate.encoder->input(p->delegate.packer, data, bytes, timestamp);
}

void* rtp_payload_decode_create(int payload, const char* encoding, const rtp_payload_t* handler, void* param)
{
    rtp_payload_delegate_t delegate;
    if (rtp_payload_find(payload, encoding, &delegate) != 0 || !delegate.decoder) return nullptr;
    auto* p = static_cast<Payload*>(calloc(1, sizeof(Payload)));
    if (!p) return nullptr;
    p->delegate = delegate;
    p->delegate.packer = delegate.decoder->create(handler, param);
    if (!p->delegate.packer) {
        free(p);
        return nullptr;
    }
    return p;
}

void rtp_payload_decode_destroy(void* decoder)
{
    auto* p = static_cast<Payload*>(decoder);
    if (!p) return;
    p->delegate.decoder->destroy(p->delegate.packer);
    free(p);
}

int rtp_payload_decode_input(void* decoder, const void* packet, int bytes)
{
    auto* p = static_cast<Payload*>(decoder);
    return p->delegate.decoder->input(p->delegate.packer, packet, bytes);
}

// ---- Packers ---------------------------------------------------------------

void rtp_encoder_init(rtp_encoder_base_t* e, int size, uint8_t payload_type, uint16_t seq, uint32_t ssrc,
                      const rtp_payload_t* handler, void* param)
{
    // Zeroing leaves cc, x and p at 0, which rtp_encoder_packet relies on for a bare 12-byte
    // header.
    memset(e, 0, sizeof(*e));
    e->pkt.rtp.v = RTP_VERSION;
    e->pkt.rtp.pt = payload_type & 0x7F;
    e->pkt.rtp.seq = seq;
    e->pkt.rtp.ssrc = ssrc;
    e->handler = *handler;
    e->param = param;
    e->size = size;
}

int rtp_encoder_packet(rtp_encoder_base_t* e, int marker, const uint8_t* head, int head_bytes, const uint8_t* data,
                       int bytes)
{
    int size = RTP_FIXED_HEADER + head_bytes + bytes;
    auto* packet = static_cast<uint8_t*>(e->handler.alloc(e->param, size));
    if (!packet) return -12;
    e->pkt.rtp.m = marker ? 1 : 0;
    // Only a bare 12-byte header is accepted, since the buffer holds exactly 12 header bytes
    // before head and data.
    if (rtp_packet_serialize_header(&e->pkt, packet, size) != RTP_FIXED_HEADER) {
        e->handler.free(e->param, packet);
        return -1;
    }
    if (head_bytes) memcpy(packet + RTP_FIXED_HEADER, head, head_bytes);
    if (bytes) memcpy(packet + RTP_FIXED_HEADER + head_bytes, data, bytes);
    // The buffer is freed right after the callback, so the callback must copy what it keeps;
    // packers always pass flags 0.
    int r = e->handler.packet(e->param, packet, size, e->pkt.rtp.timestamp, 0);
    e->handler.free(e->param, packet);
    // The sequence advances even when the callback fails, and wraps from 65535 to 0.
    e->pkt.rtp.seq = (e->pkt.rtp.seq + 1) & 0xFFFF;
    return r;
}

int rtp_encoder_fragments(rtp_encoder_base_t* e, const uint8_t* data, int bytes, int marker)
{
    // Example: size 1434 gives 1422-byte pieces, so 3000 bytes go out as 1422, 1422 and 156, the
    // marker only on the 156.
    const int fragment = e->size - RTP_FIXED_HEADER;
    // Negative sizes count as empty; the do-while still sends one packet, so an empty frame
    // becomes a single header-only packet.
    int left = bytes > 0 ? bytes : 0;
    do {
        int n = left > fragment ? fragment : left;
        int r = rtp_encoder_packet(e, marker && n == left, nullptr, 0, data, n);
        if (r != 0) return r;
        data += n;
        left -= n;
    } while (left > 0);
    return 0;
}

void rtp_encoder_get_info(void* packer, uint16_t* seq, uint32_t* timestamp)
{
    auto* e = static_cast<rtp_encoder_base_t*>(packer);
    *seq = static_cast<uint16_t>(e->pkt.rtp.seq);
    *timestamp = e->pkt.rtp.timestamp;
}

void* rtp_encoder_create(int size, uint8_t payload_type, uint16_t seq, uint32_t ssrc, const rtp_payload_t* handler,
                         void* param)
{
    auto* e = static_cast<rtp_encoder_base_t*>(calloc(1, sizeof(rtp_encoder_base_t)));
    if (e) rtp_encoder_init(e, size, payload_type, seq, ssrc, handler, param);
    return e;
}

void rtp_encoder_destroy(void* packer)
{
    free(packer);
}

// ---- NAL units -------------------------------------------------------------

namespace {

// Whether length prefixes of `prefix` bytes tile the frame exactly.
bool prefixes_tile(const uint8_t* data, int bytes, int prefix)
{
    // Walks the units; each prefix must be whole and its length must fit in what follows. Example
    // with prefix 4: 00 00 00 02 AA BB tiles 6 bytes exactly.
    int at = 0;
    while (at < bytes) {
        if (bytes - at < prefix) return false;
        int64_t length = 0;
        for (int i = 0; i < prefix; ++i) length = (length << 8) | data[at + i];
        // A 4-byte length with the top bit set is refused, so lengths stay non-negative when
        // split_prefixed reads them into an int.
        if (prefix == 4 && (data[at] & 0x80)) return false; // negative
        at += prefix;
        if (length > bytes - at) return false;
        at += static_cast<int>(length);
    }
    return at == bytes;
}

int split_prefixed(const uint8_t* data, int bytes, int prefix,
                   int (*onnalu)(void*, const uint8_t*, int, int), void* param)
{
    // Expects data that prefixes_tile accepted, so each prefix lies inside; zero-length units are
    // skipped, and last is 1 for the unit ending exactly at bytes.
    for (int at = 0; at < bytes;) {
        int length = 0;
        for (int i = 0; i < prefix; ++i) length = (length << 8) | data[at + i];
        at += prefix;
        if (length > bytes - at) return 0;
        if (length > 0) {
            int r = onnalu(param, data + at, length, at + length == bytes ? 1 : 0);
            if (r != 0) return r;
        }
        at += length;
    }
    return 0;
}

// Offset just past the next 00 00 01 at or after from, or -1.
int next_start_code(const uint8_t* data, int bytes, int from)
{
    for (int i = from; i + 2 < bytes; ++i) {
        // A byte above 1 at i + 2 cannot be part of a start code beginning at i, i + 1 or i + 2,
        // so the scan moves three bytes on (i += 2 plus the loop's ++i).
        if (data[i + 2] > 1) {
            i += 2;
        } else if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
            return i + 3;
        }
    }
    return -1;
}

int split_annexb(const uint8_t* data, int bytes, int (*onnalu)(void*, const uint8_t*, int, int), void* param)
{
    int start = next_start_code(data, bytes, 0);
    while (start >= 0) {
        int next = next_start_code(data, bytes, start);
        // A unit ends where the next start code begins, 3 bytes before the offset just past it.
        int end = next < 0 ? bytes : next - 3;
        int trimmed = end;
        while (trimmed > start && data[trimmed - 1] == 0) --trimmed;
        if (trimmed > start) {
            // last is 1 only for the unit running to the end of the data; units made only of zeros
            // are skipped.
            int r = onnalu(param, data + start, trimmed - start, next < 0 ? 1 : 0);
            if (r != 0) return r;
        }
        start = next;
    }
    return 0;
}

} // namespace

int rtp_nalu_split(const uint8_t* data, int bytes, int (*onnalu)(void* param, const uint8_t* nalu, int bytes, int last),
                   void* param)
{
    if (bytes >= 4) {
        // 00 00 00 00 or 00 00 00 01 is taken as Annex-B and never tried as a length; 00 00 01 may
        // still be a 4-byte length but is not tried as a 3-byte one.
        bool annexb4 = data[0] == 0 && data[1] == 0 && data[2] == 0 && data[3] <= 1;
        bool annexb3 = data[0] == 0 && data[1] == 0 && data[2] == 1;
        if (!annexb4) {
            if (prefixes_tile(data, bytes, 4)) return split_prefixed(data, bytes, 4, onnalu, param);
            if (!annexb3 && prefixes_tile(data, bytes, 3)) return split_prefixed(data, bytes, 3, onnalu, param);
        }
    }
    // Frames under 4 bytes, and anything neither prefix size tiles exactly, are searched for start
    // codes.
    return split_annexb(data, bytes, onnalu, param);
}

// ---- Unpackers -------------------------------------------------------------

void rtp_decoder_init(rtp_decoder_base_t* d, const rtp_payload_t* handler, void* param, size_t grow_step,
                      size_t grow_large)
{
    memset(d, 0, sizeof(*d));
    d->handler = *handler;
    d->param = param;
    d->grow_step = grow_step;
    d->grow_large = grow_large;
}

void rtp_decoder_free(rtp_decoder_base_t* d)
{
    free(d->data);
    d->data = nullptr;
    d->size = d->capacity = 0;
}

void* rtp_decoder_alloc(size_t size, const rtp_payload_t* handler, void* param, size_t grow_step, size_t grow_large)
{
    // size must be at least sizeof(rtp_decoder_base_t); calloc zeroes the fields of a larger
    // struct that rtp_decoder_init does not touch.
    auto* d = static_cast<rtp_decoder_base_t*>(calloc(1, size));
    if (d) rtp_decoder_init(d, handler, param, grow_step, grow_large);
    return d;
}

void rtp_decoder_release(void* unpacker)
{
    auto* d = static_cast<rtp_decoder_base_t*>(unpacker);
    if (!d) return;
    rtp_decoder_free(d);
    free(d);
}

void* rtp_decoder_create_plain(const rtp_payload_t* handler, void* param)
{
    return rtp_decoder_alloc(sizeof(rtp_decoder_base_t), handler, param, 16000, 64004);
}

int rtp_decoder_fragment(rtp_decoder_base_t* d, int* started, const uint8_t* data, int bytes, int end)
{
    int r = rtp_decoder_append(d, data, bytes);
    // started is cleared on a failed append as well as at the end, so after a failure the unit
    // counts as not started.
    if (r != 0 || end) *started = 0;
    if (r != 0) return r;
    return end ? rtp_decoder_deliver(d) : 0;
}

int rtp_decoder_packet(rtp_decoder_base_t* d, const void* data, int bytes, rtp_packet_t* pkt)
{
    if (rtp_packet_deserialize(pkt, data, bytes) != 0) return -22;
    uint16_t seq = static_cast<uint16_t>(pkt->rtp.seq);
    // The first packet only sets the baseline; after it, any number but last + 1 in 16 bits (65535
    // is followed by 0), repeats included, drops the partial frame and sets lost.
    if (d->started && seq != static_cast<uint16_t>(d->seq + 1)) {
        rtp_decoder_drop(d);
        d->lost = 1;
    }
    d->started = 1;
    d->seq = seq;
    d->timestamp = pkt->rtp.timestamp;
    return 0;
}

int rtp_decoder_append(rtp_decoder_base_t* d, const void* data, size_t bytes)
{
    // A frame growing past 10 MiB is dropped whole, not cut, and the next frame delivered is
    // marked lost.
    if (d->size + bytes > RTP_PAYLOAD_MAX_FRAME) {
        rtp_decoder_drop(d);
        d->lost = 1;
        return -22;
    }
    if (d->size + bytes > d->capacity) {
        // Example with grow_step 16000 and grow_large 64004: an empty buffer taking 20000 bytes
        // gets 16000, too small, so 36000; from a capacity of 80000 the step is 20000.
        size_t step = d->capacity > d->grow_large ? d->capacity / 4 : d->grow_step;
        size_t capacity = d->capacity + step;
        if (capacity < d->size + bytes) capacity = d->size + bytes + step;
        auto* grown = static_cast<uint8_t*>(realloc(d->data, capacity));
        // On failure realloc keeps the old buffer and its contents, so the frame can still be
        // dropped or grown later.
        if (!grown) return -12;
        d->data = grown;
        d->capacity = capacity;
    }
    if (bytes) memcpy(d->data + d->size, data, bytes);
    d->size += bytes;
    return 0;
}

int rtp_decoder_emit(rtp_decoder_base_t* d, const void* data, size_t bytes, uint32_t timestamp)
{
    // The lost flag goes with this one callback and is cleared whatever the callback returns.
    int flags = d->lost ? RTP_PAYLOAD_FLAG_PACKET_LOST : 0;
    d->lost = 0;
    return d->handler.packet(d->param, data, static_cast<int>(bytes), timestamp, flags);
}

int rtp_decoder_deliver(rtp_decoder_base_t* d)
{
    if (d->size == 0) return 0;
    size_t size = d->size;
    // Emptied before the callback, so a failing callback still leaves an empty frame; the buffer
    // is kept and rewritten by the next frame.
    d->size = 0;
    return rtp_decoder_emit(d, d->data, size, d->frame_timestamp);
}

void rtp_decoder_drop(rtp_decoder_base_t* d)
{
    // Keeps the allocated buffer for reuse; only the length is reset.
    d->size = 0;
}

int rtp_decoder_gather(rtp_decoder_base_t* d, const rtp_packet_t* pkt, const uint8_t* data, int bytes,
                       int marker_delivers)
{
    // A new timestamp means the earlier frame ended without a marker, so it is delivered before
    // this packet's data is added.
    if (d->size > 0 && d->frame_timestamp != pkt->rtp.timestamp) {
        int r = rtp_decoder_deliver(d);
        if (r != 0) return r;
    }
    if (d->size == 0) d->frame_timestamp = pkt->rtp.timestamp;
    int r = rtp_decoder_append(d, data, bytes);
    if (r != 0) return r;
    // With marker_delivers 0, a frame ends only when the timestamp changes.
    return marker_delivers && pkt->rtp.m ? rtp_decoder_deliver(d) : 0;
}
