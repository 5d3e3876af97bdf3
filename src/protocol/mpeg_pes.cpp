/*
 * Gathers the PES payload pieces of one stream into its pes_frame_t buffer and hands complete
 * payloads to onpacket. H.264, H.265 and H.266 data go to the access-unit splitter
 * mpeg_packet_h26x instead. A caller reads a header with pes_read_header or pes_read_mpeg1_header
 * into the pes_t, then feeds each payload piece to pes_packet, marking the first piece of a PES
 * with new_pes. pes_flush pushes out what is left and pes_clear frees the buffers.
 * pes_packet_codec_verify guesses an unknown stream type from the gathered bytes.
 */
#include "protocol/mpeg_pes.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t kGrowSlack = 2048;

bool is_h26x(int codecid)
{
    return codecid == PSI_STREAM_H264 || codecid == PSI_STREAM_H265 || codecid == PSI_STREAM_H266;
}

// Reads the 33-bit timestamp after its 4-bit prefix.
int64_t read_timestamp(mpeg_bits_t* r)
{
    // The layout is a 4-bit prefix, bits 32 to 30, a marker, then two 15-bit groups each followed
    // by a marker; mpeg_bits_read30 reads the two groups.
    mpeg_bits_read_n(r, 4);
    uint64_t high = mpeg_bits_read_n(r, 3);
    mpeg_bits_read_n(r, 1);
    return static_cast<int64_t>((high << 30) | mpeg_bits_read30(r));
}

void write_timestamp(uint8_t* p, int prefix, int64_t value)
{
    // The value is masked to 33 bits, so a negative one wraps. Bits 32 to 30 land in positions 3
    // to 1 of the first byte, beside the prefix, and each byte that holds a marker gets its low
    // bit set. This is the layout read_timestamp reads back.
    uint64_t v = static_cast<uint64_t>(value) & 0x1FFFFFFFFull;
    p[0] = static_cast<uint8_t>((prefix << 4) | ((v >> 29) & 0x0E) | 1);
    p[1] = static_cast<uint8_t>(v >> 22);
    p[2] = static_cast<uint8_t>(((v >> 14) & 0xFE) | 1);
    p[3] = static_cast<uint8_t>(v >> 7);
    p[4] = static_cast<uint8_t>(((v << 1) & 0xFE) | 1);
}

int deliver(pes_frame_t* frame, const pes_t* pes, const uint8_t* data, size_t bytes, ts_demuxer_packet_handler onpacket,
            void* param)
{
    // Without a callback the payload is dropped and 0 is returned.
    if (!onpacket) return 0;
    return onpacket(param, pes->pn, pes->pid, frame->codecid, frame->flags, frame->pts, frame->dts, data, bytes);
}

// The frame takes the current PES's stream id, type, flags and timestamps.
void take_pes(pes_frame_t* frame, const pes_t* pes)
{
    frame->sid = pes->sid;
    frame->codecid = pes->codecid;
    frame->flags = pes->flags;
    frame->pts = pes->pts;
    frame->dts = pes->dts;
}

void empty_frame(pes_frame_t* frame)
{
    frame->size = 0;
    frame->codecid = 0;
    frame->vcl = 0;
}

int reserve(pes_frame_t* frame, size_t bytes)
{
    if (frame->size + bytes <= frame->capacity) return 0;
    // Room for the piece and some slack, and at least half again, so that a
    // large frame is not copied at every piece.
    size_t capacity = frame->size + bytes + kGrowSlack;
    // Example: with capacity 100000 and size 90000, a piece of 20000 needs 112048, and half again
    // gives 150000, which is taken. The cap never falls below the need, because pes_packet refuses
    // more than PES_MAX_PENDING bytes before it calls this.
    if (capacity < frame->capacity + frame->capacity / 2) capacity = frame->capacity + frame->capacity / 2;
    if (capacity > PES_MAX_PENDING + kGrowSlack) capacity = PES_MAX_PENDING + kGrowSlack;
    auto* data = static_cast<uint8_t*>(realloc(frame->data, capacity));
    // On failure the old buffer stays in the frame and remains valid.
    if (!data) return -12;
    frame->data = data;
    frame->capacity = capacity;
    return 0;
}

