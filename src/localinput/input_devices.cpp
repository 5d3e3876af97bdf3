/*
 * Finds, describes and lets go of the local input devices kept in the main context's input_devices
 * map, keyed by node path. input_start walks the event nodes from kFirstEvent on and opens each
 * new one. print_device_info logs each device and sorts it into a kind from its capability
 * bitmaps, then input_start records it, grabs the supported ones and clears the pending count.
 * input_stop later closes and erases entries whose node has vanished or whose descriptor it is
 * given. Both take their own reference to the main context, which keeps it alive while they run.
 */
#include "localinput/input_devices.h"

#include <fcntl.h>
#include <linux/input.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "boxroot/box_root.h"
#include "config/config_file.h"
#include "input/input_device.h"
#include "localinput/input_capture.h"
#include "localinput/input_names.h"
#include "log/Logging.h"
#include "main.h"
#include "rkdrm/display.h"

namespace {

constexpr int kFirstEvent = 4;
constexpr int kNameSize = 256;

using Bits = std::vector<uint8_t>;

// A bit past the end of the bitmap, or a negative number, reads as 0: bit 10 is bit 2 of byte 1,
// so a 1-byte bitmap answers false for it.
bool test_bit(const Bits& bits, int n) { return n >= 0 && static_cast<size_t>(n / 8) < bits.size() && (bits[n / 8] >> (n % 8)) & 1; }

Bits read_bits(int fd, unsigned long request, int max)
{
    // One bit for each value from 0 to max, rounded up: max 15 gives 15/8+1 = 2 bytes.
    Bits bits(static_cast<size_t>(max) / 8 + 1, 0);
    // A failed query leaves no bit set, so the device reads as having none of these types or
    // codes.
    if (input_ioctl(fd, request, bits.data()) < 0) std::fill(bits.begin(), bits.end(), 0);
    return bits;
}

void print_abs(int fd, int axis)
{
    input_absinfo info = {};
    // A failed query logs nothing for the axis.
    if (input_ioctl(fd, EVIOCGABS(axis), &info) < 0) return;
    const char* names[] = {"Value", "Min", "Max", "Fuzz", "Flat", "Resolution"};
    const int values[] = {info.value, info.minimum, info.maximum, info.fuzz, info.flat, info.resolution};
    // Value, Min and Max are always logged; the other three only when not 0.
    for (int k = 0; k < 6; ++k)
        if (k < 3 || values[k] != 0) LOG_INFO.format("      %s %6d", names[k], values[k]);
}

int axis_max(int fd, int axis)
{
    input_absinfo info = {};
    // 0 when the query fails, which keeps a touch screen unsupported, since both maxima must be
    // above 0.
    return input_ioctl(fd, EVIOCGABS(axis), &info) < 0 ? 0 : info.maximum;
}

bool path_exists(const std::string& path)
{
    struct stat st;
    // Looks the node up under the box root, as the open in input_start does.
    return stat(box_path(path).c_str(), &st) == 0;
}

} // namespace

