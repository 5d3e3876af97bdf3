#pragma once

#include <cstdint>

// Results, codec and command codes of the hardware codec's interface.

typedef int32_t MPP_RET;
enum {
    MPP_OK = 0,
    MPP_NOK = -1,
    MPP_ERR_VALUE = -2,
    MPP_ERR_NULL_PTR = -3,
    MPP_ERR_BUFFER_FULL = -4, // input full, or a limited buffer group used up
    MPP_ERR_MALLOC = -5,
    MPP_ERR_INIT = -6, // the context is not initialised
    MPP_ERR_TIMEOUT = -7,
};

typedef enum {
    MPP_CTX_DEC = 0,
    MPP_CTX_ENC = 1,
} MppCtxType;

typedef enum {
    MPP_VIDEO_CodingAVC = 7, // H.264
    MPP_VIDEO_CodingHEVC = 0x1000004, // H.265
} MppCodingType;

typedef enum {
    MPP_SET_INPUT_TIMEOUT = 0x200006, // int64 ms: 0 never blocks, negative blocks
    MPP_SET_OUTPUT_TIMEOUT = 0x200007, // int64 ms: 0 never blocks, negative blocks
    MPP_DEC_SET_EXT_BUF_GROUP = 0x310002, // the group decoded pictures are put in
    MPP_DEC_SET_INFO_CHANGE_READY = 0x310003, // the caller has set up for the new size
    MPP_DEC_SET_PARSER_SPLIT_MODE = 0x310005, // uint32 1: input is a byte stream to split into frames
    MPP_DEC_SET_OUTPUT_FORMAT = 0x31000a, // MppFrameFormat
} MpiCmd;

typedef enum {
    MPP_FMT_YUV420SP = 0, // NV12: luma plane, then interleaved U, V at hor_stride * ver_stride
} MppFrameFormat;

typedef void* MppCtx;
typedef void* MppParam;
