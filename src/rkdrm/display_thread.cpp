/*
 * Runs the display thread. display_frame_push queues a frame, counts it in its source's
 * queued_frames and posts display_sem; display_loop wakes on the semaphore, pops one frame, shows
 * it and passes it to release_shown. AirPlay decoder frames are not freed after showing but kept
 * per channel in airplay_frame_cache, and update_airplay_frame_cache queues a kept frame again so
 * a still sender's picture is redrawn. Locks are taken as airplay_cache_lock, then display_lock.
 * g_in_use marks the frame being shown, and other threads leave freeing it to the display thread.
 */
#include "rkdrm/display_thread.h"

#include <semaphore.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "log/CurrentThread.h"
#include "log/Logging.h"
#include "log/Timestamp.h"
#include "main.h"
#include "msgsrv/conn_info.h"
#include "rkdrm/display.h"
#include "rkdrm/display_hooks.h"

namespace {

// The frame kind that release_shown treats as AirPlay.
constexpr int kAirplayKind = 2;

// Both guarded by airplay_cache_lock: the frame the display thread is showing
// (never freed by another thread), and the re-shows left after a layout change.
CDrmFrame* g_in_use = nullptr;
// A non-periodic update sets this to 2, and each periodic update lowers it by one; re-shows happen
// only while it is above 0.
uint32_t g_reshow_budget = 0;

// The display thread's id, and 0 while that thread is not running.
std::atomic<int> g_display_tid{0};

// Lowers a frames-in-flight count, never below 0.
void frame_done(CConnInfo& source)
{
    uint32_t count = source.queued_frames.load(std::memory_order_acquire);
    // When compare_exchange_weak fails it reloads count, so the loop retries until it lowers the
    // count or sees 0; concurrent decrements therefore never go below zero.
    while (count > 0 && !source.queued_frames.compare_exchange_weak(count, count - 1)) {
    }
}

uint64_t now_us() { return static_cast<uint64_t>(Timestamp::now().microSecondsSinceEpoch()); }

// Takes every queued entry of a cached frame off the display list; each one
// was counted in flight when it was re-queued. Under airplay_cache_lock.
void unqueue(CMirrorCtrl& ctx, CDrmFrame* cached)
{
    int removed = 0;
    {
        // Taken inside the caller's airplay_cache_lock, the same order that pop_frame uses.
        MutexLockGuard guard(ctx.display_lock);
        for (auto it = ctx.display_list.begin(); it != ctx.display_list.end();) {
            if (*it == cached) {
                // Each re-show pushes the same pointer, so one cached frame can be queued several
                // times; every entry is removed and counted.
                it = ctx.display_list.erase(it);
                ++removed;
            } else {
                ++it;
            }
        }
    }
    if (removed == 0) return;
    LOG_DEBUG << " airplay cache frm upate,delete frm list cache !!! ";
    // With the source gone, there is no count left to lower.
    if (auto source = cached->source.lock())
        for (int i = 0; i < removed; ++i) frame_done(*source);
}

CDrmFrame* pop_frame(CMirrorCtrl& ctx)
{
    MutexLockGuard cache(ctx.airplay_cache_lock);
    MutexLockGuard list(ctx.display_lock);
    if (ctx.display_list.empty()) return nullptr;
    CDrmFrame* frame = ctx.display_list.front();
    ctx.display_list.pop_front();
    // Set while both locks are held, so any thread holding airplay_cache_lock sees the frame now
    // being shown.
    g_in_use = frame;
    return frame;
}

// An AirPlay sender stops sending while its picture is still: its last frame
// stays in its window's slot to be shown again. A frame that comes back once
// no source is on the screen (the last one left while it was in flight) is
// not kept: the slots were emptied then and nothing would show or free it.
// Under airplay_cache_lock.
void keep_airplay_frame(CMirrorCtrl& ctx, CDrmFrame* frame)
{
    int ch = frame->channel;
    const int sources = ctx.media_num.load(); // read once: sources come and go meanwhile
    if (ch < 0 || ch >= kMaxChannels || frame->source.expired() || sources == 0) {
        // The slot is cleared when it holds this frame, so it does not keep a pointer to freed
        // memory.
        if (ch >= 0 && ch < kMaxChannels && ctx.airplay_frame_cache[ch] == frame) ctx.airplay_frame_cache[ch] = nullptr;
        release_drm_frame(frame);
        return;
    }
    CDrmFrame*& slot = ctx.airplay_frame_cache[ch];
    if (!slot) {
        // Only channels below the current source count are kept; for example, with 2 sources a
        // frame on channel 3 is released.
        if (ch < sources) {
            slot = frame;
            LOG_DEBUG << ch << " airplay_frm_cache ini," << "mppfrm " << frame->mpp_frame;
        } else {
            release_drm_frame(frame);
        }
        return;
    }
    // A re-shown frame stays in its slot and is not freed.
    if (slot == frame) { // back from a re-show
        LOG_DEBUG << ch << " old mppfrm " << slot->mpp_frame << " new mppfrm " << frame->mpp_frame;
        return;
    }
    // The older kept frame's queued re-shows are removed before it is freed, so nothing later
    // shows freed memory.
    unqueue(ctx, slot);
    release_drm_frame(slot);
    slot = frame;
}

void release_shown(CMirrorCtrl& ctx, CDrmFrame* frame)
{
    MutexLockGuard cache(ctx.airplay_cache_lock);
    g_in_use = nullptr;
    // Only decoder frames of the AirPlay kind are kept; every other frame is released.
    if (frame->mpp_frame && frame->kind == kAirplayKind)
        keep_airplay_frame(ctx, frame);
    else
        release_drm_frame(frame);
}

struct RateCounter {
    int frames = 0;
    uint64_t since = now_us();
    void shown()
    {
        ++frames;
        uint64_t now = now_us();
        // The window is 10 seconds, and frames/10 is the average rate as an integer; for example,
        // 305 frames gives 30.
        if (now - since < 10000000) return;
        LOG_DEBUG << " display framerate " << frames / 10;
        frames = 0;
        since = now;
    }
};

void show(CMirrorCtrl& ctx, Display& display, CDrmFrame* frame, RateCounter& rate)
{
    std::shared_ptr<CConnInfo> source = frame->source.lock();
    // During a resolution change, or with nothing to show, the frame is dropped but still counted
    // done.
    bool showing = !display.mResChanging && (ctx.media_num > 0 || hdmi_in_showable());
    if (!showing) {
        if (source) frame_done(*source);
        return;
    }
    if (!source) {
        LOG_DEBUG << " ==== wpconn lock failed==== ";
        // Without a source there is no count to lower.
        return;
    }
    MutexLockGuard layout(ctx.layout_lock);
    if (source->video_on) {
        // n is at least 1, so HDMI input with no media sources is drawn as a single window.
        int n = ctx.media_num > 0 ? ctx.media_num.load() : 1;
        if (display.drm_update_frame(frame, n, static_cast<int>(source->position)) == 0 &&
            display.drm_show_frame(frame, n, source) == 0)
            rate.shown();
    }
    // The count is lowered whether or not the video was on or drawing succeeded.
    frame_done(*source);
}

} // namespace

