// The hidraw helpers on a datagram socket pair standing in for a device:
// what HID_Read makes of each kind of report, HID_Write's count, and opening
// a device under the root; on fake devices with descriptors written out
// from the USB HID standard: the first usage, and the device HID_ModInit
// keeps.
#include "miracast/hidraw.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <filesystem>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <vector>

#include "common/hid_descriptors.h"
#include "common/log_capture.h"
#include "common/temp_dir.h"
#include "input/fake_device.h"
#include "input/input_device.h"

namespace {

// Stands in for a hidraw device with a SOCK_SEQPACKET pair: the code under test reads and writes
// box(), the test plays the device on dongle(). Seqpacket keeps each write as one datagram with
// its boundaries, so one read sees exactly one report.
class Device {
public:
    // If socketpair fails, both fds stay -1, so the destructor closes nothing and ok() reports the
    // failure.
    Device() { ok_ = socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds_) == 0; }
    ~Device()
    {
        for (int fd : fds_)
            if (fd >= 0) close(fd);
    }
    bool ok() const { return ok_; }
    int box() const { return fds_[0]; }
    int dongle() const { return fds_[1]; }
    // Setting the slot to -1 stops the destructor from closing the same fd again; box() then reads
    // end-of-file.
    void close_dongle()
    {
        close(fds_[1]);
        fds_[1] = -1;
    }

private:
    int fds_[2] = {-1, -1};
    bool ok_ = false;
};

// Fills the report with 0x5A and puts AA BB CC DD in front only when magic is set and there is
// room, so report(3, true) would carry no magic at all.
std::vector<uint8_t> report(size_t size, bool magic)
{
    std::vector<uint8_t> bytes(size, 0x5A);
    if (magic && size >= 4) bytes[0] = 0xAA, bytes[1] = 0xBB, bytes[2] = 0xCC, bytes[3] = 0xDD;
    return bytes;
}

// By the table, a report with the magic is returned at its length up to 1024 (2000 becomes 1024).
// Without it, 3 to 64 bytes give -1 while 65 bytes are returned, and an empty report gives 0.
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
        // A fresh pair for each case, so a datagram left over from one case is never read by the
        // next.
        Device dev;
        ASSERT_TRUE(dev.ok());
        ASSERT_EQ(write(dev.dongle(), c.sent.data(), c.sent.size()), static_cast<ssize_t>(c.sent.size()));
        // Sixteen zeroed bytes past kHidReadSize catch any write by HID_Read beyond the size it is
        // given.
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
    // Nothing is sent, so only the timeout ends the read; 990 ms rather than 1000 leaves room for
    // clock granularity.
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
    // With the peer closed, the read sees end-of-file, which comes back as 0, the same as a
    // timeout.
    EXPECT_EQ(HID_Read(dev.box(), buf), 0);
}

TEST(HidRaw, WriteSendsOneReportOfTheGivenLength)
{
    Device dev;
    ASSERT_TRUE(dev.ok());
    std::vector<uint8_t> message = report(4096, true);
    // 4096 bytes, four times the read size: writing does not cut a report to kHidReadSize.
    EXPECT_EQ(HID_Write(dev.box(), message.data(), 4096), 4096);
    std::vector<uint8_t> got(8192);
    // An 8192-byte buffer would show a longer datagram as a larger count.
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
    // The path is taken under BOX_ROOT, so an empty regular file serves as hidraw3; the byte
    // written to it reads back as "B".
    int fd = HID_DevOpen(3);
    ASSERT_GE(fd, 0);
    uint8_t byte = 0x42;
    EXPECT_EQ(HID_Write(fd, &byte, 1), 1);
    close(fd);
    EXPECT_EQ(root.read("dev/hidraw3"), "B");
    EXPECT_EQ(HID_DevOpen(4), -1);
}

