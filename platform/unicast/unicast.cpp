/*
 * Implements the C entry points of the casting library on one process-wide state guarded by
 * g_lock. That state is a sender in the send role or an inviter in the receive role, plus the
 * counters in g_stats. VqUnicastLibInit creates the object that matches the role.
 * VqUnicastLibDestroy takes the object out under the lock and destroys it after releasing the
 * lock. The media and tick calls copy the shared pointer under the lock and use it outside, so a
 * concurrent destroy cannot free the object mid-call. These calls are counted even when the
 * library is not initialised.
 */
#include "unicast/unicast.h"

#include <unistd.h>

#include <memory>
#include <mutex>

#include "unicast/unicast_inviter.h"
#include "unicast/unicast_sender.h"
#include "unicast/unicast_stats.h"

namespace {

// Guards every global below.
std::mutex g_lock;
UnicastStats g_stats;
// What the library is now: one of them while initialised.
std::shared_ptr<UnicastSender> g_sender;
std::shared_ptr<UnicastInviter> g_inviter;
// Whether the box shows sources of its own, also when told before the
// library was set up to send.
bool g_busy = false;

// Counts the call; 0 when the library is initialised, else -1.
int count(uint64_t UnicastStats::*counter, uint64_t UnicastStats::*bytes = nullptr, int len = 0)
{
    std::lock_guard<std::mutex> guard(g_lock);
    // Member pointers let one helper bump any counter: count(&UnicastStats::video_frames,
    // &UnicastStats::video_bytes, 1200) adds one frame and 1200 bytes.
    ++(g_stats.*counter);
    if (bytes && len > 0) g_stats.*bytes += static_cast<uint64_t>(len);
    return g_stats.initialised ? 0 : -1;
}

std::shared_ptr<UnicastSender> sender()
{
    std::lock_guard<std::mutex> guard(g_lock);
    return g_sender;
}

std::string host_name()
{
    char name[64] = {};
    // The last byte is left zero, so a name that fills the buffer still ends in a terminator.
    if (gethostname(name, sizeof name - 1) != 0) return "";
    return name;
}

} // namespace

int VqUnicastLibInit(struct VqUnicastParam* param, int)
{
    // The trailing int flag is unnamed and ignored.
    if (!param || (param->role != UNICAST_ROLE_SEND && param->role != UNICAST_ROLE_RECEIVE)) return -1;
    std::lock_guard<std::mutex> guard(g_lock);
    // A second init without a destroy is refused with -2 and keeps the existing object.
    if (g_stats.initialised) return -2;
    int error = 0;
    if (param->role == UNICAST_ROLE_SEND) {
        UnicastSender::Setup setup;
        setup.width = static_cast<int32_t>(param->width);
        setup.height = static_cast<int32_t>(param->height);
        setup.audio = param->audio_on != 0;
        // Reads g_busy, so a StartMedia called before init still makes the new sender share at
        // once.
        setup.busy = g_busy;
        setup.name = host_name();
        UnicastLogCallback log = param->on_log;
        UnicastSender::Log to_log;
        // Passes each line as a %s argument, so a % inside the line is not read as a format
        // directive.
        if (log) to_log = [log](int level, const std::string& line) { log(level, "%s", line.c_str()); };
        // On failure, open sets error and initialised stays false.
        g_sender = UnicastSender::open(setup, std::move(to_log), &error);
        if (!g_sender) return error;
    } else {
        g_inviter = UnicastInviter::open(param->server_ip, unicast_wire::kInvitePort, &error);
        if (!g_inviter) return error;
    }
    g_stats.initialised = true;
    g_stats.role = param->role;
    g_stats.server_ip = param->server_ip ? param->server_ip : "";
    g_stats.audio_on = param->audio_on;
    return 0;
}

int VqUnicastLibDestroy(void)
{
    std::shared_ptr<UnicastSender> sending;
    std::shared_ptr<UnicastInviter> inviting;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        g_stats.initialised = false;
        // Moving the pointers out under the lock means later calls find no object, while a call
        // that already copied one keeps it alive until it returns.
        sending = std::move(g_sender);
        inviting = std::move(g_inviter);
    }
    // Their threads end here, outside the lock.
    sending.reset();
    inviting.reset();
    return 0;
}

int UnicastInterface_StartMedia(void)
{
    {
        std::lock_guard<std::mutex> guard(g_lock);
        g_busy = true;
    }
    // sender() takes g_lock again, so the block above must release it first; std::mutex is not
    // recursive.
    if (std::shared_ptr<UnicastSender> s = sender()) s->set_busy(true);
    return count(&UnicastStats::start_media);
}

int UnicastInterface_StopMedia(void)
{
    {
        std::lock_guard<std::mutex> guard(g_lock);
        g_busy = false;
    }
    if (std::shared_ptr<UnicastSender> s = sender()) s->set_busy(false);
    return count(&UnicastStats::stop_media);
}

int UnicastInterface_UpdateSnderTick(void)
{
    std::shared_ptr<UnicastInviter> inviter;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        inviter = g_inviter;
    }
    if (inviter) inviter->tick();
    return count(&UnicastStats::sender_ticks);
}

int UnicastInterface_SndAudioData(unsigned char* data, int len)
{
    const int ret = count(&UnicastStats::audio_blocks, &UnicastStats::audio_bytes, len);
    std::shared_ptr<UnicastSender> s = sender();
    // Without a sender the counted result is returned (-1 when uninitialised, 0 in the receive
    // role); with a sender, an empty block gives -1.
    if (!s || len <= 0) return s ? -1 : ret;
    return s->send_audio(data, static_cast<size_t>(len));
}

int UnicastInterface_SndVideoData(unsigned char* data, int len)
{
    const int ret = count(&UnicastStats::video_frames, &UnicastStats::video_bytes, len);
    std::shared_ptr<UnicastSender> s = sender();
    if (!s || len <= 0) return s ? -1 : ret;
    return s->send_video(data, static_cast<size_t>(len));
}

int UnicastInterface_AudioOnOff(int on)
{
    std::shared_ptr<UnicastSender> s;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        g_stats.audio_on = on ? 1 : 0;
        s = g_sender;
        // audio_on is recorded even when the library is not initialised; a later init overwrites
        // it from the param record.
        if (!g_stats.initialised) return -1;
    }
    if (s) s->set_audio(on != 0);
    return 0;
}

UnicastStats unicast_stats()
{
    std::lock_guard<std::mutex> guard(g_lock);
    // Copies the counters and fills in the live figures from whichever object exists.
    UnicastStats stats = g_stats;
    if (g_sender) {
        stats.sent = g_sender->stats();
        stats.receivers = g_sender->receivers();
    }
    if (g_inviter) stats.invitations = g_inviter->invitations();
    return stats;
}

void unicast_reset_stats()
{
    std::lock_guard<std::mutex> guard(g_lock);
    // Clears the counters but keeps the fields that describe the current setup, so a reset does
    // not make an initialised library look uninitialised.
    UnicastStats kept = g_stats;
    g_stats = UnicastStats();
    g_stats.initialised = kept.initialised;
    g_stats.role = kept.role;
    g_stats.server_ip = kept.server_ip;
    g_stats.audio_on = kept.audio_on;
}
