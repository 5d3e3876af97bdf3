#include "miracast/hidraw.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "boxroot/box_root.h"

namespace {

constexpr int kWaitMs = 1000;
constexpr int kShortReport = 64;
const uint8_t kMagic[4] = {0xAA, 0xBB, 0xCC, 0xDD};

// Waits for the descriptor to become readable within one second shared by
// every retry after an interruption: 1 readable, 0 time-out, -1 error.
int wait_readable(int fd)
{
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::milliseconds(kWaitMs);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
        struct pollfd pfd = {fd, POLLIN, 0};
        int ready = poll(&pfd, 1, left > 0 ? static_cast<int>(left) : 0);
        if (ready < 0 && errno == EINTR) continue;
        if (ready > 0 && (pfd.revents & POLLNVAL)) return -1;
        return ready > 0 ? 1 : ready;
    }
}

} // namespace

int HID_DevOpen(int n)
{
    std::string path = box_path("/dev/hidraw" + std::to_string(n));
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd < 0) {
        printf("[%s:%d] open %s failure\n", __func__, __LINE__, path.c_str());
        return -1;
    }
    return fd;
}

int HID_Write(int fd, void* buf, int len)
{
    if (len < 0) return -1;
    ssize_t written = write(fd, buf, static_cast<size_t>(len));
    return written < 0 ? -1 : static_cast<int>(written);
}

int HID_Read(int fd, uint8_t* buf)
{
    if (fd < 0 || !buf) return -1;
    int ready = wait_readable(fd);
    if (ready < 0) {
        printf("[%s] select error!\n", "HID_Read");
        return -1;
    }
    if (ready == 0) {
        printf("[%s] select Timeout\n", "HID_Read");
        return 0;
    }
    ssize_t n = read(fd, buf, kHidReadSize);
    if (n >= 4 && memcmp(buf, kMagic, sizeof(kMagic)) == 0) return static_cast<int>(n);
    if (n <= 0 || n > kShortReport) return n < 0 ? -1 : static_cast<int>(n);
    printf("------send_touch_passback send failed. ret = %d, to_send = %d\n", static_cast<int>(n), kShortReport);
    return -1;
}
