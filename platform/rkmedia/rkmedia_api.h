#pragma once

// The media capture library of the board, as the box calls it: a video
// input channel (the HDMI receiver's pictures, NV12) and an audio input
// channel (its sound, 16-bit interleaved), whose captured pictures and
// sound blocks come as reference-counted media buffers.
//
// On this PC the channels are fed by the fake receiver chip under the root
// (/sys/class/sii9293/): nothing comes while its status says there is no
// stable signal (or, for sound, no sample rate). Pictures are raw NV12
// frames looped from the file at the channel's node under the root
// (/dev/video0), or a moving pattern with a frame counter without one;
// sound is raw 16-bit stereo looped from the capture device's node
// (/dev/snd/pcmC2D0c for "hw:2,0"), or a 1 kHz tone, paced in real time.
// A buffer is a memfd whose descriptor the display and the 2D engine map
// like a dma-buf. Every call may be made from any thread.

#include <cstddef>
#include <cstdint>

typedef int32_t RK_S32;
typedef uint32_t RK_U32;
typedef bool RK_BOOL;
typedef void* MEDIA_BUFFER;
typedef RK_S32 VI_PIPE;
typedef RK_S32 VI_CHN;
typedef RK_S32 AI_CHN;

enum : RK_S32 {
    RK_SUCCESS = 0,
    RK_ERR_SYS_ILLEGAL_PARAM = -1,
    RK_ERR_SYS_NOT_PERM = -2, // channel in the wrong state for the call
    RK_ERR_SYS_NOMEM = -3,
};

// Modules a media buffer is taken from.
typedef enum { RK_ID_VI = 1, RK_ID_AI = 2 } MOD_ID_E;

typedef enum { IMAGE_TYPE_NV12 = 4 } IMAGE_TYPE_E;

typedef enum { VI_WORK_MODE_NORMAL = 0 } VI_CHN_WORK_MODE;
typedef enum { VI_CHN_BUF_TYPE_DMA = 0, VI_CHN_BUF_TYPE_MMAP = 1 } VI_CHN_BUF_TYPE;

typedef struct {
    const char* pcVideoNode; // "/dev/video0"
    RK_U32 u32Width;
    RK_U32 u32Height;
    IMAGE_TYPE_E enPixFmt;
    RK_U32 u32BufCnt; // buffers the channel owns: at most this many are handed out at once
    VI_CHN_WORK_MODE enWorkMode;
    VI_CHN_BUF_TYPE enBufType;
} VI_CHN_ATTR_S;

typedef enum { RK_SAMPLE_FMT_S16 = 1 } SAMPLE_FORMAT_E;

typedef struct {
    const char* pcAudioNode; // ALSA name, "hw:2,0"
    SAMPLE_FORMAT_E enSampleFormat;
    RK_U32 u32Channels;
    RK_U32 u32SampleRate;
    RK_U32 u32NbSamples; // sample frames per buffer
    RK_U32 enAiLayout;
} AI_CHN_ATTR_S;

typedef struct {
    RK_U32 u32Width;
    RK_U32 u32Height;
    RK_U32 u32HorStride;
    RK_U32 u32VerStride;
    IMAGE_TYPE_E enImgType;
} MB_IMAGE_INFO_S;

RK_S32 RK_MPI_SYS_Init(void);

// Video input: attributes (while disabled), enable, start, disable. A
// disabled channel's buffers stay valid until released.
RK_S32 RK_MPI_VI_SetChnAttr(VI_PIPE pipe, VI_CHN chn, const VI_CHN_ATTR_S* attr);
RK_S32 RK_MPI_VI_EnableChn(VI_PIPE pipe, VI_CHN chn);
RK_S32 RK_MPI_VI_StartStream(VI_PIPE pipe, VI_CHN chn);
RK_S32 RK_MPI_VI_DisableChn(VI_PIPE pipe, VI_CHN chn);

// Audio input, the same way.
RK_S32 RK_MPI_AI_SetChnAttr(AI_CHN chn, const AI_CHN_ATTR_S* attr);
RK_S32 RK_MPI_AI_EnableChn(AI_CHN chn);
RK_S32 RK_MPI_AI_StartStream(AI_CHN chn);
RK_S32 RK_MPI_AI_DisableChn(AI_CHN chn);

// The next captured buffer of a started channel, held once by the caller;
// null when none came within timeout_ms (-1: wait for ever) or the channel
// is not streaming. A disable from another thread ends the wait.
MEDIA_BUFFER RK_MPI_SYS_GetMediaBuffer(MOD_ID_E mod, RK_S32 chn, RK_S32 timeout_ms);

// Picture layout of a video buffer; an error for sound buffers.
RK_S32 RK_MPI_MB_GetImageInfo(MEDIA_BUFFER mb, MB_IMAGE_INFO_S* info);
// A new buffer with the same bytes and information, outside the channel's
// own buffers; null when memory runs out.
MEDIA_BUFFER RK_MPI_MB_Copy(MEDIA_BUFFER mb, RK_BOOL zero_copy);
// Lets go of one hold: a channel's buffer goes back to it after its last.
RK_S32 RK_MPI_MB_ReleaseBuffer(MEDIA_BUFFER mb);
void* RK_MPI_MB_GetPtr(MEDIA_BUFFER mb);
int RK_MPI_MB_GetFD(MEDIA_BUFFER mb);
size_t RK_MPI_MB_GetSize(MEDIA_BUFFER mb);
// Capture time of the buffer, microseconds of the monotonic clock.
uint64_t RK_MPI_MB_GetTimestamp(MEDIA_BUFFER mb);
