#include "multicast/multicast.h"

#include <mutex>

#include "multicast/multicast_stats.h"

namespace {

std::mutex g_lock;
MulticastStats g_stats;

// Counts the call; 0 when the library is initialised, else -1.
int count(uint64_t MulticastStats::*counter, uint64_t MulticastStats::*bytes = nullptr, int len = 0)
{
    std::lock_guard<std::mutex> guard(g_lock);
    ++(g_stats.*counter);
    if (bytes && len > 0) g_stats.*bytes += static_cast<uint64_t>(len);
    return g_stats.initialised ? 0 : -1;
}

} // namespace

int VqMulticastLibInit(struct VqMulticastParam* param)
{
    if (!param || (param->role != MULTICAST_ROLE_SEND && param->role != MULTICAST_ROLE_RECEIVE)) return -1;
    std::lock_guard<std::mutex> guard(g_lock);
    if (g_stats.initialised) return -2;
    g_stats.initialised = true;
    g_stats.role = param->role;
    g_stats.netif = param->netif ? param->netif : "";
    g_stats.group_ip = param->group_ip ? param->group_ip : "";
    return 0;
}

int VqMulticastLibDestroy(void)
{
    std::lock_guard<std::mutex> guard(g_lock);
    g_stats.initialised = false;
    return 0;
}

int MulticastInterface_StartMedia(void) { return count(&MulticastStats::start_media); }
int MulticastInterface_StopMedia(void) { return count(&MulticastStats::stop_media); }

int MulticastInterface_SndAudioData(unsigned char*, int len)
{
    return count(&MulticastStats::audio_blocks, &MulticastStats::audio_bytes, len);
}

int MulticastInterface_SndVideoData(unsigned char*, int len)
{
    return count(&MulticastStats::video_frames, &MulticastStats::video_bytes, len);
}

MulticastStats multicast_stats()
{
    std::lock_guard<std::mutex> guard(g_lock);
    return g_stats;
}

void multicast_reset_stats()
{
    std::lock_guard<std::mutex> guard(g_lock);
    g_stats = MulticastStats();
}
