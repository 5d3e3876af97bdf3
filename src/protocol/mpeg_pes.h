#pragma once
// One elementary stream of an MPEG-2 transport stream: its PES header
// reader, the assembly of PES payload pieces into frames, the stream-type
// guess and the H.264/H.265/H.266 access-unit splitter.
#include <cstddef>
#include <cstdint>

// Frame flags.
enum {
    MPEG_FLAG_IDR_FRAME = 0x0001,      // key frame
    MPEG_FLAG_PACKET_LOST = 0x1000,    // data was lost before this frame
    MPEG_FLAG_PACKET_CORRUPT = 0x2000, // this frame is missing data
};

// Stream types of the PMT (and the guesses made for types 0, 0x90, 0x91).
enum {
    PSI_STREAM_RESERVED = 0x00,
    PSI_STREAM_MPEG1 = 0x01,
    PSI_STREAM_MPEG2 = 0x02,
    PSI_STREAM_AUDIO_MPEG1 = 0x03,
    PSI_STREAM_MP3 = 0x04,
    PSI_STREAM_PRIVATE_DATA = 0x06,
    PSI_STREAM_AAC = 0x0f, // ADTS
    PSI_STREAM_MPEG4 = 0x10,
    PSI_STREAM_MPEG4_AAC_LATM = 0x11,
    PSI_STREAM_H264 = 0x1b,
    PSI_STREAM_H265 = 0x24,
    PSI_STREAM_H266 = 0x33,
    PSI_STREAM_AUDIO_AC3 = 0x81,
    PSI_STREAM_AUDIO_LPCM = 0x83,
    PSI_STREAM_AUDIO_EAC3 = 0x87,
    PSI_STREAM_AUDIO_G711A = 0x90,
    PSI_STREAM_AUDIO_G711U = 0x91,
    PSI_STREAM_AUDIO_OPUS = 0x9c,
    PSI_STREAM_AV1 = 0x9f,
    PSI_STREAM_AVS3 = 0xd4,
};

// A timestamp that is absent.
constexpr int64_t PTS_NO_VALUE = INT64_MIN;

// Frames above this many pending bytes are refused.
constexpr size_t PES_MAX_PENDING = 10u << 20;

// Called with each frame: program number, PID, stream type, flags, PTS and
// DTS (90 kHz) and the bytes, valid during the call. Non-zero stops.
typedef int (*ts_demuxer_packet_handler)(void* param, int program, int stream, int codecid, int flags, int64_t pts,
                                         int64_t dts, const void* data, size_t bytes);

// The frame being gathered.
struct pes_frame_t {
    uint8_t sid;
    uint8_t codecid; // 0 until the first piece of a frame
    int flags;
    int64_t pts, dts;
    uint8_t* data;
    size_t size, capacity;
    int vcl; // splitter: 0 no slice seen, 1 an IDR/IRAP slice seen, 2 another slice
};

struct pes_t {
    uint16_t pn;  // program number
    uint16_t pid;
    uint8_t sid;  // PES stream id
    uint8_t codecid;
    uint8_t* esinfo; // owned
    uint16_t esinfo_len;

    // From the last PES header.
    uint32_t len; // payload bytes declared, 0 = unbounded
    uint8_t reserved10, PES_scrambling_control, PES_priority, data_alignment_indicator, copyright, original_or_copy;
    uint8_t PTS_DTS_flags, ESCR_flag, ES_rate_flag, DSM_trick_mode_flag, additional_copy_info_flag, PES_CRC_flag,
        PES_extension_flag;
    uint8_t PES_header_data_length;
    int64_t pts, dts;
    uint64_t ESCR_base;
    uint32_t ESCR_extension;
    uint32_t ES_rate;

    int have_pes_header; // a header was read; continuation pieces are taken
    int flags;           // MPEG_FLAG_*
    pes_frame_t frame;

    // The transport stream's continuity counter of this PID.
    uint8_t cc;
    uint8_t cc_seen; // 0 before the first packet: nothing to compare with
    uint64_t dropped_bytes; // pending data dropped at the size limit
};

