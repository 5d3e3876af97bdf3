/*
 * Turns the sound the box plays into timed ADTS frames for the RTSP AAC queue. The thread pops PCM
 * blocks and add_pcm appends each to the ring, noting a mark that pairs the block's first sample
 * with the time it is heard. encode_waiting takes whole chunks from the ring, converts them when a
 * converter was opened, stamps each with a running pts and a second mark, and sends it to the
 * encoder. drain then pulls packets, puts an ADTS header in front and hands each on with a time
 * looked up from the chunk marks. ffmpeg_aac_enc_init must succeed before encoding, and flush
 * comes before deinit at the end.
 */
#include "sharing/aac_encoder.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <memory>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}

#include "log/CurrentThread.h"
#include "log/Logging.h"
#include "main.h"
#include "rtsp/frame_pool.h"
#include "rtsp/rtsp_server.h"
#include "sharing/sharing_gates.h"
#include "sharing/silence_pacer.h"
#include "thread_util.h"

using namespace std::chrono_literals;

namespace {

constexpr int kSampleRate = 44100;
constexpr int kChannels = 2;
// With the encoder's 1024-sample frame a chunk is 4 x 1024 = 4096 bytes, half the ring.
constexpr size_t kBytesPerFrame = 2 * kChannels; // 16-bit samples
constexpr int64_t kBitRate = 128000;
constexpr int kAdtsHeaderBytes = 7;
// The largest AAC frame of two channels is 2 x 6144 bits; room to spare.
constexpr int kMaxAacFrame = 8192;
// Times kept for what waits in the ring or the encoder: a few blocks'
// worth is all it holds; the oldest go first.
constexpr size_t kMaxMarks = 32;

} // namespace

// The 13-bit frame length is split over bytes 3 to 5. For a 300-byte payload the length is 307:
// byte 3 gets 307 >> 11 = 0, byte 4 gets (307 >> 3) & 0xFF = 38, and byte 5 gets (307 & 7) << 5 |
// 0x1F = 0x7F. Byte 2's 0x40 selects the LC profile, and stereo puts 0x80 in byte 3.
int add_adts_header(unsigned char* buf, int payload_len, int sample_rate, int channels)
{
    const int frame_length = payload_len + kAdtsHeaderBytes;
    const int index = sample_rate == 48000 ? 3 : sample_rate == 32000 ? 5 : 4;
    buf[0] = 0xFF;
    buf[1] = 0xF1;
    buf[2] = static_cast<unsigned char>(0x40 | (index << 2) | (channels >> 2));
    buf[3] = static_cast<unsigned char>(((channels & 3) << 6) | (frame_length >> 11));
    buf[4] = static_cast<unsigned char>((frame_length >> 3) & 0xFF);
    buf[5] = static_cast<unsigned char>(((frame_length & 7) << 5) | 0x1F);
    buf[6] = 0xFC;
    return frame_length;
}

