// The decoder context: a bounded input of submitted packets, a worker thread
// that decodes them with FFmpeg into the caller's buffer group, and a bounded
// output of frames.

extern "C" {
#include <libavutil/frame.h>
}

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "mpp/av_decoder.h"
#include "mpp/buffer_group.h"
#include "mpp/mpp_enc_context.h"
#include "mpp/mpp_records.h"

namespace {

// Packets taken but not yet decoded. A full input refuses the next packet.
constexpr size_t kInputSlots = 4;
// The largest picture the board's decoder takes (4096 x 2304): a stream
// announcing more is refused rather than given buffers of that size.
constexpr int kMaxPictureSide = 4096;
constexpr int64_t kMaxPicturePixels = 4096 * 2304;
// Frames decoded but not yet taken (pictures are bounded by their group
// too). A full output stops the decoding.
constexpr size_t kOutputSlots = 32;
// A stream whose pictures come in slices sent apart: no input for this long
// ends the picture the decoder holds back.
constexpr auto kStreamPause = std::chrono::milliseconds(100);

uint32_t align16(int value) { return (static_cast<uint32_t>(value) + 15u) & ~15u; }

struct DecoderContext {
    std::mutex lock;
    std::condition_variable changed; // anything a waiter waits for
    bool inited = false;
    bool stopping = false;
    int64_t input_timeout = -1; // ms; negative waits, 0 never waits
    int64_t output_timeout = -1;
    bool split = false;
    std::deque<std::vector<uint8_t>> input;
    size_t input_reserved = 0; // packets being copied in
    // Emptied packets, whose memory the next ones reuse: no allocation per
    // frame once the largest frames have been seen.
    std::vector<std::vector<uint8_t>> spare;
    std::deque<FrameRecord*> output;
    std::shared_ptr<BufferGroup> group; // where pictures go
    bool waiting_ready = false; // an information change is not yet answered
    uint64_t reset_asked = 0;
    uint64_t reset_done = 0;
    // Raised by stop, reset and group changes: a worker waiting for a buffer
    // gives up and looks again.
    std::atomic<uint64_t> wakes{0};
    AvDecoder av; // the worker's
    std::thread worker;
    EncoderContext* encoder = nullptr; // set by mpp_init for an encoder

    ~DecoderContext()
    {
        for (FrameRecord* frame : output) {
            MppFrame f = frame;
            mpp_frame_deinit(&f);
        }
    }

    // Wakes every waiter, the worker too when it waits for a buffer of `group`.
    // Call without `lock`.
    void wake_all(const std::shared_ptr<BufferGroup>& waited_on)
    {
        changed.notify_all();
        if (waited_on) waited_on->wake();
    }
};

DecoderContext* context_of(MppCtx ctx) { return static_cast<DecoderContext*>(ctx); }

// Waits on `cv` for `ready`, as long as `timeout_ms` says: 0 not at all, a
// negative value for ever. False when `ready` still does not hold.
template <typename Ready>
bool wait_for(std::condition_variable& cv, std::unique_lock<std::mutex>& lk, int64_t timeout_ms, Ready ready)
{
    if (ready()) return true;
    if (timeout_ms == 0) return false;
    if (timeout_ms < 0) {
        cv.wait(lk, ready);
        return true;
    }
    return cv.wait_for(lk, std::chrono::milliseconds(timeout_ms), ready);
}

class Worker {
public:
    explicit Worker(DecoderContext& c) : c_(c), picture_(av_frame_alloc()) {}
    ~Worker() { av_frame_free(&picture_); }
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    void run()
    {
        // Named as the display stand-in's thread is, so that profiles tell
        // the decoding apart from the thread that made the decoder.
        pthread_setname_np(pthread_self(), "vdecoder");
        if (!picture_) return;
        std::unique_lock<std::mutex> lk(c_.lock);
        while (!c_.stopping) {
            if (c_.reset_asked != c_.reset_done)
                reset(lk);
            else if (!have_picture_)
                decode(lk);
            else if (width() != shown_w_ || height() != shown_h_)
                announce(lk);
            else if (c_.waiting_ready || !c_.group || c_.output.size() >= kOutputSlots)
                c_.changed.wait(lk);
            else
                deliver(lk);
        }
    }

private:
    uint32_t width() const { return static_cast<uint32_t>(picture_->width); }
    uint32_t height() const { return static_cast<uint32_t>(picture_->height); }
    bool too_large() const
    {
        return picture_->width > kMaxPictureSide || picture_->height > kMaxPictureSide ||
               int64_t{picture_->width} * picture_->height > kMaxPicturePixels;
    }
    bool interrupted() const { return c_.stopping || c_.reset_asked != c_.reset_done; }
    // The size, strides and buffer size of the picture at hand.
    FrameRecord sized() const
    {
        FrameRecord fields;
        fields.width = width();
        fields.height = height();
        fields.hor_stride = align16(picture_->width);
        fields.ver_stride = align16(picture_->height);
        fields.buf_size = size_t{fields.hor_stride} * fields.ver_stride * 3 / 2;
        return fields;
    }

