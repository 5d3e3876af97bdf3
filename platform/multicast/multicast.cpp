#include "multicast/multicast.h"

#include <mutex>

#include "multicast/multicast_stats.h"

namespace {

std::mutex g_lock;
MulticastStats g_stats;
// The receive role's callbacks, called by the test driver.
VqMulticastParam g_receiver = {};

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
    g_receiver = param->role == MULTICAST_ROLE_RECEIVE ? *param : VqMulticastParam{};
    g_receiver.netif = g_receiver.group_ip = nullptr;
    return 0;
}

int VqMulticastLibDestroy(void)
{
    std::lock_guard<std::mutex> guard(g_lock);
    g_stats.initialised = false;
    g_receiver = VqMulticastParam{};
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

namespace {

// The receiver's record while the library is initialised to receive.
bool receiver(VqMulticastParam* out)
{
    std::lock_guard<std::mutex> guard(g_lock);
    *out = g_receiver;
    return g_stats.initialised && g_receiver.role == MULTICAST_ROLE_RECEIVE;
}

} // namespace

namespace multicast_driver {

int start_media()
{
    VqMulticastParam r;
    return receiver(&r) && r.on_start_media ? r.on_start_media() : -1;
}

int stop_media()
{
    VqMulticastParam r;
    return receiver(&r) && r.on_stop_media ? r.on_stop_media() : -1;
}

int host_info(void* record)
{
    VqMulticastParam r;
    return receiver(&r) && r.on_host_info_change ? r.on_host_info_change(record) : -1;
}

int video(const unsigned char* data, int len)
{
    VqMulticastParam r;
    return receiver(&r) && r.on_video_data ? r.on_video_data(const_cast<unsigned char*>(data), len) : -1;
}

int audio(const unsigned char* data, int len)
{
    VqMulticastParam r;
    return receiver(&r) && r.on_audio_data ? r.on_audio_data(const_cast<unsigned char*>(data), len) : -1;
}

} // namespace multicast_driver
