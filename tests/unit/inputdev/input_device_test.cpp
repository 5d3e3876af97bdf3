// Fake input devices as the box sees them through the input device layer:
// the description in the sidecar answers the device requests, what the far
// end sends is read whole, a grab shows as its file; a FIFO carries input
// only; a character device goes to the kernel.
#include "input/input_device.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/hidraw.h>
#include <linux/input.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/temp_dir.h"
#include "input/fake_device.h"

namespace {

using namespace std::chrono_literals;

// A mouse: buttons left, right and middle, axes X, Y and the wheel.
FakeDeviceInfo mouse()
{
    // bits maps an event type to the codes the device has; EV_SYN is reported as well, as the type
    // bitmap below shows.
    FakeDeviceInfo info;
    info.name = "Fake USB Mouse";
    info.bus = 0x03;
    info.vendor = 0x046d;
    info.product = 0xc077;
    info.version = 0x0111;
    info.bits[EV_KEY] = {272, 273, 274};
    info.bits[EV_REL] = {0, 1, 8};
    return info;
}

// Bit n lives in byte n/8 at position n%8; for 0x35, which is 53, that is byte 6, bit 5.
bool bit(const std::vector<uint8_t>& bytes, int n) { return bytes[n / 8] & (1 << (n % 8)); }

TEST(InputDevice, FakeEventDeviceAnswersFromItsDescription)
{
    TempDir dir;
    FakeDeviceInfo info = mouse();
    // The braces follow input_absinfo's order: value, minimum, maximum, fuzz, flat, resolution.
    info.abs[0x35] = {0, 0, 4095, 2, 3, 40};
    info.props = {1};
    FakeInputDevice device(dir.path("event4"), info);
    ASSERT_TRUE(device.ok());
    int fd = input_open(device.path().c_str(), O_RDONLY);
    ASSERT_GE(fd, 0) << strerror(errno);
    // wait_opened(n) waits until the device sees n open connections.
    EXPECT_TRUE(device.wait_opened(1, 10s));

    int version = 0;
    EXPECT_EQ(input_ioctl(fd, EVIOCGVERSION, &version), 0);
    EXPECT_EQ(version, 0x010001);
    input_id id = {};
    EXPECT_EQ(input_ioctl(fd, EVIOCGID, &id), 0);
    EXPECT_EQ(id.bustype, 0x03);
    EXPECT_EQ(id.vendor, 0x046d);
    EXPECT_EQ(id.product, 0xc077);
    EXPECT_EQ(id.version, 0x0111);
    char name[256] = {};
    // The name has 14 characters; the count includes its terminating NUL.
    EXPECT_EQ(input_ioctl(fd, EVIOCGNAME(sizeof name), name), 15); // the text and its end
    EXPECT_STREQ(name, "Fake USB Mouse");
    char small[5] = {};
    // With a length of 4, only "Fake" is copied, and the fifth, zeroed byte ends the string.
    EXPECT_EQ(input_ioctl(fd, EVIOCGNAME(4), small), 4);
    EXPECT_STREQ(small, "Fake");

    std::vector<uint8_t> types(4), keys(KEY_MAX / 8 + 1), rel(2), abs(8), props(4);
    EXPECT_EQ(input_ioctl(fd, EVIOCGBIT(0, types.size()), types.data()), 4);
    // Bits 0 to 3 are EV_SYN, EV_KEY, EV_REL and EV_ABS; the return is the full length asked for.
    EXPECT_EQ(types[0], 0x0F) << "EV_SYN, EV_KEY, EV_REL, EV_ABS";
    EXPECT_EQ(input_ioctl(fd, EVIOCGBIT(EV_KEY, keys.size()), keys.data()), static_cast<int>(keys.size()));
    // 272 / 8 = 34, and codes 272 to 274 are bits 0 to 2 of that byte, giving 0x07.
    EXPECT_EQ(keys[34], 0x07) << "codes 272, 273 and 274";
    for (size_t i = 0; i < keys.size(); ++i)
        if (i != 34) {
            ASSERT_EQ(keys[i], 0) << i;
        }
    EXPECT_EQ(input_ioctl(fd, EVIOCGBIT(EV_REL, rel.size()), rel.data()), 2);
    // Codes 0 and 1 fall in byte 0, and the wheel's code 8 is bit 0 of byte 1.
    EXPECT_EQ(rel[0], 0x03);
    EXPECT_EQ(rel[1], 0x01);
    EXPECT_EQ(input_ioctl(fd, EVIOCGBIT(EV_ABS, abs.size()), abs.data()), 8);
    EXPECT_TRUE(bit(abs, 0x35));
    EXPECT_EQ(input_ioctl(fd, EVIOCGPROP(props.size()), props.data()), 4);
    EXPECT_EQ(props[0], 0x02);
    input_absinfo axis = {};
    EXPECT_EQ(input_ioctl(fd, EVIOCGABS(0x35), &axis), 0);
    EXPECT_EQ(axis.maximum, 4095);
    EXPECT_EQ(axis.fuzz, 2);
    EXPECT_EQ(axis.flat, 3);
    EXPECT_EQ(axis.resolution, 40);
    // An axis the description lacks still succeeds, with a zeroed absinfo.
    EXPECT_EQ(input_ioctl(fd, EVIOCGABS(0x36), &axis), 0);
    EXPECT_EQ(axis.maximum, 0) << "an axis it does not have";
    // An event device refuses hidraw requests.
    EXPECT_EQ(input_ioctl(fd, HIDIOCGRAWINFO, &id), -1);
    EXPECT_EQ(errno, ENOTTY);

    // A grab shows as its file until released, and closing releases it.
    EXPECT_FALSE(device.grabbed());
    EXPECT_EQ(input_ioctl(fd, EVIOCGRAB, reinterpret_cast<void*>(1)), 0);
    EXPECT_TRUE(device.grabbed());
    // A second grab while one is held fails; a null argument releases it.
    EXPECT_EQ(input_ioctl(fd, EVIOCGRAB, reinterpret_cast<void*>(1)), -1);
    EXPECT_EQ(input_ioctl(fd, EVIOCGRAB, nullptr), 0);
    EXPECT_FALSE(device.grabbed());
    // Grabbed again here so that the close below is what releases it.
    EXPECT_EQ(input_ioctl(fd, EVIOCGRAB, reinterpret_cast<void*>(1)), 0);

    // Events arrive as whole records, one message per read.
    ASSERT_TRUE(device.send_events({input_record(EV_REL, REL_X, -5), input_record(EV_SYN, SYN_REPORT, 0)}));
    input_event got[4] = {};
    // Both records come back from a single read.
    EXPECT_EQ(input_read(fd, got, sizeof got), static_cast<ssize_t>(2 * sizeof(input_event)));
    EXPECT_EQ(got[0].type, EV_REL);
    EXPECT_EQ(got[0].code, REL_X);
    EXPECT_EQ(got[0].value, -5);
    EXPECT_EQ(got[1].type, EV_SYN);

    EXPECT_EQ(input_close(fd), 0);
    EXPECT_FALSE(device.grabbed());
    EXPECT_TRUE(device.wait_opened(0, 10s));
    EXPECT_EQ(device.open_count(), 1);
}

TEST(InputDevice, FakeHidrawDeviceGivesItsDescriptorAndTakesWrites)
{
    TempDir dir;
    FakeDeviceInfo info;
    info.name = "Fake Dongle";
    info.bus = 0x03;
    info.vendor = 0x15a2;
    info.product = 0xbd82;
    info.descriptor = {0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0xC0};
    FakeInputDevice device(dir.path("hidraw1"), info);
    ASSERT_TRUE(device.ok());
    int fd = input_open(device.path().c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    int size = 0;
    EXPECT_EQ(input_ioctl(fd, HIDIOCGRDESCSIZE, &size), 0);
    EXPECT_EQ(size, 7);
    hidraw_report_descriptor descriptor = {};
    descriptor.size = 7;
    EXPECT_EQ(input_ioctl(fd, HIDIOCGRDESC, &descriptor), 0);
    EXPECT_EQ(std::vector<uint8_t>(descriptor.value, descriptor.value + 7), info.descriptor);
    descriptor.size = 8;
    EXPECT_EQ(input_ioctl(fd, HIDIOCGRDESC, &descriptor), -1) << "more than it has";
    hidraw_devinfo raw = {};
    EXPECT_EQ(input_ioctl(fd, HIDIOCGRAWINFO, &raw), 0);
    EXPECT_EQ(raw.bustype, 3u);
    // hidraw_devinfo holds vendor and product as signed 16-bit fields, so they are cast before
    // comparing.
    EXPECT_EQ(static_cast<uint16_t>(raw.vendor), 0x15a2);
    EXPECT_EQ(static_cast<uint16_t>(raw.product), 0xbd82);
    char name[64] = {};
    // "Fake Dongle" has 11 characters plus its NUL.
    EXPECT_EQ(input_ioctl(fd, HIDIOCGRAWNAME(sizeof name), name), 12);
    EXPECT_STREQ(name, "Fake Dongle");

    std::vector<uint8_t> message(4096, 0x11);
    // A 4096-byte write reaches the device as one message.
    EXPECT_EQ(input_write(fd, message.data(), message.size()), 4096);
    auto received = device.receive(10s);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0], message);
    ASSERT_TRUE(device.send(std::vector<uint8_t>{1, 2, 3}));
    uint8_t report[16];
    EXPECT_EQ(input_read(fd, report, sizeof report), 3);

