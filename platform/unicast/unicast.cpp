#include "unicast/unicast.h"

#include <mutex>

#include "unicast/unicast_stats.h"

namespace {

std::mutex g_lock;
UnicastStats g_stats;

// Counts the call; 0 when the library is initialised, else -1.
int count(uint64_t UnicastStats::*counter, uint64_t UnicastStats::*bytes = nullptr, int len = 0)
{
    std::lock_guard<std::mutex> guard(g_lock);
    ++(g_stats.*counter);
    if (bytes && len > 0) g_stats.*bytes += static_cast<uint64_t>(len);
    return g_stats.initialised ? 0 : -1;
}

} // namespace

int VqUnicastLibInit(struct VqUnicastParam* param, int)
{
    if (!param || (param->role != UNICAST_ROLE_SEND && param->role != UNICAST_ROLE_RECEIVE)) return -1;
    std::lock_guard<std::mutex> guard(g_lock);
    if (g_stats.initialised) return -2;
    g_stats.initialised = true;
    g_stats.role = param->role;
    g_stats.server_ip = param->server_ip ? param->server_ip : "";
    g_stats.audio_on = param->audio_on;
    return 0;
}

int VqUnicastLibDestroy(void)
{
    std::lock_guard<std::mutex> guard(g_lock);
    g_stats.initialised = false;
    return 0;
}

int UnicastInterface_StartMedia(void) { return count(&UnicastStats::start_media); }
int UnicastInterface_StopMedia(void) { return count(&UnicastStats::stop_media); }
int UnicastInterface_UpdateSnderTick(void) { return count(&UnicastStats::sender_ticks); }

int UnicastInterface_SndAudioData(unsigned char*, int len)
{
    return count(&UnicastStats::audio_blocks, &UnicastStats::audio_bytes, len);
}

int UnicastInterface_SndVideoData(unsigned char*, int len)
{
    return count(&UnicastStats::video_frames, &UnicastStats::video_bytes, len);
}

int UnicastInterface_AudioOnOff(int on)
{
    std::lock_guard<std::mutex> guard(g_lock);
    g_stats.audio_on = on ? 1 : 0;
    return g_stats.initialised ? 0 : -1;
}

UnicastStats unicast_stats()
{
    std::lock_guard<std::mutex> guard(g_lock);
    return g_stats;
}

void unicast_reset_stats()
{
    std::lock_guard<std::mutex> guard(g_lock);
    g_stats = UnicastStats();
}
