/*
 * Routes the box's input device calls either straight to the kernel or, when the path is a Unix
 * socket or FIFO, to a fake device answered from its parsed sidecar description. input_open
 * decides by the path's file type. open_fake parses the sidecar, opens the descriptor and
 * registers it in a mutex-guarded map keyed by descriptor. Later ioctl, read and write calls look
 * the descriptor up on each call. A descriptor missing from the map falls through to the real
 * system call. input_close takes the entry out of the map and removes a lingering grab file.
 */
#include "input_device.h"

#include <fcntl.h>
#include <linux/hidraw.h>
#include <linux/input.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "fake_info.h"

namespace {

struct FakeDevice {
    std::string path;
    FakeDeviceInfo info;
    bool socket = false; // else a FIFO
    bool hidraw = false; // a hidraw device (by its name), else an event device
    // Kept so that a repeated grab or release fails with EBUSY, and so that close knows to remove
    // the grab file.
    bool grabbed = false;
};

// Open fake devices by descriptor.
struct Registry {
    std::mutex lock;
    std::map<int, std::shared_ptr<FakeDevice>> devices;
};

Registry& registry()
{
    // Never deleted, so no destructor runs at exit, and lookups made while the process shuts down
    // still find a live map.
    static Registry* r = new Registry; // used until the process ends
    return *r;
}

// Hands back a shared owner, so the device stays alive for this call even if another thread's
// input_close erases it meanwhile.
std::shared_ptr<FakeDevice> fake_of(int fd)
{
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    auto found = r.devices.find(fd);
    return found == r.devices.end() ? nullptr : found->second;
}

// Lets callers set errno and return -1 in one statement.
int fail(int error)
{
    errno = error;
    return -1;
}

int connect_socket(const std::string& path)
{
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    // The >= leaves at least one zeroed byte of the zero-initialised addr as the path's
    // terminator.
    if (path.size() >= sizeof(addr.sun_path)) return fail(ENAMETOOLONG);
    memcpy(addr.sun_path, path.c_str(), path.size());
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        // Saved first because close may overwrite errno.
        int error = errno;
        close(fd);
        return fail(error);
    }
    return fd;
}

// The sidecar is parsed before anything is opened, so a missing or malformed description fails
// with ENODEV without touching the device.
int open_fake(const std::string& path, bool socket)
{
    std::ifstream in(fake_info_path(path));
    auto device = std::make_shared<FakeDevice>();
    if (!in || parse_fake_info(std::string(std::istreambuf_iterator<char>(in), {}), device->info) != 0)
        return fail(ENODEV);
    device->path = path;
    device->socket = socket;
    const size_t slash = path.rfind('/');
    // Only the file name after the last slash is tested: "/tmp/pad/hidraw3" is hidraw, while
    // "/tmp/hidraw/event1" and a name shorter than six characters are not.
    device->hidraw = path.compare(slash == std::string::npos ? 0 : slash + 1, 6, "hidraw") == 0;
    // A FIFO opened for both directions never reads as ended and never
    // waits for a writer to open.
    int fd = socket ? connect_socket(path) : open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return -1;
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    // Registered only once the descriptor is valid; every later call finds the device through this
    // key.
    r.devices[fd] = device;
    return fd;
}

// Copies up to `room` bytes of `data` to the caller: the count, as the
// kernel's requests with a length do.
int copy_out(void* arg, size_t room, const void* data, size_t size)
{
    // Returns the bytes copied, as the kernel does: a name "pad" (4 bytes with its terminator)
    // into 64 bytes of room gives 4.
    size_t n = std::min(room, size);
    memcpy(arg, data, n);
    return static_cast<int>(n);
}

int copy_bits(void* arg, size_t room, const std::set<int>& set, int max)
{
    // One bit per code from 0 to max: for EV_MAX (0x1f) that is 31/8+1 = 4 bytes. Codes outside
    // 0..max are dropped.
    std::vector<uint8_t> bytes(static_cast<size_t>(max) / 8 + 1, 0);
    for (int bit : set)
        if (bit >= 0 && bit <= max) bytes[static_cast<size_t>(bit) / 8] |= static_cast<uint8_t>(1u << (bit % 8));
    // The whole buffer is cleared first, so bytes past the bitmap read as no codes.
    memset(arg, 0, room);
    return copy_out(arg, room, bytes.data(), bytes.size());
}

