/*
 * Turns raw pictures in NV12, I420 or RGB888 into H.264 access units or JPEG pictures through
 * FFmpeg's libx264 and MJPEG encoders. open opens the codec for the settings and allocates one
 * reusable YUV420P picture and one packet. encode checks the caller's buffer against the plane
 * layout, converts it into that picture with swscale, stamps a running pts and drains the packets
 * the codec gives. encode needs a successful open first, and reopening or close frees all FFmpeg
 * state. headers opens a separate H.264 context only to read its parameter sets.
 */
#include "mpp/av_encoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cstdio>
#include <string>

namespace {

// libx264 with the settings; `global_header` puts SPS and PPS into the
// extradata instead of the stream.
AVCodecContext* open_h264(const AvEncoderSettings& s, bool global_header)
{
    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    AVCodecContext* c = codec ? avcodec_alloc_context3(codec) : nullptr;
    if (!c) return nullptr;
    c->width = s.width;
    c->height = s.height;
    c->pix_fmt = AV_PIX_FMT_YUV420P;
    c->time_base = AVRational{1, s.fps};
    c->framerate = AVRational{s.fps, 1};
    // A gop of 0 becomes 1 << 30 frames, so intra frames come only at the start or when forced.
    c->gop_size = s.gop > 0 ? s.gop : 1 << 30;
    c->max_b_frames = 0;
    c->level = s.level;
    c->thread_count = 2;
    if (global_header) c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    // scenecut=0 keeps x264 from adding intra frames on scene changes, so they come only from the
    // gop or a forced IDR; log=-1 silences x264's own logging.
    std::string params = "scenecut=0:bframes=0:log=-1";
    params += std::string(":cabac=") + (s.cabac ? "1" : "0") + ":8x8dct=" + (s.trans8x8 ? "1" : "0");
    if (s.rc_mode == MPP_ENC_RC_MODE_FIXQP) {
        params += ":qp=" + std::to_string(s.qp_init);
    } else {
        c->bit_rate = s.bps;
        c->rc_max_rate = s.bps_max > 0 ? s.bps_max : s.bps;
        // The rate-control buffer holds one second at the peak rate: with bps 4000000 and bps_max
        // 0, both rc_max_rate and rc_buffer_size are 4000000.
        c->rc_buffer_size = static_cast<int>(c->rc_max_rate);
        c->qmin = s.qp_min;
        c->qmax = s.qp_max;
    }
    av_opt_set(c->priv_data, "preset", "superfast", 0);
    av_opt_set(c->priv_data, "tune", "zerolatency", 0);
    av_opt_set(c->priv_data, "profile", "high", 0);
    // Makes a picture marked as I (see encode) an IDR frame rather than a plain intra frame.
    av_opt_set(c->priv_data, "forced-idr", "1", 0);
    av_opt_set(c->priv_data, "x264-params", params.c_str(), 0);
    // A failed open frees the context and nulls `c`, so the caller sees null.
    if (avcodec_open2(c, codec, nullptr) != 0) avcodec_free_context(&c);
    return c;
}

AVCodecContext* open_mjpeg(const AvEncoderSettings& s)
{
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MJPEG);
    AVCodecContext* c = codec ? avcodec_alloc_context3(codec) : nullptr;
    if (!c) return nullptr;
    c->width = s.width;
    c->height = s.height;
    c->pix_fmt = AV_PIX_FMT_YUV420P;
    c->color_range = AVCOL_RANGE_JPEG; // JPEG pictures use the full range
    c->time_base = AVRational{1, s.fps};
    c->flags |= AV_CODEC_FLAG_QSCALE;
    // JPEG quality 99 is the finest quantiser (1), quality 1 the coarsest (31).
    const int q = std::clamp(s.q_factor, 1, 99);
    // FF_QP2LAMBDA turns the quantiser into the lambda units global_quality takes; integer
    // division, so q 80 gives 1 + 19 * 30 / 98 = 1 + 5 = 6.
    c->global_quality = FF_QP2LAMBDA * (1 + (99 - q) * 30 / 98);
    if (avcodec_open2(c, codec, nullptr) != 0) avcodec_free_context(&c);
    return c;
}

// Plane formats, row sizes and offsets of a caller's buffer; format NONE marks a buffer that
// cannot be encoded, and needed is the least size it must have.
struct Layout {
    AVPixelFormat format = AV_PIX_FMT_NONE;
    int linesize[4] = {};
    size_t offset[4] = {};
    size_t needed = 0;
};

