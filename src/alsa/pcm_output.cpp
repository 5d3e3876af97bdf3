/*
 * Keeps one CPcmAudio in the main context and passes PCM blocks either to it or, for blocks not
 * played, to the restream alone. open_pcm_output stores the output only after init succeeds. Until
 * then, or without a context, play_pcm_block returns -1.
 */
#include "alsa/pcm_output.h"

#include <memory>
#include <new>

#include "alsa/pcmaudio.h"
#include "log/Logging.h"
#include "main.h"
#include "rtsp/restream_pcm.h"

int open_pcm_output(int sample_rate)
{
    std::shared_ptr<CMirrorCtrl> ctx = spMirrorCtrlPtr;
    if (!ctx) return -1;
    std::shared_ptr<CPcmAudio> pcm(new (std::nothrow) CPcmAudio(sample_rate));
    if (!pcm) {
        LOG_ERROR << ">>>> make_shared CPcmAudio faied<<<<";
        return -1;
    }
    if (pcm->init() != 0) {
        LOG_ERROR << ">>>> CPcmAudio init faied<<<<";
        return -1;
    }
    ctx->pcm_audio.store(pcm);
    return 0;
}

void skip_pcm_block(const uint8_t* data, int frames)
{
    std::shared_ptr<CMirrorCtrl> ctx = spMirrorCtrlPtr;
    if (!ctx) return;
    // Never heard, it goes just before what is played next.
    std::shared_ptr<CPcmAudio> pcm = ctx->pcm_audio.load();
    // With no output yet the block is stamped with the present time.
    restream_pcm_write(*ctx, data, frames, pcm ? pcm->heard_at() : std::chrono::steady_clock::now());
}

int play_pcm_block(uint8_t* data, int frames)
{
    std::shared_ptr<CMirrorCtrl> ctx = spMirrorCtrlPtr;
    std::shared_ptr<CPcmAudio> pcm = ctx ? ctx->pcm_audio.load() : nullptr;
    return pcm ? static_cast<int>(pcm->pcm_write(data, frames)) : -1;
}
