#include "receive/dec_thread.h"

#include <malloc.h>
#include <semaphore.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <exception>
#include <thread>

#include "log/CurrentThread.h"
#include "log/Logging.h"
#include "main.h"
#include "mpp/Codec.h"
#include "msgsrv/conn_info.h"
#include "receive/frame_queue.h"
#include "rkdrm/display.h"

namespace {

constexpr auto kIdlePause = std::chrono::milliseconds(30);

// Per channel: its last decode thread has returned (so joining it cannot wait).
std::atomic<bool> g_thread_ended[kMaxChannels];

// The first NAL header byte of a packet: the byte after a 00 00 01 or
// 00 00 00 01 start code; FF FF FF FF there counts as 0x41. A packet without
// a start code keeps the last byte found.
uint8_t first_nal_header(const FramePacket& packet, uint8_t& last_nal)
{
    const uint8_t* d = packet.data.get();
    const int32_t len = d ? packet.length : 0;
    int at = -1;
    if (len >= 4 && d[0] == 0 && d[1] == 0 && d[2] == 1)
        at = 3;
    else if (len >= 5 && d[0] == 0 && d[1] == 0 && d[2] == 0 && d[3] == 1)
        at = 4;
    if (at < 0) return last_nal;
    uint8_t h = d[at];
    if (h == 0xFF && len >= at + 4 && d[at + 1] == 0xFF && d[at + 2] == 0xFF && d[at + 3] == 0xFF) h = 0x41;
    last_nal = h;
    return h;
}

bool key_packet(uint8_t h, bool h265)
{
    if (!h265) {
        const int type = h & 0x1F;
        return type == 5 || type == 7 || type == 8; // IDR slice, SPS, PPS
    }
    const int type = (h >> 1) & 0x3F;
    return (type >= 19 && type <= 21) || (type >= 32 && type <= 34); // IDR, CRA; VPS, SPS, PPS
}

bool stopping(const CConnInfo& conn, const CMirrorCtrl& ctx)
{
    return conn.dec_quit.load() != 0 || ctx.quit_flag.load() != 0;
}

bool display_changing_mode(const CMirrorCtrl& ctx)
{
    std::shared_ptr<Display> display = ctx.display.load();
    return display && display->mResChanging.load() != 0;
}

void wait_post(sem_t& sem)
{
    while (sem_wait(&sem) != 0 && errno == EINTR) {
    }
}

// One turn: at most one packet decoded, or the queue thinned.
void decode_turn(CMirrorCtrl& ctx, int ch, std::shared_ptr<CConnInfo>& conn, uint8_t& last_nal)
{
    FramePacket packet;
    {
        MutexLockGuard guard(ctx.ch_lock[ch]);
        std::list<FramePacket>& list = ctx.ch_frame_list[ch];
        const size_t queued = list.size();
        if (queued > kThinQueueFrames) {
            LOG_DEBUG << "ch " << ch << " listlen " << queued << " ==>frame drop trigger!!!";
            thin_frame_list(list, conn->use_h265.load() != 0, last_nal);
            return;
        }
        if (queued == 0) {
            packet.length = 0;
        } else {
            packet = std::move(list.front());
            list.pop_front();
        }
    }
    if (packet.length <= 0 || !packet.data) {
        std::this_thread::sleep_for(kIdlePause);
        return;
    }
    if (display_changing_mode(ctx)) return; // thrown away, not held back
    if (conn->codec) conn->codec->put_packet(packet.data.get(), packet.length, conn);
}

} // namespace

size_t thin_frame_list(std::list<FramePacket>& list, bool h265, uint8_t& last_nal)
{
    size_t removed = 0;
    for (auto it = list.begin(); it != list.end();) {
        if (key_packet(first_nal_header(*it, last_nal), h265)) {
            ++it;
        } else {
            it = list.erase(it);
            ++removed;
        }
    }
    return removed;
}

int dec_thread(int ch, std::shared_ptr<CConnInfo>& conn)
{
    char name[16];
    snprintf(name, sizeof(name), "decthread%d", ch);
    CurrentThread::setName(name);
    std::shared_ptr<CMirrorCtrl> holder = spMirrorCtrlPtr;
    if (!holder || !conn || ch < 0 || ch >= kMaxChannels) return 0;
    CMirrorCtrl& ctx = *holder;

    uint8_t last_nal = 0;
    while (!stopping(*conn, ctx)) {
        wait_post(ctx.ch_sem[ch]);
        if (stopping(*conn, ctx)) break;
        decode_turn(ctx, ch, conn, last_nal);
    }

    std::list<FramePacket> left;
    {
        MutexLockGuard guard(ctx.ch_lock[ch]);
        left.swap(ctx.ch_frame_list[ch]);
    }
    const size_t cleared = left.size();
    left.clear();
    // Ends the decoder's output thread and frees it; pictures still on the
    // display keep their buffers until the display lets them go.
    conn->codec.reset();
    // A source's frames went through the heaps of several threads; what
    // they leave free goes back to the system now, so that the box's memory
    // returns to its level once the sources are gone.
    malloc_trim(0);
    // One line for the whole stop (the frames left and the decoder's output
    // thread included): a sender may start and stop its video again and
    // again, and this thread's lines count against no one's share of the log.
    LOG_DEBUG << ch << " quit..., " << cleared << " frames cleared";
    return 0;
}

int start_dec_thread(int ch, const std::shared_ptr<CConnInfo>& conn)
{
    std::shared_ptr<CMirrorCtrl> holder = spMirrorCtrlPtr;
    if (!holder || !conn || ch < 0 || ch >= kMaxChannels) return -1;
    std::shared_ptr<std::thread>& slot = holder->dec_threads[ch];
    if (slot && slot->joinable()) {
        if (!g_thread_ended[ch].load()) {
            LOG_ERROR << "decthread" << ch << " still runs: its source was not stopped";
            return -1;
        }
        slot->join(); // it ended with the box's quit
    }
    g_thread_ended[ch] = false;
    // Written here rather than by the thread, so that the line counts
    // against whoever started the source (LogCause.h).
    LOG_DEBUG << ch << " starting...";
    try {
        slot = std::make_shared<std::thread>([ch, source = conn]() mutable {
            dec_thread(ch, source);
            g_thread_ended[ch] = true;
        });
    } catch (const std::exception& e) {
        LOG_ERROR << "decthread" << ch << " failed: " << e.what();
        slot.reset();
        return -1;
    }
    return 0;
}

void stop_dec_thread(int ch, CConnInfo& conn)
{
    std::shared_ptr<CMirrorCtrl> holder = spMirrorCtrlPtr;
    conn.dec_quit = 1;
    if (!holder || ch < 0 || ch >= kMaxChannels) return;
    sem_post(&holder->ch_sem[ch]);
    std::shared_ptr<std::thread>& slot = holder->dec_threads[ch];
    if (slot && slot->joinable() && slot->get_id() != std::this_thread::get_id()) slot->join();
}
