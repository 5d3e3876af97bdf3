/*
 * Finds and drives a Linux hidraw device through the input device layer. HID_ModInit opens
 * /dev/hidraw0 to 2 and reads each one's report descriptor and raw information. It keeps one
 * descriptor, chosen by vendor, product and first Usage byte, closes the rest, and leaves in
 * g_hidraw how many of hidraw1 and hidraw2 opened; HID_ModInit2 later opens the nodes just past
 * those. HID_Read waits through wait_readable before each read. The caller owns each descriptor
 * returned and releases it with HID_ModUnInit.
 */
#include "miracast/hidraw.h"

#include <fcntl.h>
#include <linux/hidraw.h>
#include <sys/ioctl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "boxroot/box_root.h"
#include "input/input_device.h"
#include "log/Logging.h"

namespace {

// One budget for the whole wait, shared by every retry after an interruption.
constexpr int kWaitMs = 1000;
// Reads longer than this, like those with the magic prefix, are passed back by HID_Read; shorter
// non-empty ones are refused.
constexpr int kShortReport = 64;
const uint8_t kMagic[4] = {0xAA, 0xBB, 0xCC, 0xDD};
constexpr uint16_t kDongleVendor = 0x15a2;
constexpr uint16_t kDongleProduct = 0xbd82;
constexpr uint8_t kUsageJoystick = 4;
constexpr uint8_t kUsageMouse = 2;

// The node path goes through box_path, so n = 1 gives box_path("/dev/hidraw1").
std::string hidraw_path(int n) { return box_path("/dev/hidraw" + std::to_string(n)); }

// The data byte of the first Usage item (one byte of data), walking the
// items so that a data byte of another item is never taken for one.
bool first_usage(const uint8_t* d, int size, uint8_t* usage)
{
    for (int at = 0; at < size;) {
        const uint8_t prefix = d[at];
        if (prefix == 0xFE) { // a long item: its data size is the next byte
            if (at + 1 >= size) return false;
            // A long item is its prefix, a size byte and a tag byte, then its data, hence three
            // plus the size.
            at += 3 + d[at + 1];
            continue;
        }
        // The low two bits give the data size, and 3 means four bytes. In 05 01 09 02, 0x05 has
        // one data byte, so the walk steps to 2; there 0x09 masks to 0x08, a Usage, and 0x02 is
        // returned.
        const int data = (prefix & 3) == 3 ? 4 : (prefix & 3);
        // A Usage with no data is passed over; a wider one gives its first byte; at + 1 < size
        // keeps the read inside the descriptor.
        if ((prefix & 0xFC) == 0x08 && data >= 1 && at + 1 < size) {
            *usage = d[at + 1];
            return true;
        }
        at += 1 + data;
    }
    return false;
}

// Waits for the descriptor to become readable within one second shared by
// every retry after an interruption: 1 readable, 0 time-out, -1 error.
int wait_readable(int fd)
{
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::milliseconds(kWaitMs);
    for (;;) {
        // The time left is recomputed on each pass, so a poll interrupted after 400 ms waits only
        // 600 ms more; a passed deadline polls with zero.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
        struct pollfd pfd = {fd, POLLIN, 0};
        int ready = poll(&pfd, 1, left > 0 ? static_cast<int>(left) : 0);
        if (ready < 0 && errno == EINTR) continue;
        // An invalid descriptor counts as an error, not as readable.
        if (ready > 0 && (pfd.revents & POLLNVAL)) return -1;
        return ready > 0 ? 1 : ready;
    }
}

} // namespace

// Reset by every HID_ModInit call before counting; HID_ModInit2 opens nodes g_hidraw + 1 and
// g_hidraw + 2.
int g_hidraw = 0;

int HID_DevOpen(int n)
{
    std::string path = hidraw_path(n);
    int fd = input_open(path.c_str(), O_RDWR);
    if (fd < 0) {
        LOG_ERROR.format("[%s:%d] open %s failure", __func__, __LINE__, path.c_str());
        return -1;
    }
    return fd;
}

int HID_Write(int fd, void* buf, int len)
{
    // A negative length is refused before anything is written.
    if (len < 0) return -1;
    ssize_t written = input_write(fd, buf, static_cast<size_t>(len));
    return written < 0 ? -1 : static_cast<int>(written);
}

int HID_Read(int fd, uint8_t* buf)
{
    if (fd < 0 || !buf) return -1;
    int ready = wait_readable(fd);
    if (ready < 0) {
        LOG_ERROR.format("[%s] select error!", "HID_Read");
        return -1;
    }
    if (ready == 0) {
        LOG_WARN.format("[%s] select Timeout", "HID_Read");
        return 0;
    }
    // The buffer must hold kHidReadSize bytes, since a read may fill it.
    ssize_t n = input_read(fd, buf, kHidReadSize);
    if (n >= 4 && memcmp(buf, kMagic, sizeof(kMagic)) == 0) return static_cast<int>(n);
    // A zero-byte read gives 0 and a failed read gives -1, both before the length test below.
    if (n <= 0 || n > kShortReport) return n < 0 ? -1 : static_cast<int>(n);
    LOG_ERROR.format("------send_touch_passback send failed. ret = %d, to_send = %d", static_cast<int>(n),
                     kShortReport);
    return -1;
}