// A bounded big-endian bit reader; reading past the end sets a sticky error
// and gives zeros.
struct mpeg_bits_t {
    const uint8_t* data;
    size_t bytes;
    size_t bits; // position
    int error;
};
void mpeg_bits_init(mpeg_bits_t* bits, const void* data, size_t bytes);
uint64_t mpeg_bits_read_n(mpeg_bits_t* bits, int n);
int mpeg_bits_read8(mpeg_bits_t* bits);
int mpeg_bits_read16(mpeg_bits_t* bits);
// Timestamp fields with their marker bits dropped: 15 bits (16 read),
// 30 bits (32 read), 45 bits (48 read, MPEG-1 form: 3+15+15 plus 12 more).
uint64_t mpeg_bits_read15(mpeg_bits_t* bits);
uint64_t mpeg_bits_read30(mpeg_bits_t* bits);
uint64_t mpeg_bits_read45(mpeg_bits_t* bits);
size_t mpeg_bits_tell(const mpeg_bits_t* bits); // whole bytes read

// Reads a PES header from a reader placed after the stream id: 1 when the
// whole header was read, 0 when the data ends inside it, 2 when invalid.
int pes_read_header(pes_t* pes, mpeg_bits_t* reader);
// The MPEG-1 packet header of program streams (stuffing, STD buffer,
// PTS/DTS); same results.
int pes_read_mpeg1_header(pes_t* pes, mpeg_bits_t* reader);
// A PES header for pes->sid with its PTS and DTS (PTS_NO_VALUE = absent);
// the PES_packet_length is left 0. Returns the size written, 0 when the
// buffer is too small.
size_t pes_write_header(const pes_t* pes, uint8_t* data, size_t bytes);

// Hands one payload piece of the stream to the assembly. new_pes: the piece
// begins a PES. Returns 0, a non-zero callback result, -22 when the pending
// data would pass PES_MAX_PENDING (the pending data is then dropped), -12
// when memory runs out, -1 when an H.26x access unit holds no start code.
int pes_packet(pes_frame_t* frame, pes_t* pes, const void* data, size_t bytes, int new_pes,
               ts_demuxer_packet_handler onpacket, void* param);
// Delivers the last access unit of an H.264/H.265/H.266 stream at the end
// of input (an access-unit delimiter is appended when more than 4 bytes are
// pending). Other streams keep their pending bytes.
int pes_flush(pes_t* pes, ts_demuxer_packet_handler onpacket, void* param);
// Frees the frame buffer and ES info.
void pes_clear(pes_t* pes);

// The access-unit splitter, run after `bytes` bytes were appended.
int mpeg_packet_h26x(pes_frame_t* frame, pes_t* pes, size_t bytes, ts_demuxer_packet_handler onpacket, void* param);

// Stream-type guess for types 0, 0x90 and 0x91 from the pending bytes; the
// stream's type is replaced when the guess succeeds. Returns the type.
int pes_packet_codec_verify(pes_t* pes, const pes_frame_t* frame);
// Names the video codec of Annex-B data: 1 H.264, 2 H.265, 3 H.266,
// 4 MPEG-4 video, 0 none. Returns 0 when one is named, else -1.
int mpeg_h26x_verify(const uint8_t* data, size_t bytes, int* codec);

// Offset just past the next 00 00 01 (start code size = its zero bytes, at
// most 3, plus 1), -1 when none.
int mpeg_h264_find_nalu(const uint8_t* data, size_t bytes, size_t* start_code_size);
// Offset of the start code (leading zeros included) that begins the next
// access unit, -1 when none; *vcl carries the splitter state.
int mpeg_h264_find_new_access_unit(const uint8_t* data, size_t bytes, int* vcl);
int mpeg_h265_find_new_access_unit(const uint8_t* data, size_t bytes, int* vcl);
int mpeg_h266_find_new_access_unit(const uint8_t* data, size_t bytes, int* vcl);

// Whether the first non-empty NAL unit is an access-unit delimiter.
int mpeg_h264_start_with_access_unit_delimiter(const uint8_t* data, size_t bytes);
int mpeg_h265_start_with_access_unit_delimiter(const uint8_t* data, size_t bytes);
// 1 when the first slice NAL unit (types 1-5) is an IDR.
int mpeg_h264_find_keyframe(const uint8_t* data, size_t bytes);
