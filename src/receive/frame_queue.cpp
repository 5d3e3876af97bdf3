#include "receive/frame_queue.h"

#include <atomic>
#include <cstring>
#include <new>

#include "log/Logging.h"
#include "main.h"

namespace {

std::atomic<uint64_t> g_queued{0};
std::atomic<uint64_t> g_refused{0};

// The queue already holds as much as a decode thread could ever need. (A
// queue being drained holds a frame or two: the walk is short.)
bool queue_full(const std::list<FramePacket>& list, int len)
{
    if (list.size() >= kMaxQueuedFrames) return true;
    size_t bytes = static_cast<size_t>(len);
    for (const FramePacket& packet : list) bytes += static_cast<size_t>(packet.length);
    return bytes > kMaxQueuedBytes;
}

int refuse()
{
    g_refused.fetch_add(1, std::memory_order_relaxed);
    return -1;
}

} // namespace

int push_frame_packet(CMirrorCtrl& ctx, int ch, const uint8_t* data, int len)
{
    if (ch < 0 || ch >= kMaxChannels || !data || len <= 0 || static_cast<size_t>(len) > kFrameBufSize)
        return refuse();
    std::shared_ptr<uint8_t[]> copy(new (std::nothrow) uint8_t[static_cast<size_t>(len)]);
    if (!copy) return refuse();
    memcpy(copy.get(), data, static_cast<size_t>(len));

    bool full;
    {
        MutexLockGuard guard(ctx.ch_lock[ch]);
        full = queue_full(ctx.ch_frame_list[ch], len);
        if (!full) ctx.ch_frame_list[ch].push_back(FramePacket{ch, len, std::move(copy)});
    }
    if (full) {
        // Logged once in a while: a stuck channel sees this for every frame.
        if (g_refused.load(std::memory_order_relaxed) % 100 == 0)
            LOG_ERROR << "ch " << ch << " frame list full, frame dropped";
        return refuse();
    }
    sem_post(&ctx.ch_sem[ch]);
    g_queued.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

void pcm_append(CMirrorCtrl& ctx, const uint8_t* data, size_t len)
{
    if (!data || len == 0) return;
    {
        MutexLockGuard guard(ctx.pcm_lock);
        std::vector<uint8_t>& pcm = *ctx.pcm_buf;
        // The oldest audio gives way, a block at a time, also when the
        // blocks appended are larger than one.
        size_t drop = 0;
        while (pcm.size() - drop > kPcmHold) drop += kPcmBlock;
        pcm.erase(pcm.begin(), pcm.begin() + static_cast<std::ptrdiff_t>(drop));
        pcm.insert(pcm.end(), data, data + len);
        constexpr size_t kMost = kPcmHold + kPcmLargestAppend;
        if (pcm.size() > kMost) pcm.erase(pcm.begin(), pcm.end() - static_cast<std::ptrdiff_t>(kMost));
    }
    sem_post(&ctx.pcm_sem);
}

unsigned char* Single2Stereo(unsigned char* dst, const unsigned char* src, int bytes)
{
    for (int i = 0; i + 1 < bytes; i += 2) {
        dst[2 * i] = src[i];
        dst[2 * i + 1] = src[i + 1];
        dst[2 * i + 2] = src[i];
        dst[2 * i + 3] = src[i + 1];
    }
    return dst;
}

FrameQueueCounts frame_queue_counts()
{
    return FrameQueueCounts{g_queued.load(), g_refused.load()};
}