int set_grab(FakeDevice& device, bool on)
{
    // Grabbing a grabbed device, or releasing one that is not grabbed, fails.
    if (on == device.grabbed) return fail(EBUSY);
    device.grabbed = on;
    if (on)
        std::ofstream(fake_grab_path(device.path)) << "grabbed\n";
    else
        unlink(fake_grab_path(device.path).c_str());
    return 0;
}

int fake_evdev(FakeDevice& device, unsigned nr, size_t size, void* arg)
{
    const FakeDeviceInfo& info = device.info;
    // Only the request number is compared; the size encoded in the request is not checked for
    // these fixed-size answers.
    if (nr == _IOC_NR(EVIOCGVERSION)) {
        *static_cast<int*>(arg) = info.driver_version;
        return 0;
    }
    if (nr == _IOC_NR(EVIOCGID)) {
        input_id id = {info.bus, info.vendor, info.product, info.version};
        memcpy(arg, &id, sizeof id);
        return 0;
    }
    if (nr == _IOC_NR(EVIOCGNAME(0))) return copy_out(arg, size, info.name.c_str(), info.name.size() + 1);
    if (nr == _IOC_NR(EVIOCGPROP(0))) return copy_bits(arg, size, info.props, INPUT_PROP_MAX);
    // Key, LED, sound and switch states: nothing is pressed or lit.
    if (nr == _IOC_NR(EVIOCGKEY(0)) || nr == _IOC_NR(EVIOCGLED(0)) || nr == _IOC_NR(EVIOCGSND(0)) ||
        nr == _IOC_NR(EVIOCGSW(0))) {
        // Reports every byte the caller offered, all zero.
        memset(arg, 0, size);
        return static_cast<int>(size);
    }
    // EVIOCGBIT numbers run from its base up by event type, so the type is the offset from the
    // base; type 0 asks for the types themselves.
    if (nr >= _IOC_NR(EVIOCGBIT(0, 0)) && nr < _IOC_NR(EVIOCGBIT(0, 0)) + EV_MAX + 1) {
        int type = static_cast<int>(nr - _IOC_NR(EVIOCGBIT(0, 0)));
        if (type == 0) return copy_bits(arg, size, info.types(), EV_MAX);
        int max = input_max_code(type);
        // A type without codes (input_max_code gives -1) has no bitmap.
        if (max < 0) return fail(EINVAL);
        if (type == EV_ABS) {
            std::set<int> axes;
            // The axes come from the abs lines, not from a bits line.
            for (const auto& [axis, range] : info.abs) axes.insert(axis);
            return copy_bits(arg, size, axes, max);
        }
        auto found = info.bits.find(type);
        return copy_bits(arg, size, found == info.bits.end() ? std::set<int>{} : found->second, max);
    }
    // The axis is the offset from EVIOCGABS(0). The size must be exactly one input_absinfo. An
    // axis with no abs line reads as all zeros.
    if (nr >= _IOC_NR(EVIOCGABS(0)) && nr <= _IOC_NR(EVIOCGABS(ABS_MAX)) && size == sizeof(input_absinfo)) {
        auto found = info.abs.find(static_cast<int>(nr - _IOC_NR(EVIOCGABS(0))));
        input_absinfo a = found == info.abs.end() ? input_absinfo{} : found->second;
        memcpy(arg, &a, sizeof a);
        return 0;
    }
    // EVIOCGRAB carries its flag in the argument's value, not behind a pointer: nonzero grabs, 0
    // releases.
    if (nr == _IOC_NR(EVIOCGRAB)) return set_grab(device, reinterpret_cast<intptr_t>(arg) != 0);
    return fail(ENOTTY);
}