// The piece of a non-H.26x PES that was gathered before the next one began.
int finish_pending(pes_frame_t* frame, pes_t* pes, ts_demuxer_packet_handler onpacket, void* param)
{
    if (is_h26x(frame->codecid)) return 0; // the splitter decides
    // The old type is kept so that the frame's type changes only when the guess changed the
    // stream's type.
    int before = pes->codecid;
    if (pes_packet_codec_verify(pes, frame) != before) frame->codecid = pes->codecid; // carried by this frame too
    if (is_h26x(pes->codecid)) return mpeg_packet_h26x(frame, pes, frame->size, onpacket, param); // never scanned
    int r = deliver(frame, pes, frame->data, frame->size, onpacket, param);
    empty_frame(frame);
    return r;
}

} // namespace

void mpeg_bits_init(mpeg_bits_t* bits, const void* data, size_t bytes)
{
    bits->data = static_cast<const uint8_t*>(data);
    bits->bytes = bytes;
    bits->bits = 0;
    bits->error = 0;
}

uint64_t mpeg_bits_read_n(mpeg_bits_t* bits, int n)
{
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) {
        // Reading past the end sets the sticky error flag and fills the missing low bits with
        // zeros. For example, asking for 8 bits with 3 left gives those 3 bits shifted up by 5.
        if (bits->bits >= bits->bytes * 8) {
            bits->error = 1;
            v <<= n - i;
            return v;
        }
        uint8_t byte = bits->data[bits->bits / 8];
        // Bits are taken most significant first.
        v = (v << 1) | ((byte >> (7 - bits->bits % 8)) & 1);
        ++bits->bits;
    }
    return v;
}

int mpeg_bits_read8(mpeg_bits_t* bits)
{
    return static_cast<int>(mpeg_bits_read_n(bits, 8));
}

int mpeg_bits_read16(mpeg_bits_t* bits)
{
    return static_cast<int>(mpeg_bits_read_n(bits, 16));
}

uint64_t mpeg_bits_read15(mpeg_bits_t* bits)
{
    uint64_t v = mpeg_bits_read_n(bits, 15);
    mpeg_bits_read_n(bits, 1);
    return v;
}

uint64_t mpeg_bits_read30(mpeg_bits_t* bits)
{
    uint64_t high = mpeg_bits_read15(bits);
    return (high << 15) | mpeg_bits_read15(bits);
}

uint64_t mpeg_bits_read45(mpeg_bits_t* bits)
{
    uint64_t high = mpeg_bits_read15(bits);
    return (high << 30) | mpeg_bits_read30(bits);
}

size_t mpeg_bits_tell(const mpeg_bits_t* bits)
{
    // The position rounds up: after 9 bits it counts as 2 bytes.
    return (bits->bits + 7) / 8;
}

