/*
 * Connects the loaded libraries to the program's main context. Each accessor takes its own
 * shared_ptr copy of spMirrorCtrlPtr, so the context stays alive for the call, and returns 0 or -1
 * when there is no context. USB dongle ids are matched against three parallel tables. The three
 * audio-recording entry points do nothing. The libraries' printf-style log output goes into the
 * program's logger.
 */
#include "services/exported.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "boxroot/box_root.h"
#include "library_log.h"
#include "localplay/player_link.h"
#include "main.h"
#include "rkdrm/display_hooks.h"
#include "services/service_hooks.h"

// The three tables are parallel: index i of each names the same dongle. An added dongle goes into
// all three at the same index, with its text form spelled as the ids in upper-case hex.
const uint16_t g_VendorID[kDongleIds] = {0x15A2, 0x2207, 0x2207, 0x2207, 0x2207, 0x2207, 0x2207, 0x2207};
const uint16_t g_ProductID[kDongleIds] = {0xBD82, 0xBD93, 0xBD94, 0xBD95, 0xBD96, 0xBD97, 0xBD98, 0xBD99};
const char* const g_StrVidPid[kDongleIds] = {"15A2:BD82", "2207:BD93", "2207:BD94", "2207:BD95",
                                             "2207:BD96", "2207:BD97", "2207:BD98", "2207:BD99"};

int getMediaNum()
{
    std::shared_ptr<CMirrorCtrl> ctx = spMirrorCtrlPtr;
    return ctx ? ctx->media_num.load() : 0;
}

int getAirplayVol()
{
    const ServiceHooks& hooks = service_hooks();
    int volume = hooks.airplay_volume ? hooks.airplay_volume() : 0;
    // A negative volume word is clamped, so -5 reads as 0.
    return std::max(volume, 0);
}

int get_mirroring_status()
{
    std::shared_ptr<CMirrorCtrl> ctx = spMirrorCtrlPtr;
    if (!ctx) return 0;
    // A nonzero source count settles it; HDMI loop-through is consulted only when no source is
    // shown.
    if (ctx->media_num != 0) return 1;
    return hdmi_in_showable() ? 1 : 0;
}

int play_end_cb(void*)
{
    std::shared_ptr<CMirrorCtrl> ctx = spMirrorCtrlPtr;
    return ctx ? sem_post(&ctx->play_end_sem) : -1;
}

int notify_ruzirezo(int command, int argument)
{
    std::shared_ptr<CMirrorCtrl> ctx = spMirrorCtrlPtr;
    return ctx ? notify_player(*ctx, command, argument) : -1;
}

int VidPidChk(uint16_t vendor, uint16_t product)
{
    for (int i = 0; i < kDongleIds; ++i)
        if (g_VendorID[i] == vendor && g_ProductID[i] == product) return 1;
    return 0;
}

const char* UeventStrVidPid(const char* text)
{
    if (!text) return nullptr;
    for (const char* id : g_StrVidPid)
        if (const char* found = strstr(text, id)) return found;
    return nullptr;
}

void close_audio_file() {}

int write_audio_to_file(const uint8_t*, int) { return -1; }

int write_stream_file(const uint8_t*, int) { return -1; }

namespace {

LogFormatSites g_multi_log_sites("VqMulti");
LogFormatSites g_fec_log_sites("fec");

} // namespace

void OnLogCallback(int level, const char* format, ...)
{
    // Lines above level 5 are dropped. The level is not passed on, so every kept line logs at
    // INFO.
    if (level > 5 || !format) return;
    // The libraries' lines carry what other boxes send (a sending box's name).
    va_list args;
    va_start(args, format);
    // va_end must follow the single library_log_vformat use of args before the function returns.
    library_log_vformat(g_multi_log_sites, Logger::INFO, __func__, "VqMulti::", format, args);
    va_end(args);
}

void fec_log_callback(int, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    library_log_vformat(g_fec_log_sites, Logger::INFO, __func__, "fec_log: ", format, args);
    va_end(args);
}