    // The device unplugged: the box reads its end.
    device.drop_connections();
    // A read of 0 is how the box sees the far end gone.
    EXPECT_EQ(input_read(fd, report, sizeof report), 0);
    input_close(fd);
}

TEST(InputDevice, FifoCarriesInputOnly)
{
    TempDir dir;
    const std::string path = dir.path("event5");
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    // The sidecar takes the device's name with ".info" added. Its lines are a key followed by
    // fields; the id line has four numbers.
    dir.write("event5.info", "name Fifo Keyboard   # a comment\nid 3 1 2 3\nbits 1 30 31\n");
    int fd = input_open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    char name[32] = {};
    input_ioctl(fd, EVIOCGNAME(sizeof name), name);
    EXPECT_STREQ(name, "Fifo Keyboard   # a comment") << "a name runs to the end of its line";
    int writer = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    input_event e = input_record(EV_KEY, 30, 1);
    ASSERT_EQ(write(writer, &e, sizeof e), static_cast<ssize_t>(sizeof e));
    input_event got = {};
    EXPECT_EQ(input_read(fd, &got, sizeof got), static_cast<ssize_t>(sizeof got));
    EXPECT_EQ(got.code, 30);
    // A FIFO opens for input only, so a write fails with EBADF.
    EXPECT_EQ(input_write(fd, &e, sizeof e), -1);
    EXPECT_EQ(errno, EBADF);
    close(writer);
    input_close(fd);
}

