#include "hotplug/uevent.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "config/config_file.h"
#include "hotplug/dongle_pairing.h"
#include "log/Logging.h"
#include "log_budget.h"
#include "main.h"
#include "miracast/hidraw.h"
#include "rkdrm/display.h"
#include "rkdrm/display_hooks.h"
#include "services/exported.h"
#include "services/network_setup.h"
#include "services/service_hooks.h"
#include "thread_util.h"

using namespace std::chrono_literals;

namespace {

constexpr const char* kCardChange = "change@/devices/platform/display-subsystem/drm/card0";
constexpr const char* kHidrawPath = "/hidraw/hidraw";
// More than this since the last input event, and a removal stops input capture.
constexpr int64_t kInputDebounceUs = 199999;

// The lines each kind of event writes: a device that comes and goes
// without end (or a flood of forged events) costs a few lines a second.
SharedLogBudget& event_log(UEVENT_TYPE type)
{
    static SharedLogBudget dongle("dongle events"), udisk("USB disk events"), input("input device events"),
        hdmi("HDMI events"), other("other events");
    switch (type) {
    case UEVENT_DONGLE: return dongle;
    case UEVENT_UDISK: return udisk;
    case UEVENT_INPUT: return input;
    case UEVENT_HDMI: return hdmi;
    default: return other;
    }
}

bool contains(const char* text, const char* part) { return strstr(text, part) != nullptr; }

// The event's action is the text before '@' ("add@/devices/..."): a device
// path that merely holds "add" or "remove" does not make it one.
bool action_is(const char* text, const char* action)
{
    size_t len = strlen(action);
    return strncmp(text, action, len) == 0 && text[len] == '@';
}

// The decimal number right after `at` in the text; -1 when there is none.
int number_after(const char* text, const char* at)
{
    const char* found = strstr(text, at);
    if (!found) return -1;
    const char* digits = found + strlen(at);
    if (*digits < '0' || *digits > '9') return -1;
    errno = 0;
    long value = strtol(digits, nullptr, 10);
    return errno == ERANGE || value > INT_MAX ? -1 : static_cast<int>(value);
}

bool osd_inited()
{
    const ServiceHooks& hooks = service_hooks();
    return hooks.ui_inited && hooks.ui_inited();
}

void hdmi_event(CMirrorCtrl& ctx, const char* text)
{
    if (!contains(text, kCardChange) || !ctx.startup_done) return;
    std::shared_ptr<Display> display = ctx.display.load();
    if (!display) return;
    int status = display->hdmi_hotplug_in();
    int previous = display->mHdmiPreStatus.load();
    LOG_WITHIN(event_log(UEVENT_HDMI), DEBUG)
        << " CurStatus " << (status ? '1' : '0') << " mHdmiPreStatus " << (previous ? '1' : '0');
    // A monitor has come: it shows its preferred mode.
    if (previous == 0 && status == 1) display->hdmi_modepreferred();
    display->mHdmiPreStatus = static_cast<uint8_t>(status);
}

void dongle_event(CMirrorCtrl& ctx, const char* text)
{
    if (!UeventStrVidPid(text) || !contains(text, kHidrawPath)) return;
    if (action_is(text, "add")) {
        if (ctx.pairing_state != -1) return;
        LOG_WITHIN(event_log(UEVENT_DONGLE), DEBUG) << log_text(text);
        int n = number_after(text, kHidrawPath);
        int fd = n >= 0 ? HID_DevOpen(n) : -1;
        if (fd < 0) return;
        LOG_WITHIN(event_log(UEVENT_DONGLE), DEBUG) << " open hidraw" << n << " ok,fd " << fd;
        ctx.pairing_state = do_hid_pairing(fd);
        if (ctx.pairing_state == 0 && ctx.media_num == 0) {
            const DisplayHooks& hooks = display_hooks();
            if (hooks.osd_draw_info) hooks.osd_draw_info("Pairing finished.");
        }
        HID_ModUnInit(fd);
    } else if (action_is(text, "remove")) {
        if (ctx.pairing_state != 0) return;
        if (ctx.media_num == 0 && osd_inited()) update_home_osd();
        ctx.pairing_state = -1;
    }
}

void udisk_event(CMirrorCtrl& ctx, const char* text)
{
    if (!contains(text, "usb") || !contains(text, "host") || !action_is(text, "remove")) return;
    const char* disk = nullptr;
    for (const char* candidate : {"block/sda/sda", "block/sdb/sdb", "block/sdc/sdc"}) {
        if (contains(text, candidate)) {
            disk = candidate;
            break;
        }
    }
    if (!disk) return;
    int partition = number_after(text, disk);
    LOG_WITHIN(event_log(UEVENT_UDISK), DEBUG) << " usb " << partition << " remove";
    LOG_WITHIN(event_log(UEVENT_UDISK), DEBUG) << log_text(text);
    if (sleep_unless_quit(ctx, 1s)) return;
    notify_ruzirezo(13, 0);
}

void input_event(CMirrorCtrl& ctx, const char* text)
{
    if (!contains(text, "input/input") || !contains(text, "event")) return;
    int64_t now = Timestamp::now().microSecondsSinceEpoch();
    if (action_is(text, "add")) {
        LOG_WITHIN(event_log(UEVENT_INPUT), DEBUG) << log_text(text);
        if (UeventStrVidPid(text)) return; // a dongle's own input device
        ctx.input_hotplug_time = now;
        int count = ++ctx.input_dev_num;
        LOG_WITHIN(event_log(UEVENT_INPUT), DEBUG) << " input_dev_num " << count;
    } else if (action_is(text, "remove") && !UeventStrVidPid(text)) {
        // Every removal counts, so the count follows the devices plugged in;
        // only the stop of input capture waits out a burst of events.
        int count = ctx.input_dev_num.load();
        while (count > 0 && !ctx.input_dev_num.compare_exchange_weak(count, count - 1)) {
        }
        if (now - ctx.input_hotplug_time.load() <= kInputDebounceUs) return;
        ctx.input_hotplug_time = now;
        LOG_WITHIN(event_log(UEVENT_INPUT), DEBUG) << log_text(text);
        if (sleep_unless_quit(ctx, 1s)) return;
        // Removals that came meanwhile wait behind this one: they belong to
        // the same burst and send no stop of their own.
        ctx.input_hotplug_time = Timestamp::now().microSecondsSinceEpoch();
        async_send_msg(ctx.ts_capture_efd.load(), AsyncIPCMsg{IPC_MSG_INPUT_STOP, 0});
    }
}

} // namespace

void parse_uevent(UEVENT_TYPE type, char* text)
{
    std::shared_ptr<CMirrorCtrl> holder = spMirrorCtrlPtr;
    if (!text || !holder) return;
    CMirrorCtrl& ctx = *holder;
    if (firmware_update_running() || ctx.factory_resetting) {
        LOG_WITHIN(event_log(type), DEBUG) << " event dropped, an update or a factory reset is under way: "
                                           << log_text(text);
        return;
    }
    switch (type) {
    case UEVENT_HDMI: hdmi_event(ctx, text); break;
    case UEVENT_DONGLE: dongle_event(ctx, text); break;
    case UEVENT_UDISK: udisk_event(ctx, text); break;
    case UEVENT_INPUT: input_event(ctx, text); break;
    default: break;
    }
}