// Fake hidraw devices under a root: a descriptor and ids each.
class HidDevices : public ::testing::Test {
protected:
    // BOX_ROOT points at the temporary root so opens find dev/hidraw<n> there; TearDown unsets the
    // variable rather than restoring an earlier value.
    void SetUp() override
    {
        ASSERT_TRUE(root_.made());
        std::filesystem::create_directories(root_.path("dev"));
        setenv("BOX_ROOT", root_.path().c_str(), 1);
    }
    void TearDown() override { unsetenv("BOX_ROOT"); }

    FakeInputDevice& plug(int n, const std::vector<uint8_t>& descriptor, uint16_t vendor, uint16_t product)
    {
        FakeDeviceInfo info;
        info.name = "hid" + std::to_string(n);
        info.bus = 3;
        info.vendor = vendor;
        info.product = product;
        info.descriptor = descriptor;
        // The old device in the slot is destroyed before the new one is made on the same path.
        devices_[n].reset();
        devices_[n] = std::make_unique<FakeInputDevice>(root_.path("dev/hidraw" + std::to_string(n)), info);
        EXPECT_TRUE(devices_[n]->ok());
        return *devices_[n];
    }
    // The product of the device behind a descriptor.
    static int product_of(int fd)
    {
        uint16_t product = 0;
        // Only the product is asked for. -1 on failure can match no product, so a bad fd fails the
        // comparisons.
        return HID_GetRawInfo(fd, nullptr, nullptr, &product) == 0 ? product : -1;
    }

    TempDir root_;
    // Slots for hidraw0 to hidraw3; plug indexes without a check, so n must stay in 0..3.
    std::unique_ptr<FakeInputDevice> devices_[4];
};

