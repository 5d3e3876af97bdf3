#pragma once
// What the payload formats share: the packer's packet making, the
// unpacker's sequence tracking and frame buffer, and the NAL-unit splitter.
#include "protocol/rtp_packet.h"
#include "protocol/rtp_payload.h"

#include <cstddef>
#include <cstdint>

constexpr size_t RTP_PAYLOAD_MAX_FRAME = 10u << 20;

// ---- Packers ---------------------------------------------------------------

struct rtp_encoder_base_t {
    rtp_packet_t pkt; // header fields; seq is the next sequence number
    rtp_payload_t handler;
    void* param;
    int size; // largest packet
};

void rtp_encoder_init(rtp_encoder_base_t* e, int size, uint8_t payload_type, uint16_t seq, uint32_t ssrc,
                      const rtp_payload_t* handler, void* param);
// One packet: the RTP header with the marker, then head and data. Returns 0,
// the packet callback's result, -12 when no buffer, -1 when the header
// cannot be written.
int rtp_encoder_packet(rtp_encoder_base_t* e, int marker, const uint8_t* head, int head_bytes, const uint8_t* data,
                       int bytes);
// Cuts a frame into packets of the largest size, without a payload header;
// the marker on the last one when marker is set.
int rtp_encoder_fragments(rtp_encoder_base_t* e, const uint8_t* data, int bytes, int marker);
void rtp_encoder_get_info(void* packer, uint16_t* seq, uint32_t* timestamp);
// Packers whose state is only the base: create and destroy.
void* rtp_encoder_create(int size, uint8_t payload_type, uint16_t seq, uint32_t ssrc, const rtp_payload_t* handler,
                         void* param);
void rtp_encoder_destroy(void* packer);

// Calls onnalu for each NAL unit of a frame in Annex-B or length-prefixed
// form; last is 1 on the frame's last unit. A non-zero result stops.
int rtp_nalu_split(const uint8_t* data, int bytes, int (*onnalu)(void* param, const uint8_t* nalu, int bytes, int last),
                   void* param);

// ---- Unpackers -------------------------------------------------------------

struct rtp_decoder_base_t {
    rtp_payload_t handler;
    void* param;
    int started;   // a packet was seen
    uint16_t seq;  // of the last packet
    uint32_t timestamp;
    int lost;      // data lost since the last frame delivered

    // The frame being gathered.
    uint8_t* data;
    size_t size, capacity;
    uint32_t frame_timestamp;
    size_t grow_step, grow_large; // grows by grow_step, by a quarter above grow_large
};

void rtp_decoder_init(rtp_decoder_base_t* d, const rtp_payload_t* handler, void* param, size_t grow_step,
                      size_t grow_large);
void rtp_decoder_free(rtp_decoder_base_t* d);
// An unpacker whose struct of `size` bytes begins with its base, zeroed and
// initialised; and its release.
void* rtp_decoder_alloc(size_t size, const rtp_payload_t* handler, void* param, size_t grow_step, size_t grow_large);
void rtp_decoder_release(void* unpacker);
// An unpacker that is only its base, with the usual buffer growth.
void* rtp_decoder_create_plain(const rtp_payload_t* handler, void* param);
// One more piece of a fragmented unit whose start was gathered (*started);
// end delivers the unit.
int rtp_decoder_fragment(rtp_decoder_base_t* d, int* started, const uint8_t* data, int bytes, int end);
// Parses the packet (-22 when malformed) and follows its sequence number: a
// gap drops the frame being gathered and marks the next frame lost.
int rtp_decoder_packet(rtp_decoder_base_t* d, const void* data, int bytes, rtp_packet_t* pkt);
// Appends to the frame: -22 past the frame limit, -12 out of memory.
int rtp_decoder_append(rtp_decoder_base_t* d, const void* data, size_t bytes);
// Hands the gathered frame (if any) to the callback and empties it.
int rtp_decoder_deliver(rtp_decoder_base_t* d);
// Hands other bytes to the callback as one frame, with the lost flag.
int rtp_decoder_emit(rtp_decoder_base_t* d, const void* data, size_t bytes, uint32_t timestamp);
void rtp_decoder_drop(rtp_decoder_base_t* d);
// The default framing: a new timestamp delivers what was gathered, the data
// is appended, and a marker delivers when marker_delivers is set.
int rtp_decoder_gather(rtp_decoder_base_t* d, const rtp_packet_t* pkt, const uint8_t* data, int bytes,
                       int marker_delivers);