int drm_frame_fd(const CDrmFrame& frame)
{
    const DisplayHooks& hooks = display_hooks();
    // A decoder frame comes first, then a capture buffer, then the frame's own dma_fd; a missing
    // hook gives -1.
    if (frame.mpp_frame) return hooks.mpp_frame_fd ? hooks.mpp_frame_fd(frame.mpp_frame) : -1;
    if (frame.capture_buf) return hooks.capture_buffer_fd ? hooks.capture_buffer_fd(frame.capture_buf) : -1;
    return frame.dma_fd;
}

void release_drm_frame(CDrmFrame* frame)
{
    if (!frame) return;
    const DisplayHooks& hooks = display_hooks();
    if (frame->mpp_frame) {
        if (hooks.mpp_frame_release)
            hooks.mpp_frame_release(frame->mpp_frame);
        else
            LOG_ERROR << " no decoder to release frame " << frame->mpp_frame;
    }
    if (frame->capture_buf) {
        if (hooks.capture_buffer_release)
            hooks.capture_buffer_release(frame->capture_buf);
        else
            LOG_ERROR << " no capture to release buffer " << frame->capture_buf;
    }
    // The frame is deleted even when a release hook is missing.
    delete frame;
}

int display_frame_push(CDrmFrame* frame, const std::shared_ptr<CConnInfo>& source, uint32_t limit)
{
    std::shared_ptr<CMirrorCtrl> ctx = spMirrorCtrlPtr;
    if (!frame) return -1;
    // On every path the frame is either queued or released, so the caller must not use it after
    // this call.
    if (!ctx || !source) {
        release_drm_frame(frame);
        return -1;
    }
    frame->source = source;
    // fetch_add returns the old value, so adding 1 gives the new count. Example with limit 3: old
    // count 3 gives 4, which is over the limit, so the frame is released and frame_done brings the
    // count back to 3.
    if (source->queued_frames.fetch_add(1) + 1 > limit) {
        release_drm_frame(frame);
        frame_done(*source);
        return -1;
    }
    {
        MutexLockGuard guard(ctx->display_lock);
        ctx->display_list.push_back(frame);
    }
    sem_post(&ctx->display_sem);
    return 0;
}