int fake_hidraw(FakeDevice& device, unsigned nr, size_t size, void* arg)
{
    const FakeDeviceInfo& info = device.info;
    if (nr == _IOC_NR(HIDIOCGRDESCSIZE)) {
        *static_cast<int*>(arg) = static_cast<int>(info.descriptor.size());
        return 0;
    }
    if (nr == _IOC_NR(HIDIOCGRDESC)) {
        auto* d = static_cast<hidraw_report_descriptor*>(arg);
        // The caller sets d->size beforehand. It may not exceed the kernel's limit or the stored
        // descriptor, and exactly that many bytes are copied.
        if (d->size > HID_MAX_DESCRIPTOR_SIZE) return fail(EINVAL);
        if (d->size > info.descriptor.size()) return fail(EINVAL);
        memcpy(d->value, info.descriptor.data(), d->size);
        return 0;
    }
    if (nr == _IOC_NR(HIDIOCGRAWINFO)) {
        // The struct's vendor and product fields are signed, so they are cast; their bits are
        // unchanged.
        hidraw_devinfo raw = {info.bus, static_cast<int16_t>(info.vendor), static_cast<int16_t>(info.product)};
        memcpy(arg, &raw, sizeof raw);
        return 0;
    }
    if (nr == _IOC_NR(HIDIOCGRAWNAME(0))) return copy_out(arg, size, info.name.c_str(), info.name.size() + 1);
    return fail(ENOTTY);
}

} // namespace

int input_max_code(int type)
{
    switch (type) {
    // Type 0 is the bitmap of event types, so EVIOCGBIT(0) sizes it by EV_MAX.
    case 0: return EV_MAX;
    case EV_KEY: return KEY_MAX;
    case EV_REL: return REL_MAX;
    case EV_ABS: return ABS_MAX;
    case EV_MSC: return MSC_MAX;
    case EV_SW: return SW_MAX;
    case EV_LED: return LED_MAX;
    case EV_SND: return SND_MAX;
    case EV_REP: return REP_MAX;
    case EV_FF: return FF_MAX;
    default: return -1;
    }
}

int input_open(const char* path, int flags)
{
    if (!path) return fail(EINVAL);
    struct stat st;
    // If stat fails, the path falls through to open, which then reports its own errno. Only
    // sockets and FIFOs are faked.
    if (stat(path, &st) == 0 && (S_ISSOCK(st.st_mode) || S_ISFIFO(st.st_mode)))
        return open_fake(path, S_ISSOCK(st.st_mode));
    return open(path, flags | O_CLOEXEC | O_NOCTTY);
}

int input_ioctl(int fd, unsigned long request, void* arg)
{
    std::shared_ptr<FakeDevice> device = fake_of(fd);
    // Descriptors not in the registry are real devices.
    if (!device) return ioctl(fd, request, arg);
    // EVIOCGRAB alone may pass null, since for it a null argument means release.
    if (!arg && request != EVIOCGRAB) return fail(EFAULT);
    const unsigned nr = _IOC_NR(request);
    const size_t size = _IOC_SIZE(request);
    // Each kind of device answers its own requests only, as the kernel's do.
    if (_IOC_TYPE(request) == 'E' && !device->hidraw) return fake_evdev(*device, nr, size, arg);
    if (_IOC_TYPE(request) == 'H' && device->hidraw) return fake_hidraw(*device, nr, size, arg);
    return fail(ENOTTY);
}

ssize_t input_read(int fd, void* buf, size_t size)
{
    std::shared_ptr<FakeDevice> device = fake_of(fd);
    // Socket fakes receive one message per call; FIFO fakes and real devices use read.
    if (device && device->socket) return recv(fd, buf, size, 0);
    return read(fd, buf, size);
}

ssize_t input_write(int fd, const void* buf, size_t size)
{
    std::shared_ptr<FakeDevice> device = fake_of(fd);
    if (!device) return write(fd, buf, size);
    if (!device->socket) return fail(EBADF);
    // MSG_NOSIGNAL turns a vanished peer into an EPIPE error instead of a SIGPIPE that would end
    // the process.
    return send(fd, buf, size, MSG_NOSIGNAL);
}

int input_close(int fd)
{
    std::shared_ptr<FakeDevice> device;
    {
        Registry& r = registry();
        // The entry is erased under the lock, but the grab file is unlinked after the lock is
        // released.
        std::lock_guard<std::mutex> guard(r.lock);
        auto found = r.devices.find(fd);
        if (found != r.devices.end()) {
            device = found->second;
            r.devices.erase(found);
        }
    }
    if (device && device->grabbed) unlink(fake_grab_path(device->path).c_str());
    return close(fd);
}
