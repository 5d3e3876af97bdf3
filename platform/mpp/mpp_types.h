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
    MPP_VIDEO_CodingMJPEG = 8,
    MPP_VIDEO_CodingVP8 = 9,
    MPP_VIDEO_CodingHEVC = 0x1000004, // H.265
} MppCodingType;

typedef enum {
    MPP_SET_INPUT_TIMEOUT = 0x200006, // int64 ms: 0 never blocks, negative blocks
    MPP_SET_OUTPUT_TIMEOUT = 0x200007, // int64 ms: 0 never blocks, negative blocks
    MPP_DEC_SET_EXT_BUF_GROUP = 0x310002, // the group decoded pictures are put in
    MPP_DEC_SET_INFO_CHANGE_READY = 0x310003, // the caller has set up for the new size
    MPP_DEC_SET_PARSER_SPLIT_MODE = 0x310005, // uint32 1: input is a byte stream to split into frames
    MPP_DEC_SET_OUTPUT_FORMAT = 0x31000a, // MppFrameFormat
    MPP_ENC_SET_CFG = 0x320001, // MppEncCfg: the whole configuration
    MPP_ENC_SET_IDR_FRAME = 0x320002, // no parameter: the next frame is an IDR frame
    MPP_ENC_SET_SEI_CFG = 0x320003, // MppEncSeiMode
    MPP_ENC_SET_HEADER_MODE = 0x320004, // MppEncHeaderMode
    MPP_ENC_GET_EXTRA_INFO = 0x320005, // MppPacket*: the stream headers, owned by the context
} MpiCmd;

typedef enum {
    MPP_FMT_YUV420SP = 0, // NV12: luma plane, then interleaved U, V at hor_stride * ver_stride
    MPP_FMT_YUV420P = 4, // I420: luma, then U and V planes of half the stride
    MPP_FMT_RGB_BASE = 0x10000,
    MPP_FMT_RGB888 = 0x10006, // packed R, G, B: 3 bytes a pixel, rows of hor_stride pixels
    MPP_FMT_RGB_END = 0x1000d, // last code of the RGB family
    MPP_FRAME_FBC_MASK = 0xf00000, // frame-buffer-compression flag bits of a format
} MppFrameFormat;

typedef enum {
    MPP_ENC_RC_MODE_VBR = 0,
    MPP_ENC_RC_MODE_CBR = 1,
    MPP_ENC_RC_MODE_FIXQP = 2,
    MPP_ENC_RC_MODE_AVBR = 3,
} MppEncRcMode_e;
typedef MppEncRcMode_e MppEncRcMode;

typedef enum {
    MPP_ENC_SEI_MODE_DISABLE = 0,
    MPP_ENC_SEI_MODE_ONE_SEQ = 1,
    MPP_ENC_SEI_MODE_ONE_FRAME = 2,
} MppEncSeiMode;

typedef enum {
    MPP_ENC_HEADER_MODE_DEFAULT = 0, // stream headers with the first frame only
    MPP_ENC_HEADER_MODE_EACH_IDR = 1, // stream headers before every IDR frame
} MppEncHeaderMode;

typedef void* MppCtx;
typedef void* MppParam;
