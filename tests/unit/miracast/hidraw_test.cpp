// The hidraw helpers on a datagram socket pair standing in for a device:
// what HID_Read makes of each kind of report, HID_Write's count, and opening
// a device under the root.
#include "miracast/hidraw.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "common/temp_dir.h"

namespace {

class Device {
public:
    Device() { ok_ = socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds_) == 0; }
    ~Device()
    {
        for (int fd : fds_)
            if (fd >= 0) close(fd);
    }
    bool ok() const { return ok_; }
    int box() const { return fds_[0]; }
    int dongle() const { return fds_[1]; }
    void close_dongle()
    {
        close(fds_[1]);
        fds_[1] = -1;
    }

private:
    int fds_[2] = {-1, -1};
    bool ok_ = false;
};

std::vector<uint8_t> report(size_t size, bool magic)
{
    std::vector<uint8_t> bytes(size, 0x5A);
    if (magic && size >= 4) bytes[0] = 0xAA, bytes[1] = 0xBB, bytes[2] = 0xCC, bytes[3] = 0xDD;
    return bytes;
}

TEST(HidRaw, ReadTellsReportsApart)
{
    struct Case {
        const char* what;
        std::vector<uint8_t> sent;
        int expected;
    } cases[] = {
        {"a report with the magic bytes", report(16, true), 16},
        {"exactly the magic bytes", report(4, true), 4},
        {"a long report with the magic bytes, cut to 1024", report(2000, true), 1024},
        {"a short report without them", report(16, false), -1},
        {"64 bytes without them", report(64, false), -1},
        {"three bytes", report(3, false), -1},
        {"65 bytes without them", report(65, false), 65},
        {"an empty report", {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Device dev;
        ASSERT_TRUE(dev.ok());
        ASSERT_EQ(write(dev.dongle(), c.sent.data(), c.sent.size()), static_cast<ssize_t>(c.sent.size()));
        uint8_t buf[kHidReadSize + 16] = {};
        EXPECT_EQ(HID_Read(dev.box(), buf), c.expected);
        // Never more than 1024 bytes land in the buffer.
        for (size_t i = kHidReadSize; i < sizeof(buf); ++i) ASSERT_EQ(buf[i], 0) << i;
    }
}

TEST(HidRaw, ReadWaitsOneSecondThenTimesOut)
{
    Device dev;
    ASSERT_TRUE(dev.ok());
    uint8_t buf[kHidReadSize];
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(HID_Read(dev.box(), buf), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(990));
}

TEST(HidRaw, ReadRefusesBadArguments)
{
    Device dev;
    ASSERT_TRUE(dev.ok());
    uint8_t buf[kHidReadSize];
    EXPECT_EQ(HID_Read(-1, buf), -1);
    EXPECT_EQ(HID_Read(dev.box(), nullptr), -1);
    // A device that went away reads as an empty report.
    dev.close_dongle();
    EXPECT_EQ(HID_Read(dev.box(), buf), 0);
}

TEST(HidRaw, WriteSendsOneReportOfTheGivenLength)
{
    Device dev;
    ASSERT_TRUE(dev.ok());
    std::vector<uint8_t> message = report(4096, true);
    EXPECT_EQ(HID_Write(dev.box(), message.data(), 4096), 4096);
    std::vector<uint8_t> got(8192);
    EXPECT_EQ(read(dev.dongle(), got.data(), got.size()), 4096);
    got.resize(4096);
    EXPECT_EQ(got, message);
    EXPECT_EQ(HID_Write(-1, message.data(), 4096), -1);
}

TEST(HidRaw, DevicesAreOpenedUnderTheRoot)
{
    TempDir root;
    ASSERT_TRUE(root.made());
    root.write("dev/hidraw3", "");
    ScopedEnv box_root("BOX_ROOT", root.path());
    int fd = HID_DevOpen(3);
    ASSERT_GE(fd, 0);
    uint8_t byte = 0x42;
    EXPECT_EQ(HID_Write(fd, &byte, 1), 1);
    close(fd);
    EXPECT_EQ(root.read("dev/hidraw3"), "B");
    EXPECT_EQ(HID_DevOpen(4), -1);
}

} // namespace