// On success the result is the descriptor's length and usage is the data byte of the first Usage
// item (tag 09). With no such item, the result is 0 and usage keeps its 0xEE sentinel.
TEST_F(HidDevices, FirstUsageOfTheDescriptor)
{
    struct Case {
        const char* what;
        std::vector<uint8_t> descriptor;
        int result;
        uint8_t usage;
    } cases[] = {
        {"boot keyboard", kBootKeyboard, static_cast<int>(kBootKeyboard.size()), 6},
        {"boot mouse", kBootMouse, static_cast<int>(kBootMouse.size()), 2},
        {"touch screen", kTouchScreen, static_cast<int>(kTouchScreen.size()), 4},
        // Usage Page (Buttons) holds a 09 as its data: not a Usage item.
        {"a 09 as data only", {0x05, 0x09, 0xA1, 0x01, 0xC0}, 0, 0xEE},
        {"one byte", {0xC0}, 0, 0xEE},
        {"a usage with no data byte", {0x08, 0x09}, 0, 0xEE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        plug(0, c.descriptor, 1, 1);
        int fd = HID_DevOpen(0);
        ASSERT_GE(fd, 0);
        uint8_t usage = 0xEE;
        EXPECT_EQ(HID_GetDescUsage(fd, &usage), c.result);
        EXPECT_EQ(usage, c.usage);
        HID_ModUnInit(fd);
    }
    // No descriptor at all is not read.
    plug(0, {}, 1, 1);
    int fd = HID_DevOpen(0);
    uint8_t usage = 0;
    // An empty descriptor gives -1, not 0, so "unreadable" is told apart from "no usage".
    EXPECT_EQ(HID_GetDescUsage(fd, &usage), -1);
    HID_ModUnInit(fd);
    // Nor a device that has none to give.
    EXPECT_EQ(HID_GetDescUsage(-1, &usage), -1);
}

// By the table, hidraw0 is kept when its vendor is 0x15a2, whatever follows. Otherwise a touch
// screen wins over a mouse, the later of two mice wins (K, M, M keeps 2), and with neither hidraw0
// is kept. g_hidraw ends at 2 with three devices and at 0 with one or none.
TEST_F(HidDevices, ModInitKeepsTheDongleATouchScreenOrAMouse)
{
    const std::vector<uint8_t>& K = kBootKeyboard;
    const std::vector<uint8_t>& M = kBootMouse;
    const std::vector<uint8_t>& T = kTouchScreen;
    struct Case {
        const char* what;
        std::vector<std::vector<uint8_t>> devices; // hidraw0.. (products 0x100 + n)
        uint16_t vendor0;
        uint16_t product0;
        int kept; // hidraw number, -1 for none
        int extra;
    } cases[] = {
        {"the dongle first, whatever follows", {K, T, M}, 0x15a2, 0xbd82, 0, 2},
        {"a touch screen third", {K, M, T}, 1, 0x100, 2, 2},
        {"a touch screen second before a mouse third", {K, T, M}, 1, 0x100, 1, 2},
        {"a touch screen first (not the dongle)", {T, M, M}, 0x15a2, 0x100, 0, 2},
        {"a mouse third", {K, M, M}, 1, 0x100, 2, 2},
        {"a mouse second", {K, M, K}, 1, 0x100, 1, 2},
        {"neither", {K, K, K}, 1, 0x100, 0, 2},
        {"one device", {M}, 1, 0x100, 0, 0},
        {"no hidraw0", {}, 1, 0x100, -1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Clearing every slot removes the previous case's devices, so a shorter list leaves no
        // stale hidraw behind.
        for (auto& d : devices_) d.reset();
        for (size_t n = 0; n < c.devices.size(); ++n)
            plug(static_cast<int>(n), c.devices[n], n == 0 ? c.vendor0 : 1,
                 n == 0 ? c.product0 : static_cast<uint16_t>(0x100 + n));
        int fd = -1;
        std::string out;
        {
            // The scope ends the capture before the assertions, so only HID_ModInit's own lines
            // are checked.
            LogCapture log(Logger::DEBUG, LogCapture::kEveryLine);
            fd = HID_ModInit();
            out = log.messages();
        }
        EXPECT_EQ(g_hidraw, c.extra);
        if (c.kept < 0) {
            EXPECT_EQ(fd, -1);
            EXPECT_NE(out.find("------HID_ModInit open"), std::string::npos) << out;
            continue;
        }
        ASSERT_GE(fd, 0) << out;
        // The kept device is identified by its product, because fd numbers do not follow hidraw
        // numbers.
        EXPECT_EQ(product_of(fd), c.kept == 0 ? c.product0 : 0x100 + c.kept);
        EXPECT_NE(out.find("\n------HID_ModInit return fd " + std::to_string(fd) + "...\n"), std::string::npos)
            << out;
        // The others were closed, the kept one is still open.
        for (size_t n = 0; n < c.devices.size(); ++n)
            EXPECT_TRUE(devices_[n]->wait_opened(static_cast<int>(n) == c.kept ? 1 : 0, std::chrono::seconds(10))) << n;
        HID_ModUnInit(fd);
    }
}

// With g_hidraw at 1, the candidates are hidraw2 and hidraw3. Vendor 0x15a2 on hidraw2 takes it;
// any other vendor passes to hidraw3; with hidraw3 gone, the result is -1.
TEST_F(HidDevices, ModInit2TakesTheDongleOrTheNextDevice)
{
    g_hidraw = 1;
    plug(2, kBootMouse, 0x15a2, 0x0001);
    plug(3, kBootKeyboard, 1, 0x0003);
    int fd = HID_ModInit2();
    EXPECT_EQ(product_of(fd), 0x0001) << "the dongle's vendor";
    HID_ModUnInit(fd);
    plug(2, kBootMouse, 1, 0x0002);
    fd = HID_ModInit2();
    EXPECT_EQ(product_of(fd), 0x0003) << "not the dongle: the next one";
    HID_ModUnInit(fd);
    // The passed-over hidraw2 is not left open.
    EXPECT_TRUE(devices_[2]->wait_opened(0, std::chrono::seconds(10)));
    devices_[3].reset();
    EXPECT_EQ(HID_ModInit2(), -1);
}

} // namespace
