#include "mpp/av_decoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libswscale/swscale.h>
}

#include <libyuv/convert_from.h>

#include <cstring>

static_assert(AvDecoder::kInputPadding >= AV_INPUT_BUFFER_PADDING_SIZE);

namespace {

// FFmpeg's own complaints about damaged input are not printed: the decoder
// reports damage through the frames' error info, as the hardware does.
constexpr int kQuietOffset = AV_LOG_VERBOSE - AV_LOG_ERROR;

// The full-range variants convert like the plain ones: the display does not
// tell the two apart either.
AVPixelFormat plain_format(int format)
{
    switch (format) {
    case AV_PIX_FMT_YUVJ420P:
        return AV_PIX_FMT_YUV420P;
    case AV_PIX_FMT_YUVJ422P:
        return AV_PIX_FMT_YUV422P;
    case AV_PIX_FMT_YUVJ444P:
        return AV_PIX_FMT_YUV444P;
    default:
        return static_cast<AVPixelFormat>(format);
    }
}

AVPacket* packet_of(const uint8_t* data, size_t size)
{
    AVPacket* packet = av_packet_alloc();
    if (!packet) return nullptr;
    if (av_new_packet(packet, static_cast<int>(size)) < 0) {
        av_packet_free(&packet);
        return nullptr;
    }
    memcpy(packet->data, data, size);
    return packet;
}

// The first coded slice of Annex B bytes: the offset of its NAL header, or
// `size` when they hold only parameter sets, SEI and the like (which the
// decoder keeps, but which make no picture).
size_t first_slice(const uint8_t* d, size_t size, AVCodecID codec)
{
    for (size_t i = 0; i + 3 < size; ++i) {
        if (d[i] != 0 || d[i + 1] != 0 || d[i + 2] != 1) continue;
        const uint8_t header = d[i + 3];
        if (codec == AV_CODEC_ID_H264) {
            const int type = header & 0x1F;
            if (type >= 1 && type <= 5) return i + 3;
        } else if (((header >> 1) & 0x3F) < 32) {
            return i + 3;
        }
        i += 2;
    }
    return size;
}

bool holds_slice(const AVPacket* unit, AVCodecID codec)
{
    const size_t n = static_cast<size_t>(unit->size);
    return first_slice(unit->data, n, codec) < n;
}

// Whether the first slice of the bytes goes on a picture begun before them:
// its first macroblock is not 0 (H.264: the slice header's first number,
// coded 1 for 0; H.265: the first-segment flag clear).
bool begins_inside_a_picture(const uint8_t* d, size_t size, AVCodecID codec)
{
    const size_t at = first_slice(d, size, codec);
    const size_t after_header = at + (codec == AV_CODEC_ID_H264 ? 1 : 2);
    return at < size && after_header < size && (d[after_header] & 0x80) == 0;
}

} // namespace

AvDecoder::~AvDecoder()
{
    flush();
    sws_freeContext(sws_);
    av_packet_free(&packet_);
    if (parser_) av_parser_close(parser_);
    avcodec_free_context(&parse_ctx_);
    avcodec_free_context(&codec_);
}

int AvDecoder::open(MppCodingType coding)
{
    AVCodecID id;
    if (coding == MPP_VIDEO_CodingAVC)
        id = AV_CODEC_ID_H264;
    else if (coding == MPP_VIDEO_CodingHEVC)
        id = AV_CODEC_ID_HEVC;
    else
        return -1;
    const AVCodec* codec = avcodec_find_decoder(id);
    if (!codec) return -1;
    codec_ = avcodec_alloc_context3(codec);
    parse_ctx_ = avcodec_alloc_context3(codec);
    parser_ = av_parser_init(id);
    packet_ = av_packet_alloc();
    if (!codec_ || !parse_ctx_ || !parser_ || !packet_) return -1;
    // One thread, so that a picture comes out for every frame put in, with
    // no delay; damaged frames come out marked (or are refused outright).
    codec_->thread_count = 1;
    codec_->flags |= AV_CODEC_FLAG_OUTPUT_CORRUPT;
    codec_->err_recognition = AV_EF_EXPLODE;
    codec_->log_level_offset = kQuietOffset;
    parse_ctx_->log_level_offset = kQuietOffset;
    return avcodec_open2(codec_, codec, nullptr) == 0 ? 0 : -1;
}

void AvDecoder::feed(const uint8_t* data, size_t size, bool split)
{
    if (size == 0) return;
    if (!split) {
        if (AVPacket* unit = packet_of(data, size)) units_.push_back(unit);
        return;
    }
    // The parser holds the last frame back until the next one starts. A
    // submission is taken as ending its frame, so that the frame is decoded
    // at once, unless the stream's pictures come in slices sent apart: one
    // whose first slice goes on a picture begun before. Such a stream's
    // frames are held until the next one starts, or until `end_frames`; so
    // is a stream's first picture, until the next shows how they come.
    const AVCodecID id = codec_->codec_id;
    if (first_slice(data, size, id) < size && slice_submissions_ < 2) ++slice_submissions_;
    if (begins_inside_a_picture(data, size, id)) sliced_ = true;
    parse(data, size);
    holding_ = sliced_ || slice_submissions_ < 2;
    if (!holding_) parse(nullptr, 0);
}

