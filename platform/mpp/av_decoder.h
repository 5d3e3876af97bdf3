#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>

#include "mpp/mpp_types.h"

struct AVCodecContext;
struct AVCodecParserContext;
struct AVFrame;
struct AVPacket;
struct SwsContext;

// FFmpeg's H.264 / H.265 decoder as the decoder context uses it: fed whole
// submissions, it yields pictures one at a time and converts them to NV12.
// Used by one thread only.
class AvDecoder {
public:
    AvDecoder() = default;
    ~AvDecoder();
    AvDecoder(const AvDecoder&) = delete;
    AvDecoder& operator=(const AvDecoder&) = delete;

    // 0, or -1 for a coding this decoder does not know.
    int open(MppCodingType coding);
    // Readable zero bytes a submission must have after its end.
    static constexpr size_t kInputPadding = 64;

    // One submission. In split mode it may hold several frames, or a slice
    // of one, which are found and decoded one by one; otherwise it is
    // decoded as one frame.
    void feed(const uint8_t* data, size_t size, bool split);
    // Split mode: a frame is held back until the stream goes on (see feed).
    bool holding() const { return holding_; }
    // The stream paused: what is held back is a whole frame.
    void end_frames();

    enum class Step {
        Picture, // `out` holds the next picture
        Refused, // the decoder refused a frame of the input
        Idle, // everything fed has been decoded
    };
    Step next(AVFrame* out);
    // Forgets everything fed and decoded so far.
    void flush();

    // The picture as NV12 at the given strides (bytes per luma row, rows per
    // plane), the padding black; `dst` holds hor_stride * ver_stride * 3 / 2.
    int to_nv12(const AVFrame* picture, uint8_t* dst, int hor_stride, int ver_stride);
    // The picture was decoded from damaged input.
    static bool damaged(const AVFrame* picture);

private:
    AVCodecContext* codec_ = nullptr;
    AVCodecContext* parse_ctx_ = nullptr; // the parser's own, never opened
    AVCodecParserContext* parser_ = nullptr;
    AVPacket* packet_ = nullptr;
    SwsContext* sws_ = nullptr;
    std::deque<AVPacket*> units_; // frames not yet given to the decoder
    bool sliced_ = false; // pictures come in slices submitted apart
    bool holding_ = false; // the parser may hold the last frame back
    int slice_submissions_ = 0; // submissions with a slice so far, up to 2

    // Bytes through the parser into units_; no bytes flush it.
    void parse(const uint8_t* data, size_t size);
};