void update_airplay_frame_cache(bool periodic)
{
    std::shared_ptr<CMirrorCtrl> ctx = spMirrorCtrlPtr;
    if (!ctx) return;
    MutexLockGuard cache(ctx->airplay_cache_lock);
    // The window count is capped at kMaxChannels, the size of the slot array.
    int windows = std::min(ctx->dec_ch_num.load(), kMaxChannels);
    uint64_t now = now_us();
    for (int ch = 0; ch < windows; ++ch) {
        CDrmFrame*& slot = ctx->airplay_frame_cache[ch];
        if (!slot) continue;
        if (!periodic) {
            // This is a layout change: the budget allows the next two periodic calls to re-show,
            // as 2 and 1 re-show and then 0 stops.
            g_reshow_budget = 2;
            continue;
        }
        // A kept frame is re-shown only when its timestamp is more than 999999 microseconds old.
        if (g_reshow_budget == 0 || now - slot->timestamp <= 999999) continue;
        if (std::shared_ptr<CConnInfo> source = slot->source.lock()) {
            LOG_DEBUG << ch << " airplay cache frame draw,mppfrm " << slot->mpp_frame << " w " << slot->width << " h "
                      << slot->height;
            // Resetting the timestamp keeps re-shows of this frame at least that long apart.
            slot->timestamp = now;
            // Counted like any frame in flight: the display lowers the count again.
            source->queued_frames.fetch_add(1);
            {
                MutexLockGuard list(ctx->display_lock);
                ctx->display_list.push_back(slot);
            }
            sem_post(&ctx->display_sem);
        } else {
            LOG_DEBUG << " airplay cache frame free...";
            unqueue(*ctx, slot);
            // The display thread frees one it is showing when it is done.
            if (slot != g_in_use) release_drm_frame(slot);
            slot = nullptr;
        }
    }
    if (periodic && g_reshow_budget > 0) --g_reshow_budget;
}

namespace {

// Under airplay_cache_lock.
void free_cached_frames(CMirrorCtrl& ctx)
{
    for (CDrmFrame*& slot : ctx.airplay_frame_cache) {
        if (!slot) continue;
        unqueue(ctx, slot);
        // A frame that is being shown is freed by release_shown, because its slot no longer holds
        // it.
        if (slot != g_in_use) release_drm_frame(slot);
        slot = nullptr;
    }
}

} // namespace

