#include "rtsp/rtsp_send.h"

#include <pthread.h>

#include <algorithm>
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

// The AAC queue holds ADTS frames; an RTP access unit of the audio track is
// the raw frame, its stream described by the SDP's config instead. Players
// given the header as well take it for part of the frame: ffmpeg's copy of
// such a stream into Matroska rewrote the track's header over the next one.
// False for what is no whole ADTS frame of one raw block.
bool adts_raw_frame(const uint8_t* frame, size_t bytes, const uint8_t** raw, size_t* raw_bytes)
{
    constexpr size_t kHeader = 7, kCrc = 2;
    if (bytes < kHeader || frame[0] != 0xFF || (frame[1] & 0xF6) != 0xF0) return false;
    const size_t header = kHeader + ((frame[1] & 1) ? 0 : kCrc); // protection_absent clear: a CRC follows
    const size_t length = size_t(frame[3] & 3) << 11 | size_t(frame[4]) << 3 | frame[5] >> 5;
    const int blocks = frame[6] & 3;
    if (length != bytes || blocks != 0 || bytes <= header) return false;
    *raw = frame + header;
    *raw_bytes = bytes - header;
    return true;
}

bool quitting() { return !spMirrorCtrlPtr || spMirrorCtrlPtr->quit_flag.load(); }

void idle()
{
    if (spMirrorCtrlPtr) sleep_unless_quit(*spMirrorCtrlPtr, kIdle);
}

} // namespace

uint32_t calc_video_timestamp(LiveSource* source, std::chrono::steady_clock::time_point taken)
{
    source->last_video_send = std::chrono::steady_clock::now();
    ++source->video_frames;
    const int64_t since_play = std::max<int64_t>(0, elapsed_ns(source, taken));
    return static_cast<uint32_t>((since_play / 1000 * 90) / 1000);
}

uint32_t calc_audio_timestamp(LiveSource* source, std::chrono::steady_clock::time_point heard)
{
    source->last_audio_send = std::chrono::steady_clock::now();
    const int64_t since_play = std::max<int64_t>(0, elapsed_ns(source, heard));
    uint32_t timestamp = static_cast<uint32_t>((since_play / 1000 * 44100) / 1000000);
    // Each frame is placed by its own time, never by the frames before it:
    // a frame pushed on by one heard too early is back in its place once
    // the frames after it are.
    if (source->audio_frames > 0 && static_cast<int32_t>(timestamp - source->last_audio_timestamp) <
                                        static_cast<int32_t>(kSoundStepLeast))
        timestamp = source->last_audio_timestamp + kSoundStepLeast;
    ++source->audio_frames;
    return timestamp;
}

bool vsend_once()
{
    if (!g_rtsp_server_start_play) return false;
    DataPacket packet;
    if (!g_rtsp_h264_queue.pop(packet) || !packet.block) return false;
    const uint8_t* data = packet.block->data();
    const int bytes = static_cast<int>(packet.block->size);
    const auto made_at = packet.block->made_at;
    // A start code of four bytes and an SPS: the stream can be joined here.
    const bool sps = bytes >= 5 && (data[4] & 31) == 7;
    {
        Lock lock(g_rtsp_server_locker);
        for (auto& [key, entry] : g_client_ip_media_map) {
            if (sps) g_rtsp_audio_start = 1;
            auto* source = dynamic_cast<LiveSource*>(entry.source.get());
            if (!source || source->state.load() != LiveSource::PLAYING) continue;
            // A client begins with the first key frame taken after its PLAY:
            // what was queued before (left from an earlier client) is an
            // older picture, and units before a key frame cannot be decoded.
            // Each picture is stamped with the time it was taken, not when
            // this thread came to it: pictures waiting together would else
            // share a time, and a recording of the stream would go backwards.
            if (!source->video_begun) {
                if (!sps || made_at < source->start_time) continue;
                source->video_begun = true;
            }
            const uint32_t timestamp = calc_video_timestamp(source, made_at);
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
        const uint8_t* raw = nullptr;
        size_t raw_bytes = 0;
        if (!adts_raw_frame(packet.block->data(), packet.block->size, &raw, &raw_bytes)) continue;
        const auto heard = packet.block->made_at;
        Lock lock(g_rtsp_server_locker);
        for (auto& [key, entry] : g_client_ip_media_map) {
            auto* source = dynamic_cast<LiveSource*>(entry.source.get());
            // A client's sound begins with its pictures: a player that counts
            // each track from its first packet then has the two in step.
            // Each frame is stamped with when the box played it, on the
            // clock of the pictures' times, not when this thread came to it:
            // the two tracks then keep the step they have on the box's own
            // output. Sound heard before the client's PLAY is not its own.
            if (source && source->state.load() == LiveSource::PLAYING && source->video_begun &&
                heard >= source->start_time) {
                const uint32_t timestamp = calc_audio_timestamp(source, heard);
                source->Play(1, raw, static_cast<int>(raw_bytes), timestamp);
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