    void reset(std::unique_lock<std::mutex>& lk)
    {
        c_.av.flush();
        av_frame_unref(picture_);
        have_picture_ = false;
        shown_w_ = shown_h_ = 0;
        c_.waiting_ready = false;
        c_.input.clear();
        for (FrameRecord* frame : c_.output) {
            MppFrame f = frame;
            mpp_frame_deinit(&f);
        }
        c_.output.clear();
        c_.reset_done = c_.reset_asked;
        c_.changed.notify_all();
    }

    // Puts a frame out once there is room. False (frame freed) when a stop or
    // reset came first.
    bool push(std::unique_lock<std::mutex>& lk, FrameRecord* frame)
    {
        c_.changed.wait(lk, [&] { return interrupted() || c_.output.size() < kOutputSlots; });
        if (interrupted()) {
            MppFrame f = frame;
            mpp_frame_deinit(&f);
            return false;
        }
        c_.output.push_back(frame);
        c_.changed.notify_all();
        return true;
    }

    // A frame that tells of damaged input without a picture.
    void push_refused(std::unique_lock<std::mutex>& lk)
    {
        FrameRecord fields;
        fields.width = shown_w_;
        fields.height = shown_h_;
        fields.errinfo = 1;
        if (FrameRecord* frame = frame_record_make(fields, nullptr)) push(lk, frame);
    }

    void decode(std::unique_lock<std::mutex>& lk)
    {
        lk.unlock();
        AvDecoder::Step step = c_.av.next(picture_);
        lk.lock();
        if (step == AvDecoder::Step::Picture) {
            if (too_large()) {
                av_frame_unref(picture_);
                push_refused(lk);
                return;
            }
            have_picture_ = true;
            return;
        }
        if (step == AvDecoder::Step::Refused) {
            push_refused(lk);
            return;
        }
        const auto more = [&] { return interrupted() || !c_.input.empty(); };
        if (!c_.av.holding()) {
            c_.changed.wait(lk, more);
        } else if (!c_.changed.wait_for(lk, kStreamPause, more)) {
            // Slices of one picture come together: after a pause the frame
            // held back is whole.
            lk.unlock();
            c_.av.end_frames();
            lk.lock();
            return;
        }
        if (interrupted()) return;
        std::vector<uint8_t> packet = std::move(c_.input.front());
        c_.input.pop_front();
        c_.changed.notify_all(); // room for the next packet
        const bool split = c_.split;
        lk.unlock();
        c_.av.feed(packet.data(), packet.size() - AvDecoder::kInputPadding, split);
        lk.lock();
        if (c_.spare.size() < kInputSlots) c_.spare.push_back(std::move(packet));
    }

    void announce(std::unique_lock<std::mutex>& lk)
    {
        FrameRecord fields = sized();
        fields.info_change = 1;
        FrameRecord* frame = frame_record_make(fields, nullptr);
        if (!frame) return; // out of memory: tried again on the next turn
        if (!push(lk, frame)) return;
        shown_w_ = fields.width;
        shown_h_ = fields.height;
        c_.waiting_ready = true;
    }

