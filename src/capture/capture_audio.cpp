// The sound side of the HDMI-input capture: the audio input channel at the
// rate the receiver chip reports, converted to 44.1 kHz when it is another,
// into the main context's PCM ring in 1920-byte chunks.
#include <cstdio>

#include "boxroot/box_root.h"
#include "capture/capture.h"
#include "capture/capture_gates.h"
#include "capture/resampler.h"
#include "log/Logging.h"
#include "main.h"
#include "msgsrv/conn_info.h"
#include "receive/frame_queue.h"
#include "thread_util.h"

using namespace std::chrono_literals;

namespace {

// The receiver chip's sample-rate code is read afresh on every call, so each check sees the
// current value.
constexpr const char* kAudioRate = "/sys/class/sii9293/sii9293_audio_sr";
constexpr uint32_t kPlayRate = 44100;

// The chip's sample-rate code; -2 when the file cannot be opened, -1 when unreadable.
int read_rate_code()
{
    FILE* file = fopen(box_path(kAudioRate).c_str(), "rb");
    if (!file) return -2;
    int code = 0;
    const int got = fscanf(file, "%d", &code);
    fclose(file);
    return got == 1 ? code : -1;
}

// Maps the chip's code to Hz for the channel attribute; any other code gives 0.
uint32_t rate_of(uint32_t code)
{
    switch (code) {
    case 48: return 48000;
    case 44: return 44100;
    case 32: return 32000;
    default: return 0;
    }
}

} // namespace

int CCapture::init_audio()
{
    // A running channel is always disabled first. audio_on is cleared even when that fails, so the
    // next call does not try to disable it again.
    if (audio_on) {
        MutexLockGuard guard(channel_lock_);
        const RK_S32 ret = RK_MPI_AI_DisableChn(ai_chn_);
        audio_on = 0;
        if (ret != RK_SUCCESS) {
            LOG_ERROR << "Disable AI[0] failed! ret " << ret;
            return -1;
        }
    }
    // Sound follows the pictures: with no video capture nothing starts, and this is how
    // audio_chk's return of 1 ends the sound.
    if (!video_on) return -1;
    const int code = read_rate_code();
    if (code == -2) {
        LOG_ERROR << " fopen " << box_path(kAudioRate) << " failed";
        return -1;
    }
    // A code of 0 or -1 is not logged. The sound stays off until a later call reads a positive
    // code.
    if (code <= 0) {
        audio_on = 0;
        return -1;
    }
    sr_code = static_cast<uint32_t>(code);
    // The converter is rebuilt on each start, dropping samples buffered at the old rate. At code
    // 44 none is needed; a code other than 48 or 32 gives an input rate of 0, which
    // Qd_Resampler_Create refuses, so the start fails.
    Qd_Resampler_Destroy(resampler_);
    resampler_ = nullptr;
    if (sr_code != 44) {
        resampler_ = Qd_Resampler_Create(sr_code == 48 ? 48000 : sr_code == 32 ? 32000 : 0, kPlayRate, channels_);
        if (!resampler_) {
            LOG_ERROR << "Resampler_Create failed ";
            return -1;
        }
    }
    // Staged bytes from the previous start belong to the old rate.
    pcm_.clear();
    LOG_DEBUG << "u32SampleRate " << sr_code;

    AI_CHN_ATTR_S attr{};
    attr.pcAudioNode = "hw:2,0";
    attr.enSampleFormat = static_cast<SAMPLE_FORMAT_E>(sample_fmt_);
    attr.u32Channels = channels_;
    attr.u32SampleRate = rate_of(sr_code);
    attr.u32NbSamples = nb_samples_;
    attr.enAiLayout = 0;
    // Held to the end, so no other thread's enable or disable runs between setting the attributes,
    // enabling and starting.
    MutexLockGuard guard(channel_lock_);
    RK_S32 ret = RK_MPI_AI_SetChnAttr(ai_chn_, &attr);
    if (ret == RK_SUCCESS) ret = RK_MPI_AI_EnableChn(ai_chn_);
    if (ret != RK_SUCCESS) {
        LOG_ERROR << "Enable AI[0] failed! ret " << ret;
        RK_MPI_AI_DisableChn(ai_chn_);
        audio_on = 0;
        return -1;
    }
    ret = RK_MPI_AI_StartStream(ai_chn_);
    if (ret != RK_SUCCESS) {
        LOG_ERROR << "Start AI failed! ret " << ret;
        RK_MPI_AI_DisableChn(ai_chn_);
        audio_on = 0;
        return -1;
    }
    audio_on = 1;
    return 0;
}

