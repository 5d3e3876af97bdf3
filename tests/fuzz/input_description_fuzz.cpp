// Fuzz target: what a local input device tells about itself when the box
// opens it: the event device's name, event types, codes, axis ranges and
// properties, read and printed as the capture thread does to tell a mouse,
// a keyboard or a touch screen, and a hidraw device's report descriptor,
// read for its first usage. The input is the devices' description, as the
// sidecar of a fake device (a FIFO here) gives it; the lines of the
// description the sidecar's reader refuses leave the devices unopened.
// Printed lines go to standard output (scripts/fuzz closes it).
#include <fcntl.h>
#include <linux/input.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "../common/temp_dir.h"
#include "input/fake_info.h"
#include "input/input_device.h"
#include "localinput/input_capture.h"
#include "localinput/input_devices.h"
#include "log/Logging.h"
#include "miracast/hidraw.h"

namespace {

constexpr size_t kNameSize = 256;

void drop_log(const char*, size_t) {}

struct Devices {
    std::string event;
    std::string hidraw;
};

const Devices& devices()
{
    static const Devices made = [] {
        // Removed with everything in it when the process ends.
        static TempDir folder;
        if (!folder.made()) abort();
        Logger::setOutput(drop_log);
        Devices d{folder.path("event4"), folder.path("hidraw0")};
        if (mkfifo(d.event.c_str(), 0600) != 0 || mkfifo(d.hidraw.c_str(), 0600) != 0) abort();
        return d;
    }();
    return made;
}

// A new file each time: rewriting one in place makes the file system
// flush it at every close, hundreds of times slower.
void write_new(const std::string& path, const std::string& content)
{
    unlink(path.c_str());
    TempDir::write_file(path, content);
}

bool has_code(const FakeDeviceInfo& info, int type, int code)
{
    auto found = info.bits.find(type);
    return found != info.bits.end() && found->second.count(code) > 0;
}

void check_event_device(const std::string& path, const FakeDeviceInfo& info)
{
    const int fd = input_open(path.c_str(), O_RDONLY);
    if (fd < 0) abort(); // the description was read as well-formed
    int kind = -1, x = 0, y = 0;
    char name[kNameSize];
    memset(name, 'x', sizeof name);
    const int result = print_device_info(fd, &kind, name, &x, &y);
    input_close(fd);
    if (result != 0 && result != 1) abort();
    if (result == 1) {
        if (kind != INPUT_UNSUPPORTED) abort();
        return;
    }
    // The name as the device gives it, cut to fit with its terminator.
    if (memchr(name, '\0', sizeof name) == nullptr) abort();
    if (std::string(name) != std::string(info.name.c_str()).substr(0, kNameSize - 1)) abort();
    switch (kind) {
    case INPUT_UNSUPPORTED:
        break;
    case INPUT_MOUSE:
        if (!has_code(info, EV_KEY, BTN_LEFT) || !has_code(info, EV_KEY, BTN_RIGHT)) abort();
        break;
    case INPUT_KEYBOARD:
        if (!info.bits.count(EV_KEY) || !info.abs.empty()) abort();
        break;
    case INPUT_TOUCH:
        if (!has_code(info, EV_KEY, BTN_TOUCH) || x <= 0 || y <= 0) abort();
        break;
    default:
        abort();
    }
}

void check_hidraw(const std::string& path, const FakeDeviceInfo& info)
{
    const int fd = input_open(path.c_str(), O_RDWR);
    if (fd < 0) abort();
    uint8_t usage = 0;
    const int result = HID_GetDescUsage(fd, &usage);
    input_close(fd);
    const size_t size = info.descriptor.size();
    // Read only when of a size a descriptor may have; then its size, or 0
    // when it names no usage.
    if (size < 1 || size > static_cast<size_t>(kHidMaxDescriptor)) {
        if (result != -1) abort();
    } else if (result != 0 && result != static_cast<int>(size)) {
        abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const Devices& d = devices();
    const std::string text(reinterpret_cast<const char*>(data), size);
    FakeDeviceInfo info;
    const bool opens = parse_fake_info(text, info) == 0;
    write_new(fake_info_path(d.event), text);
    write_new(fake_info_path(d.hidraw), text);
    if (!opens) {
        if (input_open(d.event.c_str(), O_RDONLY) >= 0) abort();
        return 0;
    }
    check_event_device(d.event, info);
    check_hidraw(d.hidraw, info);
    return 0;
}