void free_airplay_frame_cache()
{
    std::shared_ptr<CMirrorCtrl> ctx = spMirrorCtrlPtr;
    if (!ctx) return;
    MutexLockGuard cache(ctx->airplay_cache_lock);
    free_cached_frames(*ctx);
}

void move_airplay_frame(int from, int to)
{
    std::shared_ptr<CMirrorCtrl> ctx = spMirrorCtrlPtr;
    if (!ctx || from < 0 || from >= kMaxChannels || to < 0 || to >= kMaxChannels || from == to) return;
    MutexLockGuard cache(ctx->airplay_cache_lock);
    CDrmFrame*& target = ctx->airplay_frame_cache[to];
    CDrmFrame*& moving = ctx->airplay_frame_cache[from];
    if (target && target != moving) {
        unqueue(*ctx, target);
        if (target == g_in_use)
            target->channel = -1; // the display thread frees it when it is done
        else
            release_drm_frame(target);
    }
    target = moving;
    moving = nullptr;
    // The moved frame takes its new channel, so keep_airplay_frame files it under the new slot.
    if (target) target->channel = to;
}

void remove_channel_frames(int channel)
{
    std::shared_ptr<CMirrorCtrl> ctx = spMirrorCtrlPtr;
    if (!ctx) return;
    std::list<CDrmFrame*> removed;
    {
        MutexLockGuard cache(ctx->airplay_cache_lock);
        MutexLockGuard list(ctx->display_lock);
        for (auto it = ctx->display_list.begin(); it != ctx->display_list.end();) {
            CDrmFrame* frame = *it;
            // Cached frames belong to their slots and are freed through the cache functions
            // instead.
            bool cached = std::find(std::begin(ctx->airplay_frame_cache), std::end(ctx->airplay_frame_cache), frame) !=
                          std::end(ctx->airplay_frame_cache);
            if (frame->channel == channel && !cached) {
                removed.push_back(frame);
                it = ctx->display_list.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Frames are released after both locks are dropped, and each one lowers its source's count.
    for (CDrmFrame* frame : removed) {
        LOG_DEBUG << " ====>" << channel << "  quit,don't display this frame<====";
        if (std::shared_ptr<CConnInfo> source = frame->source.lock()) frame_done(*source);
        release_drm_frame(frame);
    }
}

void display_loop(CMirrorCtrl& ctx, Display& display)
{
    RateCounter rate;
    while (!ctx.quit_flag) {
        // sem_wait is retried on EINTR; any other error falls through to pop_frame, which returns
        // null when the list is empty.
        while (sem_wait(&ctx.display_sem) != 0 && errno == EINTR) {
        }
        // Checked after waking, so a post that wakes the thread for quitting exits without popping
        // a frame.
        if (ctx.quit_flag) break;
        CDrmFrame* frame = pop_frame(ctx);
        if (!frame) continue;
        show(ctx, display, frame, rate);
        release_shown(ctx, frame);
    }

    // On exit the kept frames are freed; g_in_use is null here, because release_shown cleared it.
    MutexLockGuard cache(ctx.airplay_cache_lock);
    free_cached_frames(ctx);
}

bool on_display_thread() { return g_display_tid != 0 && g_display_tid == CurrentThread::tid(); }

void display_thread()
{
    LOG_DEBUG << ">>>> starting<<<<";
    CurrentThread::setName("displaythread");
    g_display_tid = CurrentThread::tid();
    std::shared_ptr<CMirrorCtrl> ctx = spMirrorCtrlPtr;
    if (!ctx) return;
    // nothrow new gives null on failure instead of throwing.
    std::shared_ptr<Display> display(new (std::nothrow) Display());
    if (!display) {
        LOG_ERROR << ">>>> make_shared Display faied<<<<";
        return;
    }
    // The display is published before do_res_change runs.
    ctx->display.store(display);
    display->do_res_change(true, "");

    display_loop(*ctx, *display);
    g_display_tid = 0;
    LOG_DEBUG << " quit...";
}