int print_device_info(int fd, int* kind, char* name, int* abs_x_max, int* abs_y_max)
{
    *kind = INPUT_UNSUPPORTED;
    int version = 0;
    if (input_ioctl(fd, EVIOCGVERSION, &version) < 0) {
        LOG_ERROR.format("evtest: can't get version");
        return 1;
    }
    // The version packs three fields into one number: 0x010001 logs as 1.0.1.
    LOG_INFO.format("Input driver version is %d.%d.%d", version >> 16, (version >> 8) & 0xff, version & 0xff);
    input_id id = {};
    // The result is not checked; id starts zeroed, so a failed query logs zeros.
    input_ioctl(fd, EVIOCGID, &id);
    LOG_INFO.format("Input device ID: bus 0x%x vendor 0x%x product 0x%x version 0x%x", id.bustype, id.vendor,
                    id.product, id.version);
    char text[kNameSize] = "Unknown";
    // The query asks for one byte less than the buffer, and the next line terminates the text in
    // any case; a failed query keeps "Unknown".
    if (input_ioctl(fd, EVIOCGNAME(kNameSize - 1), text) < 0) snprintf(text, sizeof text, "Unknown");
    text[kNameSize - 1] = '\0';
    // The name is the device's own: whatever a USB gadget says it is.
    LOG_INFO.format("Input device name: \"%s\"", log_text(text).c_str());
    // The caller's buffer must hold kNameSize bytes; a longer name is cut there.
    if (name) snprintf(name, kNameSize, "%s", text);

    const Bits types = read_bits(fd, EVIOCGBIT(0, EV_MAX / 8 + 1), EV_MAX);
    // Indexed by event type; a type the device lacks keeps an empty bitmap, which answers false
    // for every code.
    Bits codes[EV_MAX + 1];
    LOG_INFO.format("Supported events:");
    for (int type = 0; type <= EV_MAX; ++type) {
        if (!test_bit(types, type)) continue;
        LOG_INFO.format("  Event type %d (%s)", type, evtypename(type));
        if (type == EV_SYN) continue;
        // A negative maximum is taken as 0, so the bitmap still gets one byte.
        const int max = std::max(0, input_max_code(type));
        codes[type] = read_bits(fd, EVIOCGBIT(type, max / 8 + 1), max);
        Bits state;
        // Switches and LEDs also get their present on or off state, which is logged beside each
        // code.
        if (type == EV_SW) state = read_bits(fd, EVIOCGSW(SW_MAX / 8 + 1), SW_MAX);
        if (type == EV_LED) state = read_bits(fd, EVIOCGLED(LED_MAX / 8 + 1), LED_MAX);
        for (int code = 0; code <= max; ++code) {
            if (!test_bit(codes[type], code)) continue;
            if (type == EV_SW || type == EV_LED)
                LOG_INFO.format("    Event code %d (%s) state %d", code, codename(type, code),
                                test_bit(state, code) ? 1 : 0);
            else
                LOG_INFO.format("    Event code %d (%s)", code, codename(type, code));
            if (type == EV_ABS) print_abs(fd, code);
        }
    }
    LOG_INFO.format("Properties:");
    const Bits props = read_bits(fd, EVIOCGPROP(INPUT_PROP_MAX / 8 + 1), INPUT_PROP_MAX);
    for (int prop = 0; prop <= INPUT_PROP_MAX; ++prop)
        if (test_bit(props, prop)) LOG_INFO.format("  Property type %d (%s)", prop, propname(prop));

    // The first branch that matches decides. Relative axes make a mouse only with both buttons,
    // and are unsupported otherwise, even when absolute axes are present. Keys without absolute
    // axes make a keyboard. Absolute axes count only with BTN_TOUCH.
    const Bits& keys = codes[EV_KEY];
    if (test_bit(types, EV_REL)) {
        if (test_bit(keys, BTN_LEFT) && test_bit(keys, BTN_RIGHT)) *kind = INPUT_MOUSE;
    } else if (!test_bit(types, EV_ABS)) {
        if (test_bit(types, EV_KEY)) *kind = INPUT_KEYBOARD;
    } else if (test_bit(keys, BTN_TOUCH)) {
        // The multi-touch axes give the positions when the panel has them.
        const Bits& axes = codes[EV_ABS];
        const bool mt = test_bit(axes, ABS_MT_POSITION_X) && test_bit(axes, ABS_MT_POSITION_Y);
        const int x = axis_max(fd, mt ? ABS_MT_POSITION_X : ABS_X);
        const int y = axis_max(fd, mt ? ABS_MT_POSITION_Y : ABS_Y);
        // The maxima are written only in this branch, even when they turn out to be 0.
        if (abs_x_max) *abs_x_max = x;
        if (abs_y_max) *abs_y_max = y;
        if (x > 0 && y > 0) *kind = INPUT_TOUCH;
    }
    // 0 also for an unsupported device; only a missing version gives 1.
    return 0;
}

