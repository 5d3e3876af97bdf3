#pragma once

#include <cstddef>
#include <cstdint>

#include "mpp/mpp_buffer.h"
#include "mpp/mpp_types.h"

// The hardware video codec, as the program calls it. The decoder: a context made with
// mpp_create and mpp_init, fed and drained through its function table.
// On this PC the decoding is FFmpeg's, on a worker thread of the context.
//
// What a caller may rely on:
// - decode_put_packet takes its own copy of the packet's bytes; with an input
//   time-out of 0 it refuses (MPP_ERR_BUFFER_FULL) while the input is full.
// - decode_get_frame with an output time-out of 0 returns MPP_OK and a null
//   frame when none is ready.
// - Before the first picture, and whenever the picture size changes, an
//   information-change frame comes out (size, strides, buffer size, no
//   buffer); decoding then waits for MPP_DEC_SET_INFO_CHANGE_READY.
// - Pictures are NV12 with both strides aligned to 16, in buffers of the
//   group given with MPP_DEC_SET_EXT_BUF_GROUP; decoding waits while that
//   group has no buffer to give, so a caller that holds its pictures stops
//   the decoder and then its input.
// - A picture decoded from damaged input carries a non-zero error info; input
//   the decoder refuses outright gives a frame with error info and no buffer.
// - decode_put_packet and decode_get_frame may be called from two threads at
//   once. Frames and their buffers stay valid after mpp_destroy until
//   released with mpp_frame_deinit.

// The encoder (mpp_init with MPP_CTX_ENC, H.264 or MJPEG; FFmpeg's libx264
// and MJPEG encoders on this PC):
// - MPP_ENC_SET_CFG hands over the whole configuration (mpp_enc_cfg.h); the
//   encoder is set up for it there, and a configuration it cannot encode is
//   refused.
// - encode_put_frame encodes the frame's picture (NV12, I420 or RGB888 at the
//   frame's strides, in its buffer) before it returns; while the output
//   holds packets nobody took, it waits as the input time-out says (negative:
//   until there is room, or the context is reset or destroyed).
// - encode_get_packet hands out one packet of its own (one access unit with
//   start codes, or one JPEG picture), to be released with
//   mpp_packet_deinit; with an output time-out of 0 it returns MPP_OK and a
//   null packet when none is ready. A packet carries the pts of the frame
//   it was encoded from.
// - MPP_ENC_SET_IDR_FRAME makes the next frame an IDR frame; H.264 stream
//   headers come before every IDR frame.

typedef void* MppPacket;
typedef void* MppFrame;

struct MppApi {
    uint32_t size;
    uint32_t version;
    MPP_RET (*decode_put_packet)(MppCtx ctx, MppPacket packet);
    MPP_RET (*decode_get_frame)(MppCtx ctx, MppFrame* frame);
    MPP_RET (*reset)(MppCtx ctx);
    MPP_RET (*control)(MppCtx ctx, MpiCmd cmd, MppParam param);
    MPP_RET (*encode_put_frame)(MppCtx ctx, MppFrame frame);
    MPP_RET (*encode_get_packet)(MppCtx ctx, MppPacket* packet);
};

MPP_RET mpp_create(MppCtx* ctx, MppApi** mpi);
MPP_RET mpp_init(MppCtx ctx, MppCtxType type, MppCodingType coding);
MPP_RET mpp_destroy(MppCtx ctx);

// Packets: a view of the caller's bytes; the bytes handed over are `length`
// bytes from `pos`.
MPP_RET mpp_packet_init(MppPacket* packet, void* data, size_t size);
MPP_RET mpp_packet_deinit(MppPacket* packet);
void mpp_packet_set_data(MppPacket packet, void* data);
void mpp_packet_set_size(MppPacket packet, size_t size);
void mpp_packet_set_pos(MppPacket packet, void* pos);
void mpp_packet_set_length(MppPacket packet, size_t length);
void* mpp_packet_get_pos(const MppPacket packet);
size_t mpp_packet_get_length(const MppPacket packet);
// The pts of the frame an encoder's packet was made from.
int64_t mpp_packet_get_pts(const MppPacket packet);

// Frames. A frame made with mpp_frame_init holds its buffer (set with
// mpp_frame_set_buffer) once, until it is released or replaced.
MPP_RET mpp_frame_init(MppFrame* frame);
void mpp_frame_set_width(MppFrame frame, uint32_t width);
void mpp_frame_set_height(MppFrame frame, uint32_t height);
void mpp_frame_set_hor_stride(MppFrame frame, uint32_t stride);
void mpp_frame_set_ver_stride(MppFrame frame, uint32_t stride);
void mpp_frame_set_fmt(MppFrame frame, MppFrameFormat fmt);
void mpp_frame_set_buffer(MppFrame frame, MppBuffer buffer);
void mpp_frame_set_buf_size(MppFrame frame, size_t size);
// The frame's presentation time, in the caller's own unit (0 when unset).
void mpp_frame_set_pts(MppFrame frame, int64_t pts);
uint32_t mpp_frame_get_info_change(const MppFrame frame);
uint32_t mpp_frame_get_width(const MppFrame frame);
uint32_t mpp_frame_get_height(const MppFrame frame);
uint32_t mpp_frame_get_hor_stride(const MppFrame frame);
uint32_t mpp_frame_get_ver_stride(const MppFrame frame);
size_t mpp_frame_get_buf_size(const MppFrame frame);
uint32_t mpp_frame_get_errinfo(const MppFrame frame);
uint32_t mpp_frame_get_discard(const MppFrame frame);
MppFrameFormat mpp_frame_get_fmt(const MppFrame frame);
MppBuffer mpp_frame_get_buffer(const MppFrame frame);
// Releases the frame and its hold on its buffer; clears *frame.
MPP_RET mpp_frame_deinit(MppFrame* frame);