TEST(InputDevice, MalformedOrMissingDescriptionDoesNotOpen)
{
    TempDir dir;
    const std::string path = dir.path("event6");
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    // A FIFO without a sidecar description does not open.
    EXPECT_EQ(input_open(path.c_str(), O_RDONLY), -1);
    EXPECT_EQ(errno, ENODEV);
    // Each text is wrong in one way: a code above KEY_MAX, fewer abs fields than below, an id with
    // three numbers instead of four, a bad descriptor, and an unknown key.
    for (const char* text : {"bits 1 70000\n", "abs 0 1\n", "id 1 2 3\n", "descriptor 1ff\n", "colour red\n"}) {
        dir.write("event6.info", text);
        EXPECT_EQ(input_open(path.c_str(), O_RDONLY), -1) << text;
        EXPECT_EQ(errno, ENODEV) << text;
    }
    FakeDeviceInfo info;
    std::string error;
    // In the text the value comes last, after minimum, maximum, fuzz, flat and resolution, unlike
    // the brace order above.
    EXPECT_EQ(parse_fake_info("name x\nabs 1 -5 5 0 0 0 2\nbits 2 0 1\n", info, &error), 0);
    EXPECT_EQ(info.abs[1].minimum, -5);
    EXPECT_EQ(info.abs[1].value, 2);
    // EV_SYN is always present; EV_REL comes from the bits line and EV_ABS from the abs line.
    EXPECT_EQ((info.types()), (std::set<int>{EV_SYN, EV_REL, EV_ABS}));
    EXPECT_EQ(parse_fake_info("name x\nprop 99\n", info, &error), -1);
    // The error names the offending line as it was written.
    EXPECT_EQ(error, "prop 99");
}

TEST(InputDevice, CharacterDeviceGoesToTheKernel)
{
    // /dev/null is no input device: the kernel refuses the request.
    int fd = input_open("/dev/null", O_RDONLY);
    ASSERT_GE(fd, 0);
    int version = 0;
    EXPECT_EQ(input_ioctl(fd, EVIOCGVERSION, &version), -1);
    EXPECT_EQ(errno, ENOTTY);
    char byte;
    // /dev/null reads as end of file.
    EXPECT_EQ(input_read(fd, &byte, 1), 0);
    EXPECT_EQ(input_close(fd), 0);
    // A path that does not exist fails to open.
    EXPECT_EQ(input_open("/nonexistent/event4", O_RDONLY), -1);
}

} // namespace