// Each failure frees whatever was made before it, so the caller finds both outputs null on -1.
int init_aac_encoder(AVCodecContext** codec_ctx, SwrContext** swr, int in_rate, AVSampleFormat in_fmt,
                     uint64_t in_layout)
{
    *codec_ctx = nullptr;
    *swr = nullptr;
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
    if (!codec) {
        LOG_ERROR << "AAC codec not found";
        return -1;
    }
    AVCodecContext* c = avcodec_alloc_context3(codec);
    if (!c) {
        LOG_ERROR << "AAC codec alloc failed";
        return -1;
    }
    c->sample_rate = kSampleRate;
    av_channel_layout_default(&c->ch_layout, kChannels);
    c->bit_rate = kBitRate;
    c->profile = FF_PROFILE_AAC_LOW;
    // Takes the first format the encoder lists, or planar float when it lists none.
    c->sample_fmt = codec->sample_fmts ? codec->sample_fmts[0] : AV_SAMPLE_FMT_FLTP;
    if (avcodec_open2(c, codec, nullptr) < 0) {
        LOG_ERROR << "Failed to open AAC encoder";
        avcodec_free_context(&c);
        return -1;
    }
    AVChannelLayout input_layout{};
    av_channel_layout_from_mask(&input_layout, in_layout);
    // A converter is made only when rate, sample format or layout differ. With the S16 input from
    // ffmpeg_aac_enc_init, that happens whenever the encoder's format is not S16.
    const bool same = c->sample_rate == in_rate && c->sample_fmt == in_fmt &&
                      av_channel_layout_compare(&c->ch_layout, &input_layout) == 0;
    if (!same) {
        SwrContext* s = nullptr;
        if (swr_alloc_set_opts2(&s, &c->ch_layout, c->sample_fmt, c->sample_rate, &input_layout, in_fmt, in_rate, 0,
                                nullptr) < 0 ||
            swr_init(s) < 0) {
            LOG_ERROR << "Failed to init swr";
            swr_free(&s);
            av_channel_layout_uninit(&input_layout);
            avcodec_free_context(&c);
            return -1;
        }
        *swr = s;
    }
    // The input layout is freed on success too; the encoder and converter hold their own layouts.
    av_channel_layout_uninit(&input_layout);
    *codec_ctx = c;
    return 0;
}

// With fill 6000 and read 1000, appending 4000 leaves 2192 bytes of room, so 1808 bytes are
// dropped and read moves to 2808. The write then starts at 7000: 1192 bytes go at the end and 2808
// wrap to the start, leaving the ring full.
void PcmRing::append(const uint8_t* data, size_t len)
{
    if (len > kCapacity) {
        data += len - kCapacity;
        len = kCapacity;
    }
    const size_t room = kCapacity - fill_;
    if (len > room) { // the oldest bytes give way
        const size_t drop = len - room;
        read_ = (read_ + drop) % kCapacity;
        fill_ -= drop;
    }
    size_t write = (read_ + fill_) % kCapacity;
    const size_t first = std::min(len, kCapacity - write);
    memcpy(bytes_ + write, data, first);
    // Copies nothing when the block did not wrap.
    memcpy(bytes_, data + first, len - first);
    fill_ += len;
}

// All or nothing: a short ring leaves read_ and fill_ untouched.
bool PcmRing::take(uint8_t* out, size_t len)
{
    if (len > fill_) return false;
    const size_t first = std::min(len, kCapacity - read_);
    memcpy(out, bytes_ + read_, first);
    memcpy(out + first, bytes_, len - first);
    read_ = (read_ + len) % kCapacity;
    fill_ -= len;
    return true;
}

// The ring is not emptied here, so PCM already in it is encoded with the new context.
int AacEncoder::ffmpeg_aac_enc_init()
{
    if (init_aac_encoder(&g_aac_codec_ctx, &g_aac_swr, kSampleRate, AV_SAMPLE_FMT_S16, AV_CH_LAYOUT_STEREO) != 0) {
        LOG_ERROR << "aac encoder init Failed";
        return -1;
    }
    g_aac_frame = av_frame_alloc();
    g_aac_pkt = av_packet_alloc();
    if (g_aac_frame) {
        g_aac_frame->nb_samples = g_aac_codec_ctx->frame_size;
        g_aac_frame->format = g_aac_codec_ctx->sample_fmt;
        g_aac_frame->sample_rate = g_aac_codec_ctx->sample_rate;
        av_channel_layout_copy(&g_aac_frame->ch_layout, &g_aac_codec_ctx->ch_layout);
    }
    // A frame size of 0 would make the chunk size 0, and encode_waiting would then loop without
    // end; it is refused here. deinit frees what was made, since the free calls take null.
    if (!g_aac_frame || !g_aac_pkt || g_aac_codec_ctx->frame_size <= 0 || av_frame_get_buffer(g_aac_frame, 0) < 0) {
        LOG_ERROR << "aac encoder init Failed";
        ffmpeg_aac_enc_deinit();
        return -1;
    }
    chunk_bytes_ = kBytesPerFrame * static_cast<size_t>(g_aac_codec_ctx->frame_size);
    chunk_.assign(chunk_bytes_, 0);
    silence_.assign(chunk_bytes_, 0);
    next_pts_ = 0;
    given_ = 0;
    pcm_marks_.clear();
    chunk_marks_.clear();
    return 0;
}