void AvDecoder::end_frames()
{
    if (!holding_) return;
    parse(nullptr, 0);
    holding_ = false;
}

void AvDecoder::parse(const uint8_t* data, size_t size)
{
    // No bytes flush the parser. A call may take nothing (right after a
    // flush it only resets itself): only repeated calls without progress
    // end the loop.
    size_t used = 0;
    for (int stalled = 0; stalled < 4;) {
        uint8_t* out = nullptr;
        int out_size = 0;
        const uint8_t* in = used < size ? data + used : nullptr;
        int in_size = static_cast<int>(size - used);
        int n = av_parser_parse2(parser_, parse_ctx_, &out, &out_size, in, in_size, AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
        if (n < 0) break;
        used += static_cast<size_t>(n);
        stalled = n > 0 || out_size > 0 ? 0 : stalled + 1;
        if (out_size > 0)
            if (AVPacket* unit = packet_of(out, static_cast<size_t>(out_size))) units_.push_back(unit);
        if (used >= size) break; // all taken, or that was the flush
    }
}

AvDecoder::Step AvDecoder::next(AVFrame* out)
{
    for (;;) {
        if (avcodec_receive_frame(codec_, out) == 0) return Step::Picture;
        if (units_.empty()) return Step::Idle;
        AVPacket* unit = units_.front();
        units_.pop_front();
        int ret = avcodec_send_packet(codec_, unit);
        // Parameter sets sent on their own are taken in, as by the hardware,
        // though FFmpeg calls a packet without a slice a failure.
        const bool picture_expected = ret >= 0 || holds_slice(unit, codec_->codec_id);
        av_packet_free(&unit);
        // The decoder was drained just now, so it cannot be full (EAGAIN):
        // any failure is the frame's.
        if (!picture_expected) continue;
        if (ret < 0) return Step::Refused;
    }
}

void AvDecoder::flush()
{
    for (AVPacket*& unit : units_) av_packet_free(&unit);
    units_.clear();
    if (codec_) avcodec_flush_buffers(codec_);
    if (parser_) {
        av_parser_close(parser_);
        parser_ = av_parser_init(codec_->codec_id);
    }
    sliced_ = holding_ = false;
    slice_submissions_ = 0;
}

bool AvDecoder::damaged(const AVFrame* picture)
{
    return picture->decode_error_flags != 0 || (picture->flags & AV_FRAME_FLAG_CORRUPT) != 0;
}

int AvDecoder::to_nv12(const AVFrame* picture, uint8_t* dst, int hor_stride, int ver_stride)
{
    const int w = picture->width, h = picture->height;
    if (w <= 0 || h <= 0 || w > hor_stride || h > ver_stride) return -1;
    uint8_t* chroma = dst + static_cast<size_t>(hor_stride) * ver_stride;
    if (plain_format(picture->format) == AV_PIX_FMT_YUV420P) {
        // What H.264 and H.265 streams almost always are: the planes as they
        // are, the two chroma planes interleaved.
        if (libyuv::I420ToNV12(picture->data[0], picture->linesize[0], picture->data[1], picture->linesize[1],
                               picture->data[2], picture->linesize[2], dst, hor_stride, chroma, hor_stride, w, h) != 0)
            return -1;
    } else {
        sws_ = sws_getCachedContext(sws_, w, h, plain_format(picture->format), w, h, AV_PIX_FMT_NV12, SWS_POINT,
                                    nullptr, nullptr, nullptr);
        if (!sws_) return -1;
        uint8_t* planes[4] = {dst, chroma, nullptr, nullptr};
        int strides[4] = {hor_stride, hor_stride, 0, 0};
        if (sws_scale(sws_, picture->data, picture->linesize, 0, h, planes, strides) != h) return -1;
    }

    // Padding right of and below the picture is black, as a border detector
    // reading whole strides expects.
    const size_t hs = static_cast<size_t>(hor_stride);
    const int chroma_w = (w + 1) & ~1, chroma_h = (h + 1) / 2;
    for (int row = 0; row < h; ++row) memset(dst + row * hs + w, 16, hs - w);
    memset(dst + h * hs, 16, (ver_stride - h) * hs);
    for (int row = 0; row < chroma_h; ++row) memset(chroma + row * hs + chroma_w, 128, hs - chroma_w);
    memset(chroma + chroma_h * hs, 128, (ver_stride / 2 - chroma_h) * hs);
    return 0;
}