int CCapture::audio_chk()
{
    std::shared_ptr<CMirrorCtrl> ctx = spMirrorCtrlPtr;
    if (!ctx) return 0;
    if (capture_paused(*ctx)) {
        sleep_unless_quit(*ctx, 10ms);
        return 0;
    }
    // Pictures gone: the 1 makes acap_thread call init_audio, which disables the channel and
    // returns -1.
    if (!video_on) return 1;
    const int code = read_rate_code();
    // A missing or unreadable rate file keeps the current rate instead of restarting.
    if (code < 0 || static_cast<uint32_t>(code) == sr_code) return 0;
    LOG_DEBUG << "audio samplerate change:" << code;
    return 1;
}

bool CCapture::sound_allowed(CMirrorCtrl& ctx) const
{
    // When the input is not its own cast source, sound is fed only while no other media are shown.
    if (!ctx.hdmi_as_cast_src) return ctx.media_num == 0;
    // As a source of its own: only once the message server took it.
    std::shared_ptr<CConnInfo> conn = source();
    return conn && conn->video_on && conn->start_result.load() > 0;
}

void CCapture::append_chunks(CMirrorCtrl& ctx, const uint8_t* data, size_t len)
{
    // With 1920-byte chunks, 1000 staged bytes plus 1764 new ones make 2764: one chunk goes to the
    // ring and 844 stay. Erasing once after the loop shifts the rest only once.
    pcm_.insert(pcm_.end(), data, data + len);
    size_t used = 0;
    for (; pcm_.size() - used >= kPcmBlock; used += kPcmBlock) pcm_append(ctx, pcm_.data() + used, kPcmBlock);
    pcm_.erase(pcm_.begin(), pcm_.begin() + static_cast<std::ptrdiff_t>(used));
}

int CCapture::get_audio_buf()
{
    std::shared_ptr<CMirrorCtrl> holder = spMirrorCtrlPtr;
    if (!holder) return -1;
    CMirrorCtrl& ctx = *holder;
    if (!audio_on || !ctx.hdmi_loop_on) {
        sleep_unless_quit(ctx, 10ms);
        return 0;
    }
    if (capture_paused(ctx)) {
        sleep_unless_quit(ctx, 10ms);
        return 0;
    }
    if (!sound_allowed(ctx)) {
        sleep_unless_quit(ctx, 30ms);
        return 0;
    }
    // Waits at most 50 ms. A null buffer returns -1 without sleeping, so acap_thread asks again at
    // once.
    MEDIA_BUFFER mb = RK_MPI_SYS_GetMediaBuffer(RK_ID_AI, ai_chn_, 50);
    if (!mb) {
        LOG_WARN << "RK_MPI_SYS_GetMediaBuffer get null buffer!";
        return -1;
    }
    const auto* data = static_cast<const uint8_t*>(RK_MPI_MB_GetPtr(mb));
    const size_t size = RK_MPI_MB_GetSize(mb);
    // This assumes 16-bit samples. With 480 samples and 2 channels, a buffer is 480 × 4 = 1920
    // bytes.
    const size_t frame_bytes = size_t{channels_} * 2;
    int result = 0;
    if (resampler_) {
        const int nb_in = static_cast<int>(size / frame_bytes);
        // At 48 kHz with no buffered delay, 480 input frames leave room for 441 output frames. The
        // output time is not used.
        const int room = Qd_Resampler_GetMaxOutputNum(resampler_, nb_in);
        int got = -1;
        if (room > 0) {
            resampled_.resize(static_cast<size_t>(room) * frame_bytes);
            int64_t out_pts = 0;
            got = Qd_Resampler_Process(resampler_, data, static_cast<int64_t>(RK_MPI_MB_GetTimestamp(mb)), nb_in,
                                       resampled_.data(), room, &out_pts);
        }
        if (got <= 0) {
            LOG_ERROR << " Resampler_Process failed,relen " << got;
            result = -1;
        } else {
            append_chunks(ctx, resampled_.data(), static_cast<size_t>(got));
        }
    } else if (size == kPcmBlock) {
        pcm_append(ctx, data, size);
    } else {
        append_chunks(ctx, data, size);
    }
    RK_MPI_MB_ReleaseBuffer(mb);
    return result;
}
