#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "mpp/mpp_types.h"

struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct SwsContext;

// What the encoder context asks of FFmpeg's encoders, taken from its
// configuration.
struct AvEncoderSettings {
    MppCodingType coding = MPP_VIDEO_CodingAVC;
    int width = 0;
    int height = 0;
    int fps = 30;
    int gop = 60; // frames between intra frames; 0: only the first
    int rc_mode = MPP_ENC_RC_MODE_VBR;
    int bps = 0;
    int bps_max = 0;
    int qp_init = 26; // fixed-quantiser mode
    int qp_min = 10;
    int qp_max = 51;
    int level = 41;
    bool cabac = true;
    bool trans8x8 = true;
    int q_factor = 80; // JPEG quality, 1..99
};

// FFmpeg's libx264 (H.264, High profile, parameter sets before every IDR
// frame, no B-frames) or MJPEG encoder, fed one picture at a time. Each
// picture gives one packet (an access unit in Annex-B form, or one JPEG).
// Used by one thread at a time.
class AvEncoder {
public:
    AvEncoder() = default;
    ~AvEncoder();
    AvEncoder(const AvEncoder&) = delete;
    AvEncoder& operator=(const AvEncoder&) = delete;

    // 0, or -1 for settings the encoder refuses (a coding other than H.264
    // and MJPEG, a size FFmpeg cannot encode).
    int open(const AvEncoderSettings& settings);
    void close();
    bool is_open() const { return codec_ != nullptr; }

    // One picture in `format` (NV12, I420 or RGB888) with its strides (bytes
    // per luma row, rows per plane) from `data` of `size` bytes. Packets it
    // gives are appended to `out`. 0, or -1 when the picture does not fit
    // `size` or the encoder fails.
    int encode(const uint8_t* data, size_t size, MppFrameFormat format, int hor_stride, int ver_stride,
               bool force_idr, std::vector<std::vector<uint8_t>>& out);

    // The H.264 stream headers (SPS and PPS with start codes) of the
    // settings; empty for other codings or on failure.
    std::vector<uint8_t> headers() const;

private:
    AvEncoderSettings settings_;
    AVCodecContext* codec_ = nullptr;
    AVFrame* picture_ = nullptr;
    AVPacket* packet_ = nullptr;
    SwsContext* sws_ = nullptr;
    int64_t pts_ = 0;
};