// Where the planes of a picture lie in its buffer.
Layout layout_of(MppFrameFormat format, int width, int height, int hor_stride, int ver_stride)
{
    Layout l;
    const size_t luma = static_cast<size_t>(hor_stride) * static_cast<size_t>(ver_stride);
    switch (format) {
    case MPP_FMT_YUV420SP:
        l.format = AV_PIX_FMT_NV12;
        l.linesize[0] = l.linesize[1] = hor_stride;
        l.offset[1] = luma;
        // The chroma plane starts after all ver_stride luma rows, but only its rows in use count:
        // 1920x1080 at strides 1920x1088 needs 2088960 + 1920 * 540 = 3125760 bytes.
        l.needed = luma + static_cast<size_t>(hor_stride) * static_cast<size_t>((height + 1) / 2);
        break;
    case MPP_FMT_YUV420P:
        l.format = AV_PIX_FMT_YUV420P;
        l.linesize[0] = hor_stride;
        l.linesize[1] = l.linesize[2] = hor_stride / 2;
        l.offset[1] = luma;
        l.offset[2] = luma + luma / 4;
        l.needed = l.offset[2] + static_cast<size_t>(hor_stride / 2) * static_cast<size_t>((height + 1) / 2);
        break;
    case MPP_FMT_RGB888:
        l.format = AV_PIX_FMT_RGB24;
        l.linesize[0] = hor_stride * 3;
        // hor_stride counts pixels here, three bytes each; ver_stride matters only to the check
        // below.
        l.needed = static_cast<size_t>(hor_stride) * 3 * static_cast<size_t>(height);
        break;
    default:
        break;
    }
    // Strides smaller than the picture make the buffer unusable, as do formats not handled above.
    if (hor_stride < width || ver_stride < height) l.format = AV_PIX_FMT_NONE;
    return l;
}

} // namespace

AvEncoder::~AvEncoder() { close(); }

int AvEncoder::open(const AvEncoderSettings& settings)
{
    // Frees whatever an earlier open left, so open can be called again.
    close();
    if (settings.width <= 0 || settings.height <= 0 || settings.fps <= 0) return -1;
    settings_ = settings;
    if (settings.coding == MPP_VIDEO_CodingAVC)
        codec_ = open_h264(settings, false);
    else if (settings.coding == MPP_VIDEO_CodingMJPEG)
        codec_ = open_mjpeg(settings);
    picture_ = av_frame_alloc();
    packet_ = av_packet_alloc();
    // A coding other than H.264 or MJPEG leaves codec_ null and fails here.
    if (!codec_ || !picture_ || !packet_) {
        close();
        return -1;
    }
    picture_->format = codec_->pix_fmt;
    picture_->width = settings.width;
    picture_->height = settings.height;
    if (av_frame_get_buffer(picture_, 0) != 0) {
        close();
        return -1;
    }
    // Each open restarts the pts at 0.
    pts_ = 0;
    return 0;
}

void AvEncoder::close()
{
    avcodec_free_context(&codec_);
    av_frame_free(&picture_);
    av_packet_free(&packet_);
    sws_freeContext(sws_);
    sws_ = nullptr;
}

int AvEncoder::encode(const uint8_t* data, size_t size, MppFrameFormat format, int hor_stride, int ver_stride,
                      bool force_idr, std::vector<std::vector<uint8_t>>& out)
{
    if (!codec_ || !data) return -1;
    const Layout l = layout_of(format, settings_.width, settings_.height, hor_stride, ver_stride);
    if (l.format == AV_PIX_FMT_NONE || l.needed > size) return -1;
    // The cached context is reused while the source format stays the same; only the pixel format
    // changes, never the size.
    sws_ = sws_getCachedContext(sws_, settings_.width, settings_.height, l.format, settings_.width, settings_.height,
                                codec_->pix_fmt, SWS_BILINEAR, nullptr, nullptr, nullptr);
    // The encoder may still hold a reference to the last picture's buffer; make_writable gives a
    // fresh one then.
    if (!sws_ || av_frame_make_writable(picture_) != 0) return -1;
    if (codec_->color_range == AVCOL_RANGE_JPEG) {
        const int* table = sws_getCoefficients(SWS_CS_DEFAULT);
        // Converts limited-range input to full range to match AVCOL_RANGE_JPEG; brightness 0,
        // contrast and saturation 1 << 16 leave the picture otherwise as is.
        sws_setColorspaceDetails(sws_, table, 0, table, 1, 0, 1 << 16, 1 << 16);
    }
    const uint8_t* planes[4] = {data, data + l.offset[1], data + l.offset[2], nullptr};
    sws_scale(sws_, planes, l.linesize, 0, settings_.height, picture_->data, picture_->linesize);
    picture_->pts = pts_++;
    picture_->pict_type = force_idr ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    if (codec_->flags & AV_CODEC_FLAG_QSCALE) picture_->quality = codec_->global_quality;
    if (avcodec_send_frame(codec_, picture_) != 0) return -1;
    // Takes every packet ready now, copying each into `out` before the packet is unreferenced for
    // reuse.
    while (avcodec_receive_packet(codec_, packet_) == 0) {
        out.emplace_back(packet_->data, packet_->data + packet_->size);
        av_packet_unref(packet_);
    }
    return 0;
}

std::vector<uint8_t> AvEncoder::headers() const
{
    std::vector<uint8_t> bytes;
    // width stays 0 until an open has passed its size check.
    if (settings_.coding != MPP_VIDEO_CodingAVC || settings_.width <= 0) return bytes;
    // A throw-away context with global headers puts SPS and PPS into extradata, leaving the
    // running encoder untouched.
    AVCodecContext* c = open_h264(settings_, true);
    if (c && c->extradata) bytes.assign(c->extradata, c->extradata + c->extradata_size);
    avcodec_free_context(&c);
    return bytes;
}
