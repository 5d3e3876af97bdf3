#pragma once

#include "mpp/mpp_api.h"

// The encoder side of a codec context (mpp_init with MPP_CTX_ENC).
struct EncoderContext;

// Null when the coding is not one the encoder knows (H.264, MJPEG).
EncoderContext* enc_context_make(MppCodingType coding, int64_t input_timeout, int64_t output_timeout);
// Ends a put_frame that waits, then frees the context.
void enc_context_free(EncoderContext* c);
MPP_RET enc_put_frame(EncoderContext* c, MppFrame frame);
MPP_RET enc_get_packet(EncoderContext* c, MppPacket* packet);
MPP_RET enc_control(EncoderContext* c, MpiCmd cmd, MppParam param);
MPP_RET enc_reset(EncoderContext* c);
