#include "rtsp/rtsp_send.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <mutex>

#include "log/Logging.h"
#include "main.h"
#include "rtsp/rtsp_server.h"
#include "thread_util.h"

namespace {

using Lock = std::lock_guard<ThreadLocker>;
constexpr std::chrono::milliseconds kIdle(10);

int64_t elapsed_ns(const LiveSource* source, std::chrono::steady_clock::time_point now)
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(now - source->start_time).count();
}

bool quitting() { return !spMirrorCtrlPtr || spMirrorCtrlPtr->quit_flag.load(); }

void idle()
{
    if (spMirrorCtrlPtr) sleep_unless_quit(*spMirrorCtrlPtr, kIdle);
}

} // namespace

uint32_t calc_video_timestamp(LiveSource* source)
{
    const auto now = std::chrono::steady_clock::now();
    source->last_video_send = now;
    ++source->video_frames;
    return static_cast<uint32_t>((elapsed_ns(source, now) / 1000 * 90) / 1000);
}

uint32_t calc_audio_timestamp(LiveSource* source)
{
    const auto now = std::chrono::steady_clock::now();
    source->last_audio_send = now;
    ++source->audio_frames;
    return static_cast<uint32_t>((elapsed_ns(source, now) / 1000 * 44100) / 1000000);
}

bool vsend_once()
{
    if (!g_rtsp_server_start_play) return false;
    DataPacket packet;
    if (!g_rtsp_h264_queue.pop(packet) || !packet.block) return false;
    const uint8_t* data = packet.block->data();
    const int bytes = static_cast<int>(packet.block->size);
    const auto queued_at = packet.block->queued_at;
    // A start code of four bytes and an SPS: the stream can be joined here.
    const bool sps = bytes >= 5 && (data[4] & 31) == 7;
    {
        Lock lock(g_rtsp_server_locker);
        for (auto& [key, entry] : g_client_ip_media_map) {
            if (sps) g_rtsp_audio_start = 1;
            auto* source = dynamic_cast<LiveSource*>(entry.source.get());
            if (!source || source->state.load() != LiveSource::PLAYING) continue;
            // A client begins with the first key frame queued after its PLAY:
            // what was queued before (left from an earlier client) is an
            // older picture, and units before a key frame cannot be decoded.
            if (!source->video_begun) {
                if (!sps || queued_at < source->start_time) continue;
                source->video_begun = true;
            }
            const uint32_t timestamp = calc_video_timestamp(source);
            source->Play(0, data, bytes, timestamp);
            source->last_video_timestamp = timestamp;
        }
    }
    return true;
}

bool asend_once()
{
    if (!g_rtsp_audio_start) return false;
    bool handed = false;
    DataPacket packet;
    while (g_rtsp_aac_queue.pop(packet)) {
        if (!packet.block) break;
        Lock lock(g_rtsp_server_locker);
        for (auto& [key, entry] : g_client_ip_media_map) {
            auto* source = dynamic_cast<LiveSource*>(entry.source.get());
            // A client's sound begins with its pictures: a player that counts
            // each track from its first packet then has the two in step.
            if (source && source->state.load() == LiveSource::PLAYING && source->video_begun) {
                const uint32_t timestamp = calc_audio_timestamp(source);
                source->Play(1, packet.block->data(), static_cast<int>(packet.block->size), timestamp);
                source->last_audio_timestamp = timestamp;
                handed = true;
            }
        }
    }
    return handed;
}

namespace {

// A send thread: passes until the quit flag, resting while there is nothing to send.
void send_loop(const char* name, bool (*once)())
{
    pthread_setname_np(pthread_self(), name);
    LOG_INFO << " start...";
    while (!quitting())
        if (!once()) idle();
    LOG_INFO << " quit...";
}

} // namespace

void vsend_thread() { send_loop("rtspvsendth", vsend_once); }

void asend_thread() { send_loop("rtspasendth", asend_once); }

namespace {
std::atomic<int> g_send_threads_running{0};
}

void start_send_threads()
{
    start_detached_thread(vsend_thread, &g_send_threads_running);
    start_detached_thread(asend_thread, &g_send_threads_running);
}

int send_threads_running() { return g_send_threads_running.load(); }