    void deliver(std::unique_lock<std::mutex>& lk)
    {
        FrameRecord fields = sized();
        fields.errinfo = AvDecoder::damaged(picture_) ? 1 : 0;
        fields.discard = (picture_->flags & AV_FRAME_FLAG_DISCARD) ? 1 : 0;

        std::shared_ptr<BufferGroup> group = c_.group;
        const uint64_t seen = c_.wakes.load();
        lk.unlock();
        BufferRecord* buffer = nullptr;
        MPP_RET ret = group->take_waiting(fields.buf_size, &buffer, [&] { return c_.wakes.load() != seen; });
        if (ret == MPP_ERR_TIMEOUT) { // stopped, reset or another group: look again
            lk.lock();
            return;
        }
        if (ret != MPP_OK) fields.errinfo = 1; // no buffer of that size to be had
        if (ret == MPP_OK && c_.av.to_nv12(picture_, buffer->ptr, static_cast<int>(fields.hor_stride),
                                            static_cast<int>(fields.ver_stride)) != 0)
            fields.errinfo = 1;
        av_frame_unref(picture_);
        FrameRecord* frame = frame_record_make(fields, buffer);
        if (buffer) mpp_buffer_put(buffer); // the frame holds it now
        lk.lock();
        have_picture_ = false;
        if (frame) push(lk, frame);
    }

    DecoderContext& c_;
    AVFrame* picture_;
    bool have_picture_ = false; // decoded, not yet put out
    uint32_t shown_w_ = 0; // the size last announced
    uint32_t shown_h_ = 0;
};

MPP_RET decode_put_packet(MppCtx ctx, MppPacket packet)
{
    DecoderContext* c = context_of(ctx);
    const uint8_t* bytes = nullptr;
    size_t length = 0;
    if (!c || !packet) return MPP_ERR_NULL_PTR;
    if (!packet_bytes(packet, &bytes, &length)) return MPP_ERR_VALUE;
    std::unique_lock<std::mutex> lk(c->lock);
    if (!c->inited) return MPP_ERR_INIT;
    if (length == 0) return MPP_OK;
    bool room = wait_for(c->changed, lk, c->input_timeout,
                         [&] { return c->stopping || c->input.size() + c->input_reserved < kInputSlots; });
    if (c->stopping) return MPP_NOK;
    if (!room) return MPP_ERR_BUFFER_FULL;
    // The copy is made outside the lock, in a slot kept for it.
    ++c->input_reserved;
    std::vector<uint8_t> copy;
    if (!c->spare.empty()) {
        copy = std::move(c->spare.back());
        c->spare.pop_back();
    }
    lk.unlock();
    // Zero bytes after the packet, which the parser may read past its end.
    copy.reserve(length + AvDecoder::kInputPadding);
    copy.assign(bytes, bytes + length);
    copy.resize(length + AvDecoder::kInputPadding);
    lk.lock();
    --c->input_reserved;
    c->input.push_back(std::move(copy));
    c->changed.notify_all();
    return MPP_OK;
}

MPP_RET decode_get_frame(MppCtx ctx, MppFrame* frame)
{
    DecoderContext* c = context_of(ctx);
    if (!c || !frame) return MPP_ERR_NULL_PTR;
    *frame = nullptr;
    std::unique_lock<std::mutex> lk(c->lock);
    if (!c->inited) return MPP_ERR_INIT;
    wait_for(c->changed, lk, c->output_timeout, [&] { return c->stopping || !c->output.empty(); });
    if (c->output.empty()) return c->output_timeout == 0 ? MPP_OK : MPP_ERR_TIMEOUT;
    *frame = c->output.front();
    c->output.pop_front();
    c->changed.notify_all(); // room for the worker
    return MPP_OK;
}

MPP_RET reset(MppCtx ctx)
{
    DecoderContext* c = context_of(ctx);
    if (!c) return MPP_ERR_NULL_PTR;
    if (c->encoder) return enc_reset(c->encoder);
    std::unique_lock<std::mutex> lk(c->lock);
    if (!c->inited) return MPP_OK;
    const uint64_t asked = ++c->reset_asked;
    c->wakes.fetch_add(1);
    std::shared_ptr<BufferGroup> group = c->group;
    lk.unlock();
    c->wake_all(group);
    lk.lock();
    c->changed.wait(lk, [&] { return c->stopping || c->reset_done >= asked; });
    return MPP_OK;
}

MPP_RET control(MppCtx ctx, MpiCmd cmd, MppParam param)
{
    DecoderContext* c = context_of(ctx);
    if (!c) return MPP_ERR_NULL_PTR;
    if (c->encoder) return enc_control(c->encoder, cmd, param);
    std::unique_lock<std::mutex> lk(c->lock);
    switch (cmd) {
    case MPP_SET_INPUT_TIMEOUT:
    case MPP_SET_OUTPUT_TIMEOUT:
        if (!param) return MPP_ERR_NULL_PTR;
        (cmd == MPP_SET_INPUT_TIMEOUT ? c->input_timeout : c->output_timeout) = *static_cast<int64_t*>(param);
        break;
    case MPP_DEC_SET_PARSER_SPLIT_MODE:
        if (!param) return MPP_ERR_NULL_PTR;
        c->split = *static_cast<uint32_t*>(param) != 0;
        break;
    case MPP_DEC_SET_OUTPUT_FORMAT:
        if (!param) return MPP_ERR_NULL_PTR;
        if (*static_cast<MppFrameFormat*>(param) != MPP_FMT_YUV420SP) return MPP_ERR_VALUE;
        break;
    case MPP_DEC_SET_EXT_BUF_GROUP: {
        std::shared_ptr<BufferGroup> old = std::move(c->group);
        c->group = group_of(param);
        c->wakes.fetch_add(1);
        lk.unlock();
        c->wake_all(old);
        return MPP_OK;
    }
    case MPP_DEC_SET_INFO_CHANGE_READY:
        c->waiting_ready = false;
        break;
    default:
        return MPP_NOK;
    }
    c->changed.notify_all();
    return MPP_OK;
}

MPP_RET encode_put_frame(MppCtx ctx, MppFrame frame)
{
    DecoderContext* c = context_of(ctx);
    if (!c) return MPP_ERR_NULL_PTR;
    return c->encoder ? enc_put_frame(c->encoder, frame) : MPP_ERR_INIT;
}

MPP_RET encode_get_packet(MppCtx ctx, MppPacket* packet)
{
    DecoderContext* c = context_of(ctx);
    if (!c) return MPP_ERR_NULL_PTR;
    return c->encoder ? enc_get_packet(c->encoder, packet) : MPP_ERR_INIT;
}

MppApi g_api = {sizeof(MppApi), 0, decode_put_packet, decode_get_frame, reset, control, encode_put_frame,
                encode_get_packet};

} // namespace

