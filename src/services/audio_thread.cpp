// PCM playback: takes 1920-byte blocks (480 stereo 16-bit frames) from the
// main context's PCM buffer and plays those that belong to what is shown.
#include <semaphore.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "log/CurrentThread.h"
#include "log/Logging.h"
#include "main.h"
#include "receive/frame_queue.h"
#include "rkdrm/display.h"
#include "rkdrm/display_hooks.h"
#include "services/service_hooks.h"
#include "services/service_threads.h"

namespace {

constexpr size_t kBlockBytes = kPcmBlock;
constexpr int kBlockFrames = 480;

// Whether a block is heard: a source is shown (and the display is not
// changing its mode), or USB-disk or AirPlay URL playback runs with sound,
// or the HDMI input is on the screen by loop-through.
bool block_is_heard(const CMirrorCtrl& ctx, const ServiceHooks& hooks)
{
    if (ctx.media_num != 0) {
        std::shared_ptr<Display> display = ctx.display.load();
        if (!display || !display->mResChanging) return true;
    }
    if (ctx.local_playing || ctx.url_playing) {
        bool muted = hooks.local_video_muted && hooks.local_video_muted();
        if (!muted) return true;
    }
    return hdmi_in_showable();
}

// Cuts the first block out of the buffer; false while it holds less.
// `behind` is set to the bytes still waiting after it.
bool take_block(CMirrorCtrl& ctx, uint8_t (&block)[kBlockBytes], size_t& behind)
{
    MutexLockGuard guard(ctx.pcm_lock);
    std::vector<uint8_t>& pcm = *ctx.pcm_buf;
    if (pcm.size() < kBlockBytes) return false;
    memcpy(block, pcm.data(), kBlockBytes);
    pcm.erase(pcm.begin(), pcm.begin() + kBlockBytes);
    behind = pcm.size();
    return true;
}

// The sinks of a player library hand over their buffers with a release
// call: once what they gave has been taken from the buffer (copied there
// when it came), the calls run, outside the lock.
void run_release_calls(CMirrorCtrl& ctx)
{
    std::vector<std::pair<std::function<void(void*)>, void*>> calls;
    {
        MutexLockGuard guard(ctx.pcm_lock);
        if (ctx.pcm_release_list.empty() || ctx.pcm_buf->size() >= kBlockBytes) return;
        calls.swap(ctx.pcm_release_list);
    }
    for (auto& [call, arg] : calls)
        if (call) call(arg);
}

} // namespace

void audio_thread()
{
    LOG_DEBUG << " starting...";
    CurrentThread::setName("audiothread");
    std::shared_ptr<CMirrorCtrl> holder = spMirrorCtrlPtr;
    const ServiceHooks& hooks = service_hooks();
    if (!holder || !hooks.open_pcm_output) {
        LOG_DEBUG << " quit...";
        return;
    }
    CMirrorCtrl& ctx = *holder;
    if (hooks.open_pcm_output(ctx.audio_samplerate.load()) < 0) {
        LOG_ERROR << "!!!! start error!!!!";
        LOG_DEBUG << " quit...";
        return;
    }
    uint8_t block[kBlockBytes];
    size_t behind = 0;
    while (!ctx.quit_flag) {
        if (sem_wait(&ctx.pcm_sem) != 0 && errno == EINTR) continue;
        // The device is written without the lock held.
        while (!ctx.quit_flag && take_block(ctx, block, behind)) {
            if (!block_is_heard(ctx, hooks)) continue;
            // A block with more than kPcmKeep behind it came too long ago to
            // be played; the restream still takes it.
            if (behind <= kPcmKeep) {
                if (hooks.pcm_write) hooks.pcm_write(block, kBlockFrames);
            } else if (hooks.pcm_skip) {
                hooks.pcm_skip(block, kBlockFrames);
            }
        }
        run_release_calls(ctx);
    }
    LOG_DEBUG << " quit...";
}
