#include "miracast/miracast.h"

#include <neaacdec.h>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}

#include <cerrno>
#include <cstring>

#include "log/CurrentThread.h"
#include "log/Logging.h"
#include "main.h"
#include "msgsrv/conn_info.h"
#include "protocol/mpeg_ts.h"
#include "receive/frame_queue.h"

namespace {

constexpr size_t kRtpHeader = 12;
constexpr int kInRate = 48000;
constexpr int kOutRate = 44100;
constexpr int kFrameBytes = 4; // 16-bit stereo
// Input frames resampled in one call, and room for what comes out of them.
constexpr int kChunkFrames = 1024;
constexpr int kOutFrames = 2048;
// The profile field of an ADTS header (object type minus one) naming SSR.
constexpr int kAdtsProfileSsr = 2;

enum : int {
    kStreamH264 = 0x1b,
    kStreamH265 = 0x24,
    kStreamAac = 0x0f,
    kStreamLpcm = 0x83,
};

} // namespace

MiraCast::MiraCast(std::shared_ptr<CConnInfo>& conn)
    : pcm_in_(static_cast<size_t>(kChunkFrames) * kFrameBytes), pcm_out_(static_cast<size_t>(kOutFrames) * kFrameBytes),
      conn_(conn)
{
    if (conn_->aac_audio) open_aac();

    AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
    if (swr_alloc_set_opts2(&swr_, &stereo, AV_SAMPLE_FMT_S16, kOutRate, &stereo, AV_SAMPLE_FMT_S16, kInRate, 0,
                            nullptr) < 0 ||
        swr_init(swr_) < 0) {
        LOG_ERROR << "Cannot create sample rate converter for conversion of 48000 Hz s16 2 channels to 44100 Hz s16 2 "
                     "channels!";
        swr_free(&swr_);
    }

    demuxer_ = ts_demuxer_create(&MiraCast::on_ts_packet, this);
    conn_->dec_quit = 0;
    sem_init(&frames_sem_, 0, 0);
    thread_ = std::thread([this] { media_thread(); });
}

MiraCast::~MiraCast()
{
    quit_ = true;
    wake();
    if (thread_.joinable()) thread_.join();
    // Not flushed: the source has stopped, and its channel may already
    // belong to the next source.
    if (demuxer_) ts_demuxer_destroy(demuxer_);
    close_aac();
    swr_free(&swr_);
    sem_destroy(&frames_sem_);
    LOG_DEBUG << "~MiraCast";
}

void MiraCast::open_aac()
{
    NeAACDecHandle decoder = NeAACDecOpen();
    if (decoder) {
        // More than two channels are mixed down to the two the box plays.
        NeAACDecConfigurationPtr config = NeAACDecGetCurrentConfiguration(decoder);
        config->downMatrix = 1;
        NeAACDecSetConfiguration(decoder, config);
    }
    aac_decoder_ = decoder;
}

void MiraCast::close_aac()
{
    if (aac_decoder_) NeAACDecClose(static_cast<NeAACDecHandle>(aac_decoder_));
    aac_decoder_ = nullptr;
    aac_ready_ = false;
}

bool MiraCast::stopping() const { return quit_.load() || conn_->dec_quit.load() != 0; }

void MiraCast::wake() { sem_post(&frames_sem_); }

void MiraCast::push_datagram(const uint8_t* data, size_t len)
{
    if (len <= kRtpHeader) return;
    Datagram datagram{len - kRtpHeader, std::make_unique<uint8_t[]>(len - kRtpHeader)};
    memcpy(datagram.data.get(), data + kRtpHeader, datagram.length);
    {
        std::lock_guard<std::mutex> guard(list_lock_);
        if (frames_.size() >= kMaxQueued) return;
        frames_.push_back(std::move(datagram));
    }
    sem_post(&frames_sem_);
}

