#pragma once
// RTP payload formats: packers turn whole media frames into RTP packets,
// unpackers turn RTP packets back into frames. The format is found by
// payload type or by the SDP encoding name.
#include <cstddef>
#include <cstdint>

// Frame flag of the unpackers: data was lost before this frame.
enum { RTP_PAYLOAD_FLAG_PACKET_LOST = 0x100 };

// Largest RTP packet (header included) a packer makes; set process-wide and
// taken by each packer at its creation.
constexpr int RTP_PAYLOAD_MAX_SIZE = 1434;
constexpr int RTP_PAYLOAD_MIN_SIZE = 564;
int rtp_packet_setsize(int bytes); // raises anything below 564 to 564; returns the value set
int rtp_packet_getsize();

struct rtp_payload_t {
    // A buffer of at least `bytes` for one packet, null when none.
    void* (*alloc)(void* param, int bytes);
    void (*free)(void* param, void* packet);
    // One finished packet (packers, flags 0) or reassembled frame
    // (unpackers). Non-zero stops the frame and is handed back.
    int (*packet)(void* param, const void* packet, int bytes, uint32_t timestamp, int flags);
};
typedef rtp_payload_t rtp_payload_handler_t;

struct rtp_payload_encoder_t {
    void* (*create)(int size, uint8_t payload_type, uint16_t seq, uint32_t ssrc, const rtp_payload_t* handler,
                    void* param);
    void (*destroy)(void* packer);
    void (*get_info)(void* packer, uint16_t* seq, uint32_t* timestamp);
    int (*input)(void* packer, const void* data, int bytes, uint32_t timestamp);
};

struct rtp_payload_decoder_t {
    void* (*create)(const rtp_payload_t* handler, void* param);
    void (*destroy)(void* unpacker);
    int (*input)(void* unpacker, const void* packet, int bytes);
};

struct rtp_payload_delegate_t {
    const rtp_payload_encoder_t* encoder;
    const rtp_payload_decoder_t* decoder;
    void* packer; // or unpacker
};

// The format of a payload type (static types below 96 or when no name is
// given) or encoding name (ignoring case); -1 when there is none.
int rtp_payload_find(int payload, const char* encoding, rtp_payload_delegate_t* out);

void* rtp_payload_encode_create(int payload, const char* encoding, uint16_t seq, uint32_t ssrc,
                                const rtp_payload_t* handler, void* param);
void rtp_payload_encode_destroy(void* encoder);
// The next sequence number and the last timestamp.
void rtp_payload_encode_getinfo(void* encoder, uint16_t* seq, uint32_t* timestamp);
// One frame; 0, a callback's non-zero result or a negative error.
int rtp_payload_encode_input(void* encoder, const void* data, int bytes, uint32_t timestamp);

void* rtp_payload_decode_create(int payload, const char* encoding, const rtp_payload_t* handler, void* param);
void rtp_payload_decode_destroy(void* decoder);
int rtp_payload_decode_input(void* decoder, const void* packet, int bytes);

// The formats, one packer and one unpacker table each.
const rtp_payload_encoder_t* rtp_h264_encode();
const rtp_payload_decoder_t* rtp_h264_decode();
const rtp_payload_encoder_t* rtp_mpeg4_generic_encode();
const rtp_payload_decoder_t* rtp_mpeg4_generic_decode();
const rtp_payload_encoder_t* rtp_h265_encode();
const rtp_payload_decoder_t* rtp_h265_decode();
const rtp_payload_encoder_t* rtp_h266_encode();
const rtp_payload_decoder_t* rtp_h266_decode();
const rtp_payload_encoder_t* rtp_mp4a_latm_encode();
const rtp_payload_decoder_t* rtp_mp4a_latm_decode();
const rtp_payload_encoder_t* rtp_mp4v_es_encode();
const rtp_payload_decoder_t* rtp_mp4v_es_decode();
const rtp_payload_encoder_t* rtp_vp8_encode();
const rtp_payload_decoder_t* rtp_vp8_decode();
const rtp_payload_encoder_t* rtp_vp9_encode();
const rtp_payload_decoder_t* rtp_vp9_decode();
const rtp_payload_encoder_t* rtp_av1_encode();
const rtp_payload_decoder_t* rtp_av1_decode();
const rtp_payload_encoder_t* rtp_mpeg1or2es_encode();
const rtp_payload_decoder_t* rtp_mpeg1or2es_decode();
const rtp_payload_encoder_t* rtp_ts_encode();   // MPEG-2 TS, also for program streams
const rtp_payload_decoder_t* rtp_ts_decode();
const rtp_payload_decoder_t* rtp_ps_decode();
const rtp_payload_encoder_t* rtp_common_encode(); // no payload header
const rtp_payload_decoder_t* rtp_common_decode();
