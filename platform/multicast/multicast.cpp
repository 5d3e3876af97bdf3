/*
 * The library's C entry points share one process-wide state guarded by g_lock: the call counters,
 * the busy flag, and the sender or receiver that VqMulticastLibInit opens for the chosen role.
 * VqMulticastLibDestroy moves the role's object out under the lock and destroys it afterwards.
 * Each send call counts itself, even before initialisation. It then takes its own copy of the
 * sender and uses it outside the lock, so a concurrent destroy leaves the sender alive until the
 * send returns.
 */
#include "multicast/multicast.h"

#include <unistd.h>

#include <cstring>
#include <memory>
#include <mutex>

#include "multicast/multicast_receiver.h"
#include "multicast/multicast_sender.h"
#include "multicast/multicast_stats.h"

namespace {

std::mutex g_lock;
MulticastStats g_stats;
// What the library is now: one of them while initialised.
std::shared_ptr<MulticastSender> g_sender;
std::unique_ptr<MulticastReceiver> g_receiver;
// Whether the box shows sources of its own, also when told before the
// library was set up to send.
bool g_busy = false;

// Counts the call; 0 when the library is initialised, else -1.
int count(uint64_t MulticastStats::*counter, uint64_t MulticastStats::*bytes = nullptr, int len = 0)
{
    std::lock_guard<std::mutex> guard(g_lock);
    // `counter` and `bytes` are member pointers. For example, count(&MulticastStats::audio_blocks,
    // &MulticastStats::audio_bytes, 512) adds one block and 512 bytes. A nonpositive len counts
    // the call but no bytes, and the call is counted even when -1 is returned.
    ++(g_stats.*counter);
    if (bytes && len > 0) g_stats.*bytes += static_cast<uint64_t>(len);
    return g_stats.initialised ? 0 : -1;
}

std::shared_ptr<MulticastSender> sender()
{
    std::lock_guard<std::mutex> guard(g_lock);
    return g_sender;
}

MulticastFollower::Log log_to(MulticastLogCallback log)
{
    if (!log) return nullptr;
    // The line is passed through "%s", so a '%' inside it is never read as a format directive.
    return [log](int level, const std::string& line) { log(level, "%s", line.c_str()); };
}

multicast_wire::State own_state(const VqMulticastParam& param, bool busy)
{
    multicast_wire::State state;
    state.busy = busy;
    state.width = static_cast<int32_t>(param.width);
    state.height = static_cast<int32_t>(param.height);
    // gethostname need not terminate a truncated name, so it is given one byte less and the last
    // byte is forced to NUL. On failure the name is left empty.
    if (gethostname(state.name, sizeof state.name - 1) != 0) state.name[0] = '\0';
    state.name[sizeof state.name - 1] = '\0';
    return state;
}

} // namespace

int VqMulticastLibInit(struct VqMulticastParam* param)
{
    if (!param || (param->role != MULTICAST_ROLE_SEND && param->role != MULTICAST_ROLE_RECEIVE)) return -1;
    std::lock_guard<std::mutex> guard(g_lock);
    if (g_stats.initialised) return -2;
    int error = 0;
    if (param->role == MULTICAST_ROLE_SEND) {
        // g_busy is read here, so a StartMedia made before init is already part of the sender's
        // first state.
        g_sender = MulticastSender::open(param->netif, param->group_ip, multicast_wire::kPort,
                                         own_state(*param, g_busy), &error);
        if (!g_sender) return error;
    } else {
        MulticastCallbacks callbacks{param->on_video_data, param->on_audio_data, param->on_start_media,
                                     param->on_stop_media, param->on_host_info_change};
        g_receiver = MulticastReceiver::open(param->netif, param->group_ip, multicast_wire::kPort, callbacks,
                                             log_to(param->on_log), &error);
        if (!g_receiver) return error;
    }
    // This is reached only once the role's object has opened. Every failure above returns with
    // initialised still false, so init can be tried again.
    g_stats.initialised = true;
    g_stats.role = param->role;
    g_stats.netif = param->netif ? param->netif : "";
    g_stats.group_ip = param->group_ip ? param->group_ip : "";
    return 0;
}

int VqMulticastLibDestroy(void)
{
    std::shared_ptr<MulticastSender> sending;
    std::unique_ptr<MulticastReceiver> receiving;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        // Cleared first, so calls that race with the destroy count themselves as uninitialised and
        // return -1.
        g_stats.initialised = false;
        sending = std::move(g_sender);
        receiving = std::move(g_receiver);
    }
    // Their threads end here, outside the lock their callbacks' callers may want.
    receiving.reset();
    sending.reset();
    return 0;
}

int MulticastInterface_StartMedia(void)
{
    {
        std::lock_guard<std::mutex> guard(g_lock);
        g_busy = true;
    }
    if (std::shared_ptr<MulticastSender> s = sender()) s->set_busy(true);
    return count(&MulticastStats::start_media);
}

int MulticastInterface_StopMedia(void)
{
    {
        std::lock_guard<std::mutex> guard(g_lock);
        g_busy = false;
    }
    if (std::shared_ptr<MulticastSender> s = sender()) s->set_busy(false);
    return count(&MulticastStats::stop_media);
}

int MulticastInterface_SndAudioData(unsigned char* data, int len)
{
    const int ret = count(&MulticastStats::audio_blocks, &MulticastStats::audio_bytes, len);
    std::shared_ptr<MulticastSender> s = sender();
    // Without a sender, the count's result is returned: -1 before init, 0 in the receive role.
    // With a sender, an empty block returns -1 and anything else goes to the sender.
    if (!s || len <= 0) return s ? -1 : ret;
    return s->send_audio(data, static_cast<size_t>(len));
}

int MulticastInterface_SndVideoData(unsigned char* data, int len)
{
    const int ret = count(&MulticastStats::video_frames, &MulticastStats::video_bytes, len);
    std::shared_ptr<MulticastSender> s = sender();
    if (!s || len <= 0) return s ? -1 : ret;
    return s->send_video(data, static_cast<size_t>(len));
}

MulticastStats multicast_stats()
{
    std::lock_guard<std::mutex> guard(g_lock);
    MulticastStats stats = g_stats;
    // The role's objects are read under g_lock, which Destroy also takes to remove them, so
    // neither is freed while it is read.
    if (g_sender) stats.sent = g_sender->stats();
    if (g_receiver) stats.received = g_receiver->stats();
    return stats;
}

void multicast_reset_stats()
{
    std::lock_guard<std::mutex> guard(g_lock);
    // Only the counters are zeroed; the initialised flag, role, interface and group survive the
    // reset.
    const bool initialised = g_stats.initialised;
    const uint32_t role = g_stats.role;
    const std::string netif = g_stats.netif, group = g_stats.group_ip;
    g_stats = MulticastStats();
    g_stats.initialised = initialised;
    g_stats.role = role;
    g_stats.netif = netif;
    g_stats.group_ip = group;
}