void AacEncoder::ffmpeg_aac_enc_deinit()
{
    swr_free(&g_aac_swr);
    av_frame_free(&g_aac_frame);
    av_packet_free(&g_aac_pkt);
    avcodec_free_context(&g_aac_codec_ctx);
    chunk_bytes_ = 0;
}

// With marks {0 at T} and {4096 at T+100 ms}, sample 5120 uses the second mark: 1024 x 1000000 /
// 44100 = 23219 us, giving T+123.2 ms. A sample before the first mark gets a negative offset from
// it. No marks at all gives the current time.
AacEncoder::Clock::time_point AacEncoder::time_of(const std::deque<Mark>& marks, int64_t sample)
{
    if (marks.empty()) return Clock::now();
    auto mark = marks.begin();
    for (auto next = mark + 1; next != marks.end() && next->sample <= sample; ++next) mark = next;
    return mark->at + std::chrono::microseconds((sample - mark->sample) * 1000000 / kSampleRate);
}

// Keeps at most 32 marks, dropping the oldest.
void AacEncoder::keep_mark(std::deque<Mark>& marks, Mark mark)
{
    if (marks.size() >= kMaxMarks) marks.pop_front();
    marks.push_back(mark);
}

// The mark is taken before given_ grows, so it names the block's first sample.
void AacEncoder::add_pcm(const uint8_t* data, size_t len, Clock::time_point heard_at)
{
    keep_mark(pcm_marks_, {given_, heard_at});
    given_ += static_cast<int64_t>(len / kBytesPerFrame);
    ring_.append(data, len);
}

// The stack buffer holds a header plus the largest accepted payload. Empty or larger packets are
// unreferenced without being handed on.
void AacEncoder::drain(const Out& out)
{
    std::array<uint8_t, kAdtsHeaderBytes + kMaxAacFrame> frame;
    while (avcodec_receive_packet(g_aac_codec_ctx, g_aac_pkt) == 0) {
        // A packet's pts is the first sample it decodes to: the encoder's
        // priming puts the first one a frame before the first chunk.
        const int64_t pts = g_aac_pkt->pts == AV_NOPTS_VALUE ? 0 : g_aac_pkt->pts;
        while (chunk_marks_.size() >= 2 && chunk_marks_[1].sample <= pts) chunk_marks_.pop_front();
        if (out && g_aac_pkt->size > 0 && g_aac_pkt->size <= kMaxAacFrame) {
            memcpy(frame.data() + kAdtsHeaderBytes, g_aac_pkt->data, static_cast<size_t>(g_aac_pkt->size));
            const int len = add_adts_header(frame.data(), g_aac_pkt->size, kSampleRate, kChannels);
            // The primed first packet falls before every chunk mark, so time_of gives it the first
            // mark's time minus 1024 samples, about 23 ms earlier.
            out(frame.data(), len, time_of(chunk_marks_, pts));
        }
        av_packet_unref(g_aac_pkt);
    }
}

