// The encoder context: a configuration, FFmpeg's encoder set up for it, and
// a bounded output of packets. Frames are encoded on the caller's thread.

#include "mpp/mpp_enc_context.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "mpp/av_encoder.h"
#include "mpp/mpp_enc_cfg.h"
#include "mpp/mpp_records.h"

namespace {

// Packets encoded but not yet taken: a full output holds the next frame back.
constexpr size_t kOutputSlots = 8;

// The default comes from the caller, so set_cfg can derive one setting's default from another, as
// gop from fps.
int64_t value_or(const EncCfgRecord& cfg, const char* name, int64_t otherwise)
{
    auto it = cfg.values.find(name);
    return it == cfg.values.end() ? otherwise : it->second;
}

} // namespace

// `lock` guards the time-outs, stopping, force_idr and the output queue; `encoding` guards `av`
// and `settings`. enc_put_frame holds `encoding` while it takes `lock`, and no shown path holds
// `lock` while taking `encoding`.
struct EncoderContext {
    MppCodingType coding = MPP_VIDEO_CodingAVC;
    std::mutex lock;
    std::condition_variable changed;
    int64_t input_timeout = -1;
    int64_t output_timeout = -1;
    bool stopping = false;
    uint64_t resets = 0;
    // Set by MPP_ENC_SET_IDR_FRAME and enc_reset, consumed by the next put_frame, and set again
    // when that encode fails, so a requested IDR is not lost.
    bool force_idr = false;
    MppEncSeiMode sei_mode = MPP_ENC_SEI_MODE_DISABLE;
    MppEncHeaderMode header_mode = MPP_ENC_HEADER_MODE_EACH_IDR;
    // Each packet with the pts of the frame it came from.
    std::deque<std::pair<std::vector<uint8_t>, int64_t>> output;
    // Owned here: the next MPP_ENC_GET_EXTRA_INFO or the destructor frees the packet the caller
    // was given.
    MppPacket extra_info = nullptr; // handed out by MPP_ENC_GET_EXTRA_INFO

    // One frame is encoded at a time; the encoder is used under this lock.
    std::mutex encoding;
    AvEncoder av;
    AvEncoderSettings settings;

    ~EncoderContext()
    {
        if (extra_info) mpp_packet_deinit(&extra_info);
    }
};

EncoderContext* enc_context_make(MppCodingType coding, int64_t input_timeout, int64_t output_timeout)
{
    // The time-outs come from the decoder context, so values set before mpp_init still apply.
    if (coding != MPP_VIDEO_CodingAVC && coding != MPP_VIDEO_CodingMJPEG) return nullptr;
    auto* c = new (std::nothrow) EncoderContext;
    if (!c) return nullptr;
    c->coding = coding;
    c->input_timeout = input_timeout;
    c->output_timeout = output_timeout;
    return c;
}

void enc_context_free(EncoderContext* c)
{
    if (!c) return;
    {
        std::lock_guard<std::mutex> guard(c->lock);
        c->stopping = true;
    }
    c->changed.notify_all();
    { std::lock_guard<std::mutex> no_encode_left(c->encoding); }
    delete c;
}

