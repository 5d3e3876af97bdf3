/*
 * Starts and ends a peer's Miracast source through the installed sink hooks, skipping any hook
 * left empty. Starting calls start_media, which returns at once, and then polls the peer's
 * play_started flag. Stopping drops the source record, ends the session and can also stop the
 * input back channel.
 */
#include "miracast/miracast_play.h"

#include <unistd.h>

#include "log/Logging.h"
#include "miracast/sink_hooks.h"
#include "miracast/wpa_p2p/wpa_cli.h"

namespace {

constexpr int kStartPolls = 1000;
constexpr useconds_t kStartPollUs = 5000;

} // namespace

int start_miracast_play(std::shared_ptr<CP2pDevice>& device)
{
    const SinkHooks& hooks = sink_hooks();
    if (device && hooks.start_media) {
        hooks.start_media(device);
        // The loop makes 1001 checks with 1000 sleeps of 5 ms between them, about 5 s in all, and
        // does not sleep after the last check.
        for (int i = 0; i <= kStartPolls; ++i) {
            if (device->play_started.load()) return 0;
            if (i < kStartPolls) usleep(kStartPollUs);
        }
    }
    LOG_ERROR << "start_miracast_play failed ";
    return -1;
}

void stop_miracast_play(std::shared_ptr<CP2pDevice>& device, bool stop_uibc)
{
    if (!device) return;
    const SinkHooks& hooks = sink_hooks();
    if (std::shared_ptr<CConnInfo> source = device->source())
        if (hooks.drop_media) hooks.drop_media(source);
    // The session ends with its source (also when it never had one, or the
    // server ended that one already).
    device->rtsp_quit = 1;
    if (stop_uibc && hooks.uibc_deinit) hooks.uibc_deinit(device);
}