// Both mark queues are pruned as chunks go, down to the latest mark at or before the next sample
// still needed.
void AacEncoder::encode_waiting(const Out& out)
{
    if (!g_aac_codec_ctx) return;
    const int samples = g_aac_codec_ctx->frame_size;
    while (ring_.size() >= chunk_bytes_) {
        // The chunk's first sample, counted over all given (the ring may have dropped some).
        const int64_t first = given_ - static_cast<int64_t>(ring_.size() / kBytesPerFrame);
        // With given_ 10000 and 8192 bytes (2048 samples) waiting, the chunk starts at sample
        // 7952.
        if (!ring_.take(chunk_.data(), chunk_bytes_)) break;
        const Clock::time_point heard_at = time_of(pcm_marks_, first);
        while (pcm_marks_.size() >= 2 && pcm_marks_[1].sample <= first + samples) pcm_marks_.pop_front();
        // The chunk was already taken from the ring, so a frame that cannot be made writable loses
        // it.
        if (av_frame_make_writable(g_aac_frame) < 0) continue;
        if (g_aac_swr) {
            const uint8_t* in[] = {chunk_.data()};
            if (swr_convert(g_aac_swr, g_aac_frame->data, samples, in, samples) < 0) continue;
        } else {
            // Without a converter the encoder takes interleaved S16, so the whole chunk fits in
            // one plane.
            memcpy(g_aac_frame->data[0], chunk_.data(), chunk_bytes_);
        }
        // pts counts samples, so each chunk's pts is the previous one plus the frame size.
        g_aac_frame->pts = next_pts_;
        keep_mark(chunk_marks_, {next_pts_, heard_at});
        next_pts_ += samples;
        // A refused chunk is gone already: a persisting failure costs one log line per chunk.
        if (avcodec_send_frame(g_aac_codec_ctx, g_aac_frame) < 0) {
            LOG_ERROR << "Error sending frame";
            continue;
        }
        // Draining after each send keeps the encoder's output from piling up.
        drain(out);
    }
}

// A null frame starts the encoder's draining. The packets left are pulled and discarded, since out
// is null, and the context takes no more frames until it is opened again.
void AacEncoder::flush()
{
    if (!g_aac_codec_ctx) return;
    avcodec_send_frame(g_aac_codec_ctx, nullptr);
    drain(nullptr);
}

void aacenc_thread()
{
    LOG_DEBUG << " start ";
    CurrentThread::setName("aacencth");
    std::shared_ptr<CMirrorCtrl> holder = spMirrorCtrlPtr;
    if (!holder) return;
    CMirrorCtrl& ctx = *holder;
    // Encoding waits while the box is busy, and gives up if quit comes first.
    while (box_busy(ctx))
        if (sleep_unless_quit(ctx, 1s)) return;
    AacEncoder encoder;
    if (encoder.ffmpeg_aac_enc_init() != 0) {
        LOG_ERROR << " ffmpeg aac enc open failed...";
        return;
    }
    LOG_DEBUG << " ffmpeg aac enc open ok...";
    const auto queue_aac = [](const uint8_t* frame, int len, AacEncoder::Clock::time_point heard_at) {
        // A frame longer than a block is dropped whole, as is one finding no room.
        queue_frame(g_rtsp_aac_pool, g_rtsp_aac_queue, frame, static_cast<size_t>(len), heard_at);
    };
    // The pacer counts in sample frames of one chunk, 1024 here.
    SilencePacer pacer(kSampleRate, static_cast<int>(encoder.chunk_bytes() / kBytesPerFrame));
    bool playing = false;
    while (!ctx.quit_flag) {
        // Clearing playing makes the pacer start over when play resumes.
        if (!g_rtsp_server_start_play || !g_rtsp_audio_start) {
            playing = false;
            sleep_unless_quit(ctx, 10ms);
            continue;
        }
        const auto now = SilencePacer::Clock::now();
        if (!playing) pacer.start(now);
        playing = true;
        DataPacket pcm;
        if (g_rtsp_pcm_queue.pop(pcm)) {
            if (pcm.block) {
                encoder.add_pcm(pcm.block->data(), static_cast<size_t>(pcm.block->size), pcm.block->made_at);
                // The pacer is told how many sample frames of played sound arrived.
                pacer.played(static_cast<int64_t>(pcm.block->size / kBytesPerFrame), now);
            }
            pcm.release();
        } else if (pacer.silence_due(now)) {
            encoder.add_silence(pacer.silence_at());
        } else {
            // Nothing new came in, so there is nothing to encode this turn.
            sleep_unless_quit(ctx, 5ms);
            continue;
        }
        encoder.encode_waiting(queue_aac);
    }
    // The destructor's second deinit is harmless, because the free calls have already nulled the
    // pointers.
    encoder.flush();
    encoder.ffmpeg_aac_enc_deinit();
    LOG_DEBUG << " quit ";
}