int pes_read_header(pes_t* pes, mpeg_bits_t* r)
{
    // The reader starts at the 16-bit PES_packet_length. The function returns 0 when the header is
    // not wholly in hand, 2 when it is malformed, and 1 when it has been read, with the reader
    // then placed at the payload.
    size_t start = mpeg_bits_tell(r);
    uint32_t length = mpeg_bits_read_n(r, 16);
    pes->reserved10 = mpeg_bits_read_n(r, 2);
    pes->PES_scrambling_control = mpeg_bits_read_n(r, 2);
    pes->PES_priority = mpeg_bits_read_n(r, 1);
    pes->data_alignment_indicator = mpeg_bits_read_n(r, 1);
    pes->copyright = mpeg_bits_read_n(r, 1);
    pes->original_or_copy = mpeg_bits_read_n(r, 1);
    pes->PTS_DTS_flags = mpeg_bits_read_n(r, 2);
    pes->ESCR_flag = mpeg_bits_read_n(r, 1);
    pes->ES_rate_flag = mpeg_bits_read_n(r, 1);
    pes->DSM_trick_mode_flag = mpeg_bits_read_n(r, 1);
    pes->additional_copy_info_flag = mpeg_bits_read_n(r, 1);
    pes->PES_CRC_flag = mpeg_bits_read_n(r, 1);
    pes->PES_extension_flag = mpeg_bits_read_n(r, 1);
    pes->PES_header_data_length = mpeg_bits_read_n(r, 8);
    if (r->error) return 0;
    // PES_packet_length counts the two flag bytes, the header-length byte and the header data. A
    // nonzero length below PES_header_data_length + 3 is therefore malformed.
    if (length && length < pes->PES_header_data_length + 3u) return 2;
    // The end is the start plus 2 length bytes, 2 flag bytes, 1 header-length byte and the header
    // data. For example, a PTS alone (5 bytes) starting at 0 ends at 10.
    size_t header_end = start + 5 + pes->PES_header_data_length;
    if (header_end > r->bytes) return 0; // longer than the data in hand

    // When neither flag is set, pts and dts keep the values of the previous PES.
    if (pes->PTS_DTS_flags & 0x02) {
        pes->pts = read_timestamp(r);
        pes->dts = pes->PTS_DTS_flags & 0x01 ? read_timestamp(r) : pes->pts;
    } else if (pes->PTS_DTS_flags == 0x01) {
        pes->dts = read_timestamp(r);
    }
    if (pes->ESCR_flag) {
        mpeg_bits_read_n(r, 2);
        uint64_t high = mpeg_bits_read_n(r, 3);
        mpeg_bits_read_n(r, 1);
        pes->ESCR_base = (high << 30) | mpeg_bits_read30(r);
        pes->ESCR_extension = mpeg_bits_read_n(r, 9);
        mpeg_bits_read_n(r, 1);
    }
    if (pes->ES_rate_flag) {
        mpeg_bits_read_n(r, 1);
        pes->ES_rate = mpeg_bits_read_n(r, 22);
        mpeg_bits_read_n(r, 1);
    }
    // The fields read must lie inside the header.
    if (r->error || mpeg_bits_tell(r) > header_end) return 2;
    // Fields not parsed here are skipped by jumping straight to the header end.
    r->bits = header_end * 8;
    // When PES_packet_length is 0, len is 0 and the payload runs on until the next PES.
    pes->len = length ? length - (pes->PES_header_data_length + 3) : 0;
    return 1;
}

int pes_read_mpeg1_header(pes_t* pes, mpeg_bits_t* r)
{
    uint32_t length = mpeg_bits_read_n(r, 16);
    size_t start = mpeg_bits_tell(r);
    int v = mpeg_bits_read8(r);
    // At most 16 stuffing bytes are skipped; if more follow, v stays 0xFF and the header is
    // refused below.
    for (int stuffing = 0; v == 0xFF && stuffing < 16 && !r->error; ++stuffing) v = mpeg_bits_read8(r);
    if (r->error) return 0;
    if ((v & 0xC0) == 0x40) { // STD buffer
        mpeg_bits_read8(r);
        v = mpeg_bits_read8(r);
    }
    // The reader steps back one byte so that read_timestamp sees the prefix in the byte just read.
    r->bits -= 8; // the timestamp prefix is read with the timestamp
    if ((v & 0xF0) == 0x20) {
        pes->PTS_DTS_flags = 0x02;
        pes->pts = pes->dts = read_timestamp(r);
    } else if ((v & 0xF0) == 0x30) {
        pes->PTS_DTS_flags = 0x03;
        pes->pts = read_timestamp(r);
        pes->dts = read_timestamp(r);
    } else if (v == 0x0F) {
        pes->PTS_DTS_flags = 0;
        // 0x0F marks a header without timestamps; reading it again moves past it.
        mpeg_bits_read8(r);
    } else {
        return 2;
    }
    if (r->error) return 0;
    // This counts everything after the length field: stuffing, STD buffer and timestamps, for
    // example 5 bytes for a PTS alone. The total is kept in PES_header_data_length.
    size_t header = mpeg_bits_tell(r) - start;
    if (length && length < header) return 2;
    pes->PES_header_data_length = static_cast<uint8_t>(header);
    pes->len = length ? length - header : 0;
    return 1;
}