void MiraCast::media_thread()
{
    const uint32_t channel = conn_->channel.load();
    LOG_DEBUG << " starting...";
    CurrentThread::setName(("miramediath" + std::to_string(channel)).c_str());
    while (!stopping()) {
        while (sem_wait(&frames_sem_) != 0 && errno == EINTR) {
        }
        if (stopping()) break;
        Datagram datagram{0, nullptr};
        {
            std::lock_guard<std::mutex> guard(list_lock_);
            if (!frames_.empty()) {
                datagram = std::move(frames_.front());
                frames_.pop_front();
            }
        }
        if (!datagram.data) {
            LOG_DEBUG << channel << " size <= 0...";
            continue;
        }
        // Whole 188-byte packets only; a trailing part is not fed.
        for (size_t at = 0; at + TS_PACKET_SIZE <= datagram.length && conn_->video_on.load(); at += TS_PACKET_SIZE)
            ts_demuxer_input(demuxer_, datagram.data.get() + at, TS_PACKET_SIZE);
    }
    LOG_DEBUG << channel << " quiting...";
    {
        std::lock_guard<std::mutex> guard(list_lock_);
        for (size_t i = frames_.size(); i > 0; --i) LOG_DEBUG << channel << " clear frame list...";
        frames_.clear();
    }
    thread_ended_ = true;
    LOG_DEBUG << channel << " quit...";
}

int MiraCast::on_ts_packet(void* param, int, int, int codecid, int, int64_t, int64_t, const void* data, size_t bytes)
{
    auto* self = static_cast<MiraCast*>(param);
    if (!self) {
        LOG_ERROR << " can't convert param!!!";
        return -1;
    }
    const auto* payload = static_cast<const uint8_t*>(data);
    CConnInfo& conn = *self->conn_;
    switch (codecid) {
    case kStreamH264:
    case kStreamH265: {
        std::shared_ptr<CMirrorCtrl> ctx = spMirrorCtrlPtr;
        if (ctx && conn.video_on.load() && bytes <= static_cast<size_t>(INT32_MAX))
            push_frame_packet(*ctx, static_cast<int>(conn.channel.load()), payload, static_cast<int>(bytes));
        return 0;
    }
    case kStreamAac:
        if (conn.audio_on.load() && conn.aac_audio) return self->on_aac(payload, bytes);
        return 0;
    case kStreamLpcm:
        if (conn.audio_on.load() && !conn.aac_audio) return self->on_lpcm(payload, bytes);
        return 0;
    default:
        return 0;
    }
}

int MiraCast::on_lpcm(const uint8_t* data, size_t bytes)
{
    if (bytes < 16) return 0;
    // Silence test: five probes of 16 bytes, the last ones kept inside.
    const size_t step = bytes / 5;
    bool silent = true;
    for (int i = 1; i <= 5 && silent; ++i) {
        size_t at = std::min(step * static_cast<size_t>(i), bytes - 16);
        for (size_t j = 0; j < 16; ++j) {
            if (data[at + j] != 0) {
                silent = false;
                break;
            }
        }
    }
    if (silent) return 0;

    // Big-endian stereo frames (left first), a chunk at a time: each sample
    // becomes little-endian and keeps its channel.
    const size_t groups = bytes / kFrameBytes;
    for (size_t done = 0; done < groups;) {
        const size_t count = std::min(groups - done, static_cast<size_t>(kChunkFrames));
        for (size_t g = 0; g < count; ++g) {
            const uint8_t* in = data + (done + g) * kFrameBytes;
            uint8_t* out = pcm_in_.data() + g * kFrameBytes;
            out[0] = in[1];
            out[1] = in[0];
            out[2] = in[3];
            out[3] = in[2];
        }
        if (!swr_) return 0;
        if (resample_out(pcm_in_.data(), static_cast<int>(count)) < 0) return -1;
        done += count;
    }
    return 0;
}