static MPP_RET set_cfg(EncoderContext* c, const EncCfgRecord& cfg)
{
    AvEncoderSettings s;
    s.coding = c->coding;
    // An unset codec:type passes; a set one must equal the coding chosen at init.
    if (value_or(cfg, "codec:type", c->coding) != c->coding) return MPP_ERR_VALUE;
    s.width = static_cast<int>(value_or(cfg, "prep:width", 0));
    s.height = static_cast<int>(value_or(cfg, "prep:height", 0));
    const int64_t num = value_or(cfg, "rc:fps_out_num", 30), den = value_or(cfg, "rc:fps_out_denorm", 1);
    // Integer division: 30000 / 1001 gives 29. A denominator of 0 or below gives fps 0, which the
    // check below refuses. With 30 fps the default gop is 60.
    s.fps = den > 0 ? static_cast<int>(num / den) : 0;
    s.gop = static_cast<int>(value_or(cfg, "rc:gop", s.fps * 2));
    s.rc_mode = static_cast<int>(value_or(cfg, "rc:mode", MPP_ENC_RC_MODE_VBR));
    s.bps = static_cast<int>(value_or(cfg, "rc:bps_target", 0));
    s.bps_max = static_cast<int>(value_or(cfg, "rc:bps_max", s.bps));
    s.qp_init = static_cast<int>(value_or(cfg, "rc:qp_init", 26));
    s.qp_min = static_cast<int>(value_or(cfg, "rc:qp_min", 10));
    s.qp_max = static_cast<int>(value_or(cfg, "rc:qp_max", 51));
    s.level = static_cast<int>(value_or(cfg, "h264:level", 41));
    s.cabac = value_or(cfg, "h264:cabac_en", 1) != 0;
    s.trans8x8 = value_or(cfg, "h264:trans8x8", 1) != 0;
    s.q_factor = static_cast<int>(value_or(cfg, "jpeg:q_factor", 80));
    // Width and height must lie in 1..8192 and fps be at least 1; a refused configuration leaves
    // the open encoder and its settings as they were.
    if (s.width <= 0 || s.height <= 0 || s.width > 8192 || s.height > 8192 || s.fps <= 0 || s.gop < 0)
        return MPP_ERR_VALUE;
    std::lock_guard<std::mutex> guard(c->encoding);
    // `settings` is only replaced once the encoder opened, so put_frame checks frames against the
    // configuration that is actually open.
    if (c->av.open(s) != 0) return MPP_NOK;
    c->settings = s;
    return MPP_OK;
}

MPP_RET enc_control(EncoderContext* c, MpiCmd cmd, MppParam param)
{
    switch (cmd) {
    case MPP_SET_INPUT_TIMEOUT:
    case MPP_SET_OUTPUT_TIMEOUT: {
        if (!param) return MPP_ERR_NULL_PTR;
        std::lock_guard<std::mutex> guard(c->lock);
        (cmd == MPP_SET_INPUT_TIMEOUT ? c->input_timeout : c->output_timeout) = *static_cast<int64_t*>(param);
        return MPP_OK;
    }
    case MPP_ENC_SET_CFG:
        if (!param) return MPP_ERR_NULL_PTR;
        return set_cfg(c, *enc_cfg_record(param));
    case MPP_ENC_SET_IDR_FRAME: {
        std::lock_guard<std::mutex> guard(c->lock);
        c->force_idr = true;
        return MPP_OK;
    }
    case MPP_ENC_SET_SEI_CFG:
        if (!param) return MPP_ERR_NULL_PTR;
        c->sei_mode = *static_cast<MppEncSeiMode*>(param);
        return MPP_OK;
    case MPP_ENC_SET_HEADER_MODE:
        if (!param) return MPP_ERR_NULL_PTR;
        // The stand-in always puts the headers before every IDR frame.
        if (*static_cast<MppEncHeaderMode*>(param) != MPP_ENC_HEADER_MODE_EACH_IDR) return MPP_ERR_VALUE;
        c->header_mode = MPP_ENC_HEADER_MODE_EACH_IDR;
        return MPP_OK;
    case MPP_ENC_GET_EXTRA_INFO: {
        if (!param) return MPP_ERR_NULL_PTR;
        std::vector<uint8_t> headers;
        {
            std::lock_guard<std::mutex> guard(c->encoding);
            // Headers need an encoder opened by a successful MPP_ENC_SET_CFG.
            if (!c->av.is_open()) return MPP_ERR_INIT;
            headers = c->av.headers();
        }
        if (headers.empty()) return MPP_NOK;
        std::lock_guard<std::mutex> guard(c->lock);
        if (c->extra_info) mpp_packet_deinit(&c->extra_info);
        c->extra_info = packet_record_own(std::move(headers));
        *static_cast<MppPacket*>(param) = c->extra_info;
        // When the packet cannot be made, the caller receives null along with MPP_ERR_MALLOC.
        return c->extra_info ? MPP_OK : MPP_ERR_MALLOC;
    }
    default:
        return MPP_NOK;
    }
}