void HID_ModUnInit(int fd)
{
    if (fd >= 0) input_close(fd);
}

int HID_GetDescUsage(int fd, uint8_t* usage)
{
    int size = 0;
    if (input_ioctl(fd, HIDIOCGRDESCSIZE, &size) < 0) {
        LOG_ERROR.format("HIDIOCGRDESCSIZE: %s", strerror(errno));
        return -1;
    }
    // The size is checked before the descriptor is requested, so no more than kHidMaxDescriptor
    // bytes are ever asked for.
    if (size < 1 || size > kHidMaxDescriptor) {
        LOG_INFO.format("HIDIOCGRDESCSIZE: a descriptor of %d bytes is not read", size);
        return -1;
    }
    struct hidraw_report_descriptor descriptor = {};
    descriptor.size = static_cast<uint32_t>(size);
    if (input_ioctl(fd, HIDIOCGRDESC, &descriptor) < 0) {
        LOG_ERROR.format("HIDIOCGRDESC: %s", strerror(errno));
        return -1;
    }
    // A null usage pointer yields 0 after a successful read, the same as a descriptor without a
    // Usage item.
    if (size == 1 || !usage || !first_usage(descriptor.value, size, usage)) return 0;
    return size;
}

int HID_GetRawInfo(int fd, uint16_t* bus, uint16_t* vendor, uint16_t* product)
{
    struct hidraw_devinfo info = {};
    // The kernel's wider fields are narrowed to 16 bits, and each output is written only when its
    // pointer is not null.
    if (input_ioctl(fd, HIDIOCGRAWINFO, &info) < 0) return -1;
    if (bus) *bus = static_cast<uint16_t>(info.bustype);
    if (vendor) *vendor = static_cast<uint16_t>(info.vendor);
    if (product) *product = static_cast<uint16_t>(info.product);
    return 0;
}

int HID_ModInit()
{
    // These names appear only in the log lines.
    const char* names[3] = {"fd", "fd2", "fd3"};
    int fds[3] = {-1, -1, -1};
    uint8_t usages[3] = {};
    uint16_t vendor = 0, product = 0;
    g_hidraw = 0;
    for (int n = 0; n < 3; ++n) {
        const std::string path = hidraw_path(n);
        fds[n] = input_open(path.c_str(), O_RDWR);
        if (fds[n] < 0) {
            LOG_ERROR.format("------HID_ModInit open %s failed...", path.c_str());
            // Only hidraw0 is required; hidraw1 and hidraw2 may be absent.
            if (n == 0) return -1;
            continue;
        }
        LOG_INFO.format("------HID_ModInit open %s ok,fd %d...", path.c_str(), fds[n]);
        if (n > 0) ++g_hidraw;
        // A descriptor that cannot be read, or has no Usage item, leaves usage 0, which matches no
        // rule below.
        if (HID_GetDescUsage(fds[n], &usages[n]) <= 0) usages[n] = 0;
        LOG_INFO.format("------HID_ModInit %s usage %d...", names[n], usages[n]);
        // Vendor and product come from hidraw0 alone; a failed request leaves both 0, so the
        // dongle test fails.
        if (n == 0 && HID_GetRawInfo(fds[0], nullptr, &vendor, &product) != 0) vendor = product = 0;
    }
    // hidraw0 is the default, and it is open by this point, so every choice below names an open
    // descriptor.
    int keep = 0;
    if (vendor == kDongleVendor && product == kDongleProduct)
        keep = 0;
    else if (usages[0] == kUsageJoystick)
        keep = 0;
    else if (fds[1] >= 0 && usages[1] == kUsageJoystick)
        keep = 1;
    else if (fds[2] >= 0 && usages[2] == kUsageJoystick)
        keep = 2;
    else if (fds[2] >= 0 && usages[2] == kUsageMouse)
        keep = 2;
    else if (fds[1] >= 0 && usages[1] == kUsageMouse)
        keep = 1;
    // Descriptors left at -1 are skipped by HID_ModUnInit.
    for (int n = 0; n < 3; ++n)
        if (n != keep) HID_ModUnInit(fds[n]);
    LOG_INFO.format("------HID_ModInit return fd %d...", fds[keep]);
    return fds[keep];
}

int HID_ModInit2()
{
    std::string path = hidraw_path(g_hidraw + 1);
    int fd = input_open(path.c_str(), O_RDWR);
    if (fd < 0) return -1;
    uint16_t vendor = 0, product = 0;
    // One match, either vendor or product, is enough to keep this node.
    if (HID_GetRawInfo(fd, nullptr, &vendor, &product) == 0 && (vendor == kDongleVendor || product == kDongleProduct)) {
        LOG_INFO.format("------HID_ModInit2 open %s ok,fd %d...", path.c_str(), fd);
        return fd;
    }
    HID_ModUnInit(fd);
    // The second candidate is kept without any vendor or product check.
    path = hidraw_path(g_hidraw + 2);
    fd = input_open(path.c_str(), O_RDWR);
    if (fd < 0) return -1;
    LOG_INFO.format("------HID_ModInit2 open2 %s ok,fd %d...", path.c_str(), fd);
    return fd;
}