size_t pes_write_header(const pes_t* pes, uint8_t* data, size_t bytes)
{
    int64_t pts = pes->pts, dts = pes->dts;
    uint8_t flags = 0;
    size_t length = 0;
    // A PTS alone is written when the DTS is missing or equal, both when they differ, and a DTS
    // alone when there is no PTS; nothing is written when neither is set.
    if (pts != PTS_NO_VALUE && (dts == PTS_NO_VALUE || dts == pts)) {
        flags = 0x80;
        length = 5;
    } else if (pts != PTS_NO_VALUE) {
        flags = 0xC0;
        length = 10;
    } else if (dts != PTS_NO_VALUE) {
        flags = 0x40;
        length = 5;
    }
    // Returns 0 without writing when the buffer is too small.
    if (bytes < 9 + length) return 0;
    data[0] = 0;
    data[1] = 0;
    data[2] = 1;
    data[3] = pes->sid;
    data[4] = data[5] = 0; // PES_packet_length, filled by the caller
    // 0x80 sets the fixed leading 10 bits, and 0x04 is the data_alignment_indicator bit, in the
    // place where pes_read_header reads it.
    data[6] = pes->data_alignment_indicator ? 0x84 : 0x80;
    data[7] = flags;
    data[8] = static_cast<uint8_t>(length);
    if (flags == 0x80) write_timestamp(data + 9, 0x2, pts);
    if (flags == 0xC0) {
        write_timestamp(data + 9, 0x3, pts);
        write_timestamp(data + 14, 0x1, dts);
    }
    if (flags == 0x40) write_timestamp(data + 9, 0x1, dts);
    return 9 + length;
}

int pes_packet(pes_frame_t* frame, pes_t* pes, const void* data, size_t bytes, int new_pes,
               ts_demuxer_packet_handler onpacket, void* param)
{
    // A gathered payload is finished when a new PES starts or the DTS changes, before the new
    // piece is added.
    if (frame->size > 0 && (new_pes || pes->dts != frame->dts)) {
        int r = finish_pending(frame, pes, onpacket, param);
        if (r) return r;
    }

    // Both the pending bytes and this piece are discarded and counted.
    if (frame->size + bytes > PES_MAX_PENDING) {
        // Dropped, so that gathering starts afresh at the next PES.
        pes->dropped_bytes += frame->size + bytes;
        empty_frame(frame);
        pes->flags |= MPEG_FLAG_PACKET_LOST | MPEG_FLAG_PACKET_CORRUPT;
        return -22;
    }
    if (reserve(frame, bytes) != 0) return -12;
    if (bytes) memcpy(frame->data + frame->size, data, bytes);
    frame->size += bytes;

    // bytes tells the splitter how much is new, so it resumes its search just before that data.
    if (is_h26x(pes->codecid)) return mpeg_packet_h26x(frame, pes, bytes, onpacket, param);

    take_pes(frame, pes);
    // Stream 0xE0, or a PES without a length, waits for the next PES to finish it. Otherwise the
    // payload goes out once len bytes are in hand: with len 3000 fed as two pieces of 1500, it is
    // delivered on the second piece.
    if (pes->sid == 0xE0 || pes->len == 0 || frame->size < pes->len) return 0;

    pes_packet_codec_verify(pes, frame);
    frame->codecid = pes->codecid; // a successful guess is carried by this frame too
    if (is_h26x(pes->codecid)) return mpeg_packet_h26x(frame, pes, frame->size, onpacket, param);
    // Exactly len bytes are delivered; any bytes beyond them are dropped with the frame.
    int r = deliver(frame, pes, frame->data, pes->len, onpacket, param);
    empty_frame(frame);
    pes->have_pes_header = 0; // stray continuation packets are ignored
    return r;
}