MPP_RET enc_put_frame(EncoderContext* c, MppFrame frame)
{
    if (!frame) return MPP_ERR_NULL_PTR;
    const auto* f = static_cast<const FrameRecord*>(frame);
    std::lock_guard<std::mutex> one_at_a_time(c->encoding);
    if (!c->av.is_open()) return MPP_ERR_INIT;
    // The picture size must match the configuration exactly; the strides may differ and are passed
    // to the encoder.
    if (!f->buffer || f->width != static_cast<uint32_t>(c->settings.width) ||
        f->height != static_cast<uint32_t>(c->settings.height))
        return MPP_ERR_VALUE;
    bool idr;
    {
        std::unique_lock<std::mutex> lk(c->lock);
        auto room = [c] { return c->stopping || c->output.size() < kOutputSlots; };
        // A negative input_timeout waits indefinitely; 0 makes wait_for check room once, so a full
        // output gives MPP_ERR_TIMEOUT at once.
        if (c->input_timeout < 0)
            c->changed.wait(lk, room);
        else if (!c->changed.wait_for(lk, std::chrono::milliseconds(c->input_timeout), room))
            return MPP_ERR_TIMEOUT;
        if (c->stopping) return MPP_NOK;
        // Taken under `lock`, so an IDR request arriving after this point applies to the next
        // frame.
        idr = c->force_idr;
        c->force_idr = false;
    }
    std::vector<std::vector<uint8_t>> packets;
    // Only the low 20 bits of fmt are passed on as the pixel format.
    const auto format = static_cast<MppFrameFormat>(f->fmt & 0xfffff);
    // Room was checked once before encoding, and one frame may yield several packets, so the
    // output can briefly hold more than kOutputSlots.
    if (c->av.encode(static_cast<const uint8_t*>(mpp_buffer_get_ptr(f->buffer)), mpp_buffer_get_size(f->buffer),
                     format, static_cast<int>(f->hor_stride), static_cast<int>(f->ver_stride), idr, packets) != 0) {
        std::lock_guard<std::mutex> guard(c->lock);
        c->force_idr = c->force_idr || idr; // asked for, not yet given
        return MPP_NOK;
    }
    std::lock_guard<std::mutex> guard(c->lock);
    // Every packet from one frame carries that frame's pts.
    for (auto& p : packets) c->output.emplace_back(std::move(p), f->pts);
    c->changed.notify_all();
    return MPP_OK;
}

MPP_RET enc_get_packet(EncoderContext* c, MppPacket* packet)
{
    if (!packet) return MPP_ERR_NULL_PTR;
    *packet = nullptr;
    std::unique_lock<std::mutex> lk(c->lock);
    auto ready = [c] { return c->stopping || !c->output.empty(); };
    // A negative output_timeout waits indefinitely, a positive one that many milliseconds, and 0
    // only polls.
    if (c->output_timeout < 0)
        c->changed.wait(lk, ready);
    else if (c->output_timeout > 0)
        c->changed.wait_for(lk, std::chrono::milliseconds(c->output_timeout), ready);
    // Polling with nothing ready is MPP_OK with a null packet; a wait that ends empty, stopping
    // included, is MPP_ERR_TIMEOUT.
    if (c->output.empty()) return c->output_timeout == 0 ? MPP_OK : MPP_ERR_TIMEOUT;
    auto [bytes, pts] = std::move(c->output.front());
    c->output.pop_front();
    c->changed.notify_all(); // room for the next frame
    lk.unlock();
    *packet = packet_record_own(std::move(bytes), pts);
    return *packet ? MPP_OK : MPP_ERR_MALLOC;
}

MPP_RET enc_reset(EncoderContext* c)
{
    {
        std::lock_guard<std::mutex> guard(c->lock);
        // Drops only queued packets; an encode in progress still adds its packets after the reset.
        c->output.clear();
        c->force_idr = true; // the stream starts again
    }
    c->changed.notify_all();
    return MPP_OK;
}