int MiraCast::on_aac(const uint8_t* data, size_t bytes)
{
    auto* decoder = static_cast<NeAACDecHandle>(aac_decoder_);
    if (!decoder || bytes > UINT32_MAX) return 0;
    auto* input = const_cast<unsigned char*>(data);
    if (!aac_ready_) {
        unsigned long rate = 0;
        unsigned char channels = 0;
        // The stream's type comes from its first header. libfaad's decoder
        // of the SSR type never frees its state, so such a stream (which
        // the box does not announce) is not decoded: it would leak with
        // every session. Any header with the 12-bit sync word counts, what
        // its layer bits say aside. An ADIF header, which can name any
        // type, has no place in a transport stream.
        if (bytes >= 4 && (memcmp(input, "ADIF", 4) == 0 || (input[0] == 0xFF && (input[1] & 0xF0) == 0xF0 &&
                                                             input[2] >> 6 == kAdtsProfileSsr))) {
            LOG_ERROR << " AAC of the SSR type or with an ADIF header is not decoded";
            return -1;
        }
        // A decoder whose set-up failed must not decode: libfaad would
        // dereference its missing state.
        if (NeAACDecInit(decoder, input, static_cast<unsigned long>(bytes), &rate, &channels) < 0) {
            LOG_ERROR << " NeAACDecInit failed";
            return -1;
        }
        aac_samplerate_ = rate;
        aac_channels_ = channels;
        LOG_DEBUG << " mAACSampleRate " << aac_samplerate_ << " mAACChannels " << static_cast<int>(aac_channels_);
        aac_ready_ = true;
    }
    // A payload may hold several ADTS frames: each is decoded in turn.
    for (size_t at = 0; at < bytes;) {
        NeAACDecFrameInfo info = {};
        void* samples = NeAACDecDecode(decoder, &info, input + at, static_cast<unsigned long>(bytes - at));
        if (info.error != 0) {
            LOG_ERROR << " NeAACDecDecode failed:" << NeAACDecGetErrorMessage(info.error);
            close_aac();
            open_aac();
            if (aac_decoder_)
                LOG_DEBUG << "[---AAC Decoder reopen OK ---]";
            else
                LOG_ERROR << "[---AAC Decoder reopen Fail---]";
            return -1;
        }
        if (info.bytesconsumed == 0) break;
        at += info.bytesconsumed;
        // The sample count covers every channel. Stereo goes to the
        // resampler as it is; mono is played on both channels.
        if (!samples || info.samples == 0 || !swr_ || (info.channels != 1 && info.channels != 2)) continue;
        const int frames = static_cast<int>(info.samples / info.channels);
        const auto* pcm = static_cast<const uint8_t*>(samples);
        for (int done = 0; done < frames;) {
            const int count = std::min(frames - done, kChunkFrames);
            const uint8_t* stereo = pcm + static_cast<size_t>(done) * kFrameBytes;
            if (info.channels == 1) {
                const uint8_t* mono = pcm + static_cast<size_t>(done) * 2;
                for (int f = 0; f < count; ++f) {
                    memcpy(pcm_in_.data() + f * kFrameBytes, mono + f * 2, 2);
                    memcpy(pcm_in_.data() + f * kFrameBytes + 2, mono + f * 2, 2);
                }
                stereo = pcm_in_.data();
            }
            if (resample_out(stereo, count) < 0) return -1;
            done += count;
        }
    }
    return 0;
}

int MiraCast::resample_out(const uint8_t* pcm, int frames)
{
    uint8_t* out[] = {pcm_out_.data()};
    const uint8_t* in[] = {pcm};
    int converted = swr_convert(swr_, out, kOutFrames, in, frames);
    if (converted < 0) {
        LOG_ERROR << "swr_convert() failed";
        return -1;
    }
    std::shared_ptr<CMirrorCtrl> ctx = spMirrorCtrlPtr;
    if (ctx && converted > 0) pcm_append(*ctx, pcm_out_.data(), static_cast<size_t>(converted) * kFrameBytes);
    return 0;
}