void input_start(char name[256], int* abs_x_max, int* abs_y_max)
{
    std::shared_ptr<CMirrorCtrl> holder = spMirrorCtrlPtr;
    if (!holder) return;
    CMirrorCtrl& ctx = *holder;
    const int pending = ctx.input_dev_num.load();
    const int open = static_cast<int>(ctx.input_devices.size());
    // Nothing open or pending: the count is reset (a negative one included) and no node is tried.
    if (pending + open <= 0) {
        ctx.input_dev_num = 0;
        return;
    }
    int opened = 0;
    // Open nodes take numbers in the range too: with 1 open and 2 pending, event4 to event6 are
    // tried and the open one is skipped.
    for (int n = kFirstEvent; n < kFirstEvent + open + pending; ++n) {
        const std::string path = "/dev/input/event" + std::to_string(n);
        if (ctx.input_devices.count(path)) {
            LOG_DEBUG << " dev " << path << " already opened... ";
            continue;
        }
        const int fd = input_open(box_path(path).c_str(), O_RDONLY);
        if (fd < 0) {
            LOG_ERROR << "open " << path << " failed... ";
            // Later nodes wait for the next start; the pending count is still cleared below.
            break;
        }
        ++opened;
        int kind = INPUT_UNSUPPORTED, x = 0, y = 0;
        // Its result is not checked: a device that gives no version keeps the unsupported kind but
        // is still recorded.
        print_device_info(fd, &kind, name, &x, &y);
        if (abs_x_max) *abs_x_max = x;
        if (abs_y_max) *abs_y_max = y;
        LOG_DEBUG << " devname " << log_text(name);
        CMirrorCtrl::InputDevice device{fd, kind, x, y};
        switch (kind) {
        case INPUT_MOUSE: LOG_DEBUG << " input devcie is mouse, fd " << fd; break;
        case INPUT_TOUCH:
            LOG_DEBUG << " input devcie is touch, fd " << fd << " abs_x max " << x << " abs_y max " << y;
            break;
        case INPUT_KEYBOARD: LOG_DEBUG << " input devcie is keyboard, fd " << fd; break;
        default:
            LOG_DEBUG << " unsupport input devcie!!! ";
            // Recorded without a grab, so the next scan skips its path instead of opening it
            // again, and input_stop can still close it.
            ctx.input_devices[path] = device;
            continue;
        }
        ctx.input_devices[path] = device;
        // An exclusive grab keeps the device's events from other readers; if it fails, the device
        // stays recorded and open.
        if (input_ioctl(fd, EVIOCGRAB, reinterpret_cast<void*>(1)) < 0) LOG_ERROR << " ioctl EVIOCGRAB failed... ";
    }
    // Raised only when this pass opened a node, supported or not.
    if (opened > 0) ctx.input_devices_changed = 1;
    ctx.input_dev_num = 0;
}

void input_stop(int fd)
{
    std::shared_ptr<CMirrorCtrl> holder = spMirrorCtrlPtr;
    if (!holder) return;
    CMirrorCtrl& ctx = *holder;
    LOG_DEBUG << " map size " << ctx.input_devices.size();
    // Erasing invalidates the iterator, so each erase restarts the walk; the outer loop ends after
    // a full pass that erases nothing.
    for (bool erased = true; erased;) {
        erased = false;
        for (auto it = ctx.input_devices.begin(); it != ctx.input_devices.end(); ++it) {
            const bool gone = !path_exists(it->first);
            // A node that is present is kept unless fd is not 0 and matches its descriptor; a node
            // that is gone is always dropped.
            if (!gone && (fd == 0 || it->second.fd != fd)) continue;
            if (gone) {
                LOG_DEBUG << " delete path " << it->first;
                std::shared_ptr<Display> display = ctx.display.load();
                // The pointer is hidden only for a mouse whose node vanished while the cursor was
                // on; a mouse let go by its fd leaves the pointer as it is.
                if (it->second.kind == INPUT_MOUSE && display && display->mCursorOn)
                    display->drm_show_cursor(EDISPLAY_PIC_OFF);
            }
            input_close(it->second.fd);
            ctx.input_devices.erase(it);
            erased = true;
            break;
        }
    }
}