MPP_RET mpp_create(MppCtx* ctx, MppApi** mpi)
{
    if (!ctx || !mpi) return MPP_ERR_NULL_PTR;
    *ctx = new (std::nothrow) DecoderContext;
    *mpi = *ctx ? &g_api : nullptr;
    return *ctx ? MPP_OK : MPP_ERR_MALLOC;
}

MPP_RET mpp_init(MppCtx ctx, MppCtxType type, MppCodingType coding)
{
    DecoderContext* c = context_of(ctx);
    if (!c) return MPP_ERR_NULL_PTR;
    std::lock_guard<std::mutex> guard(c->lock);
    if (c->inited || c->encoder) return MPP_NOK;
    if (type == MPP_CTX_ENC) {
        // The time-outs set so far carry over.
        c->encoder = enc_context_make(coding, c->input_timeout, c->output_timeout);
        return c->encoder ? MPP_OK : MPP_NOK;
    }
    if (type != MPP_CTX_DEC) return MPP_NOK;
    if (c->av.open(coding) != 0) return MPP_NOK;
    try {
        c->worker = std::thread([c] { Worker(*c).run(); });
    } catch (const std::system_error&) {
        return MPP_NOK;
    }
    c->inited = true;
    return MPP_OK;
}

MPP_RET mpp_destroy(MppCtx ctx)
{
    DecoderContext* c = context_of(ctx);
    if (!c) return MPP_ERR_NULL_PTR;
    std::shared_ptr<BufferGroup> group;
    {
        std::lock_guard<std::mutex> guard(c->lock);
        c->stopping = true;
        c->wakes.fetch_add(1);
        group = c->group;
    }
    c->wake_all(group);
    if (c->worker.joinable()) c->worker.join();
    enc_context_free(c->encoder);
    delete c;
    return MPP_OK;
}
