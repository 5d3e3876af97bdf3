#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>

#include "mpp/mpp_api.h"
#include "mpp/mpp_enc_cfg.h"
#include "mpp/mpp_enc_osd.h"
#include "mpp/mpp_enc_ref_cfg.h"

class KmsDevice;

enum EENCODER_CMD {
    ENCODER_CMD_ENCODE = 0, // encode the current frame
    ENCODER_CMD_IDR = 1, // force an IDR frame, then encode
};

// One hardware encoder (H.264 for the screen writeback, MJPEG for the HDMI
// camera). It owns two input frames that are at once codec buffers and
// display framebuffers: the display writes the composed screen, or the 2D
// engine a captured picture, straight into the current one; encode() takes
// it and moves on to the other.
//
// One producer thread calls init, deinit, get_cur_fbid / get_cur_fd and
// encode; one output thread calls get_packet. get_packet and deinit
// exclude each other, so the output thread may poll while the producer
// re-creates the encoder for a new size.
class MppEncoder {
public:
    struct InputFrame {
        MppFrame frame = nullptr;
        MppBuffer buffer = nullptr;
        int32_t fd = -1; // the buffer's dma-buf descriptor (the buffer's own)
        uint32_t handle = 0; // GEM handle on the encoder's device
        uint32_t fb_id = 0; // framebuffer of the display device
    };

    explicit MppEncoder(int drm_fd);
    ~MppEncoder();
    MppEncoder(const MppEncoder&) = delete;
    MppEncoder& operator=(const MppEncoder&) = delete;

    // 0, or the codec's error (nothing held then). A second init while
    // inited changes nothing and returns 0.
    int init(MppCodingType type, MppFrameFormat fmt, MppEncRcMode_e rc_mode, int width, int height, int fps,
             int gop, int bps);
    void deinit();

    // Framebuffer id / dma-buf descriptor of the current input frame; -1
    // when not inited.
    int get_cur_fbid();
    int get_cur_fd();
    // Submits the current input frame and moves to the other; 0 or the
    // codec's error (the current frame stays). The frame is stamped with
    // `taken_us`, the time its picture stands for (steady clock,
    // microseconds; 0: the time of the call), which its packet carries.
    int encode(EENCODER_CMD cmd, int64_t taken_us = 0);
    // One encoded packet, copied whole into buf of `capacity` bytes, *len
    // set. 0, or -1 when there is none, it is empty, the call fails, or it
    // is larger than the buffer (it is then dropped): *len is then 0.
    // `taken_us`, when given, gets the stamp of the frame it came from.
    int get_packet(unsigned char* buf, int* len, int capacity = kPacketCapacity, int64_t* taken_us = nullptr);
    // The H.264 stream headers (SPS, PPS), into a buffer or a file; other
    // codings return 0 at once.
    int WriteHeadInfo(char* buf, int* len, int capacity = kPacketCapacity);
    int WriteHeadInfo(FILE* file);

    // The largest packet callers' buffers take.
    static constexpr int kPacketCapacity = 2 * 1024 * 1024;

    std::atomic<uint8_t> inited{0};
    std::atomic<uint8_t> reinit_wait{0};
    int32_t drm_fd = -1;
    MppCodingType type = MPP_VIDEO_CodingAVC;
    MppFrameFormat fmt = MPP_FMT_YUV420SP;
    int32_t width = 0;
    int32_t height = 0;
    int32_t hor_stride = 0;
    int32_t ver_stride = 0;
    uint32_t frame_size = 0;
    uint32_t header_size = 0;
    int32_t bps = 0;
    int32_t bps_max = 0;
    int32_t bps_min = 0;
    MppEncRcMode_e rc_mode = MPP_ENC_RC_MODE_VBR;
    int32_t fps = 0;
    int32_t gop = 0;
    uint32_t osd_enable = 0;
    uint32_t osd_mode = 0;
    uint32_t split_mode = 0;
    uint32_t split_arg = 0;
    uint32_t sei_mode = MPP_ENC_SEI_MODE_ONE_FRAME;
    uint32_t user_data_enable = 0;
    uint32_t roi_enable = 0;
    uint32_t header_mode = MPP_ENC_HEADER_MODE_EACH_IDR;
    MppCtx ctx = nullptr;
    MppApi* api = nullptr;
    MppEncCfg cfg = nullptr;
    MppBufferGroup buf_grp = nullptr;
    InputFrame frames[2];
    std::atomic<uint32_t> cur{0};

private:
    int params_init();
    void params_deinit();
    int mpp_enc_cfg_setup();
    // Releases the codec context and configuration. Call under mpp_lock_.
    void release_context();

    std::unique_ptr<KmsDevice> kms_;
    // Guards the codec context against a get_packet while deinit runs.
    std::mutex mpp_lock_;
};

// Bytes of one input frame of the format (low 20 bits of fmt) at these
// strides; the strides are aligned up to 64 first.
uint32_t mpp_enc_frame_size(MppFrameFormat fmt, int hor_stride, int ver_stride);
// Extra bytes for a frame-buffer-compression header (0 without the flag).
uint32_t mpp_enc_header_size(MppFrameFormat fmt, int width, int height);

// Reference patterns and overlays in the form the encoder takes them;
// nothing in the box hands them to an encoder yet.
// Four temporal layers over cycles of eight frames, the layer-0 frame of
// each cycle kept long-term: one long-term and nine short-term entries.
MPP_RET mpi_enc_gen_ref_cfg(MppEncRefCfg ref);
// The eight colours of colour bars, repeated over the 256 palette entries.
MPP_RET mpi_enc_gen_osd_plt(MppEncOSDPlt* osd_plt);
// Eight regions of 2 x 2 macroblocks inside a picture of width x height,
// region i all index i, in one buffer of `group` (kept in osd_data->buf and
// used again by a later call; the caller puts it). MPP_ERR_VALUE when the
// regions do not fit the picture.
MPP_RET mpi_enc_gen_osd_data(MppEncOSDData* osd_data, MppBufferGroup group, uint32_t width, uint32_t height);