int pes_flush(pes_t* pes, ts_demuxer_packet_handler onpacket, void* param)
{
    static const uint8_t h264_aud[] = {0x00, 0x00, 0x00, 0x01, 0x09, 0xF0};
    static const uint8_t h265_aud[] = {0x00, 0x00, 0x00, 0x01, 0x46, 0x01, 0x50};
    static const uint8_t h266_aud[] = {0x00, 0x00, 0x00, 0x01, 0x00, 0xA1, 0x18};
    pes_frame_t* frame = &pes->frame;
    // Four or fewer pending bytes are left as they are.
    if (frame->size <= 4) return 0;
    // A short unit is appended as a continuation of the same PES (new_pes 0), so the splitter can
    // close the unit in progress when it treats the appended unit as a boundary.
    switch (frame->codecid) {
    case PSI_STREAM_H264:
        return pes_packet(frame, pes, h264_aud, sizeof(h264_aud), 0, onpacket, param);
    case PSI_STREAM_H265:
        return pes_packet(frame, pes, h265_aud, sizeof(h265_aud), 0, onpacket, param);
    case PSI_STREAM_H266:
        return pes_packet(frame, pes, h266_aud, sizeof(h266_aud), 0, onpacket, param);
    default:
        return 0;
    }
}

void pes_clear(pes_t* pes)
{
    // The pointers are nulled and the sizes zeroed, so a second call frees nothing.
    free(pes->frame.data);
    pes->frame.data = nullptr;
    pes->frame.size = pes->frame.capacity = 0;
    free(pes->esinfo);
    pes->esinfo = nullptr;
    pes->esinfo_len = 0;
}

int pes_packet_codec_verify(pes_t* pes, const pes_frame_t* frame)
{
    if (pes->codecid == PSI_STREAM_RESERVED) {
        int codec = 0;
        // A successful guess of 1 to 4 indexes the types table (H.264, H.265, H.266, MPEG-4). A
        // failed guess leaves the type reserved.
        if (mpeg_h26x_verify(frame->data, frame->size, &codec) == 0) {
            static const uint8_t types[] = {0, PSI_STREAM_H264, PSI_STREAM_H265, PSI_STREAM_H266, PSI_STREAM_MPEG4};
            pes->codecid = types[codec];
        }
    } else if ((pes->codecid == PSI_STREAM_AUDIO_G711A || pes->codecid == PSI_STREAM_AUDIO_G711U) &&
               frame->size > 7 && frame->data[0] == 0xFF && (frame->data[1] & 0xF0) == 0xF0) {
        // ADTS frames that tile the data exactly: AAC.
        size_t at = 0;
        while (frame->size - at > 7) {
            const uint8_t* p = frame->data + at;
            // This reads the 13-bit ADTS frame length from bytes 3 to 5. Example: two 200-byte
            // frames in 400 bytes step to 200 and then 400, which equals the size, so the stream
            // becomes AAC. In 350 bytes the second step passes the end and the type stays as it
            // was.
            size_t length = ((p[3] & 0x03u) << 11) | (p[4] << 3) | (p[5] >> 5);
            // A length of 6 or less cannot get past its own header, so the scan stops.
            if (length <= 6) break;
            at += length;
            if (at >= frame->size) break;
        }
        if (at == frame->size) pes->codecid = PSI_STREAM_AAC;
    }
    return pes->codecid;
}
