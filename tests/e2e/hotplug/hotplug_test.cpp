// Device events end to end: the test plugs a monitor, a casting dongle and a
// USB disk in and out by changing the root's device files and sending the
// kernel's event text with send_uevent, and sees the screen, the dongle and
// the box's log follow.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "box_harness.h"
#include "boxroot/root_socket.h"
#include "common/program.h"
#include "drm/virtual_screen.h"
#include "home_picture.h"
#include "unit/hotplug/fake_dongle.h"

using namespace e2e;

namespace {

const char* const kCardChange = "change@/devices/platform/display-subsystem/drm/card0";
const std::string kUsbBlock = "@/devices/platform/fd000000.usb/usb2/2-1/2-1:1.0/host0/target0:0:0/0:0:0:0/block/";

bool send_uevent(const TestRoot& root, const std::vector<std::string>& words)
{
    std::vector<std::string> args = {SEND_UEVENT, "-r", root.dir()};
    args.insert(args.end(), words.begin(), words.end());
    return run_program(args, 10s).status == 0;
}

bool screen_is(const TestRoot& root, unsigned width, unsigned height)
{
    VirtualScreen screen;
    return read_virtual_screen(root.path("/tmp/vdrm/screen"), screen) == 0 && screen.width == width &&
           screen.height == height;
}

int count_of(const std::string& text, const std::string& part)
{
    int count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

// Started and settled: the pid file is written and the watchers listen.
bool started(const TestRoot& root, const BoxProcess& box)
{
    return wait_until([&] { return root.exists("/tmp/VKT305.pid") && root.exists("/run/uevent") && box.running(); },
                      30s);
}

TEST(Hotplug, MonitorPluggedAfterStartUpShowsItsPreferredMode)
{
    TestRoot root;
    root.write("/sys/class/drm/card0-HDMI-A-1/status", "disconnected\n");
    root.write("/sys/class/drm/card0-HDMI-A-1/modes", "");
    BoxProcess box(root);
    ASSERT_TRUE(started(root, box)) << box.output();
    ASSERT_TRUE(wait_until([&] { return screen_is(root, 1920, 1080); }, 10s)) << box.output();

    root.write("/sys/class/drm/card0-HDMI-A-1/modes", "1280x720 60 preferred\n1920x1080 60\n");
    root.write("/sys/class/drm/card0-HDMI-A-1/status", "connected\n");
    // Events are taken once start-up is done, five seconds after the pid
    // file: the change is sent until the screen follows.
    ASSERT_TRUE(wait_until(
        [&] {
            send_uevent(root, {kCardChange, "ACTION=change", "DEVPATH=/devices/platform/display-subsystem/drm/card0"});
            return wait_until([&] { return screen_is(root, 1280, 720); }, 1s);
        },
        30s))
        << box.output();
    // Once plugged in, a further change event picks no new mode.
    root.write("/sys/class/drm/card0-HDMI-A-1/modes", "1024x768 60 preferred\n");
    ASSERT_TRUE(send_uevent(root, {kCardChange}));
    ASSERT_TRUE(wait_until([&] { return count_of(box.output(), " CurStatus 1 mHdmiPreStatus 1") >= 1; }, 10s))
        << box.output();
    EXPECT_TRUE(screen_is(root, 1280, 720));
}

// Sends the display's change event until the box has logged `seen`: events
// are taken only once start-up is done.
bool card_change_until(const TestRoot& root, const BoxProcess& box, const std::string& seen)
{
    return wait_until(
        [&] {
            send_uevent(root, {kCardChange});
            return wait_until([&] { return box.output().find(seen) != std::string::npos; }, 1s);
        },
        30s);
}

// The corner of the screen where a cursor left at the origin would sit.
bool corner_as(const VirtualScreen& now, const VirtualScreen& then, std::string* seen)
{
    if (now.width != then.width || now.height != then.height) return false;
    for (uint32_t y = 0; y < 32; ++y)
        for (uint32_t x = 0; x < 32; ++x) {
            const uint32_t a = now.rgb(x, y), b = then.rgb(x, y);
            for (int shift = 0; shift < 24; shift += 8)
                if (std::abs(int((a >> shift) & 0xff) - int((b >> shift) & 0xff)) > 16) {
                    char text[80];
                    snprintf(text, sizeof text, "(%u,%u) is %06x, was %06x", x, y, a, b);
                    *seen = text;
                    return false;
                }
        }
    return true;
}

// A monitor unplugged and plugged in again while nothing is shown: the
// display is set up anew and the home picture comes back as it was, with no
// cursor over its corner.
TEST(Hotplug, MonitorPluggedInAgainShowsTheHomePictureWithoutACursor)
{
    TestRoot root;
    BoxProcess box(root);
    ASSERT_TRUE(started(root, box)) << box.output();
    VirtualScreen before;
    ASSERT_TRUE(wait_until(
        [&] { return read_virtual_screen(root.path("/tmp/vdrm/screen"), before) == 0 && home_picture_shown(before); },
        30s))
        << box.output();

    root.write("/sys/class/drm/card0-HDMI-A-1/status", "disconnected\n");
    ASSERT_TRUE(card_change_until(root, box, " CurStatus 0 mHdmiPreStatus 1")) << box.output();
    root.write("/sys/class/drm/card0-HDMI-A-1/status", "connected\n");
    ASSERT_TRUE(card_change_until(root, box, " CurStatus 1 mHdmiPreStatus 0")) << box.output();
    ASSERT_TRUE(wait_until([&] { return count_of(box.output(), "#######initialize_screens ok...") >= 2; }, 30s))
        << box.output();

    VirtualScreen after;
    std::string seen;
    EXPECT_TRUE(wait_until(
        [&] {
            return read_virtual_screen(root.path("/tmp/vdrm/screen"), after) == 0 && home_picture_shown(after) &&
                   corner_as(after, before, &seen);
        },
        30s))
        << seen << "\n" << box.output();
}

// A terminal stands in for a dongle's hidraw device at /dev/hidraw<n> of the root.
void plug(const TestRoot& root, const FakeDongle& dongle, int n)
{
    std::string link = root.path("/dev/hidraw" + std::to_string(n));
    std::filesystem::remove(link);
    std::filesystem::create_symlink(dongle.device_path(), link);
}

std::string dongle_event(const char* action, int n)
{
    return std::string(action) + "@/devices/platform/fd000000.usb/usb1/1-1/1-1:1.0/0003:15A2:BD82.0001/hidraw/hidraw" +
           std::to_string(n);
}

TEST(Hotplug, DonglePluggedInIsPairedAndTheNextOneOnlyAfterItWasPulledOut)
{
    TestRoot root;
    root.write("/params/conf/etc/hostapd.conf",
               "interface=wlan0\nssid=Room \"5\";#1\nchannel=149\nwpa_passphrase=p;a#s\"s\n");
    // The settings know the same name, so start-up keeps it.
    root.set_setting("wifi_ap", "ssid", "Room \"5\";#1");
    BoxProcess box(root);
    ASSERT_TRUE(started(root, box)) << box.output();

    FakeDongle first({dongle_reply(0x11), dongle_reply(0x13)}, FakeDongle::kTerminal);
    FakeDongle second({dongle_reply(0x11), dongle_reply(0x13)}, FakeDongle::kTerminal);
    ASSERT_TRUE(first.ok() && second.ok());
    plug(root, first, 2);
    ASSERT_TRUE(send_uevent(root, {dongle_event("add", 2), "ACTION=add", "SUBSYSTEM=hidraw"}));
    ASSERT_TRUE(wait_until([&] { return first.received().size() == 2; }, 20s)) << box.output();
    const Bytes data = first.received()[1];
    // The network data as hostapd has it, quotes, ';' and '#' included.
    EXPECT_EQ(std::string(data.begin() + 32, data.begin() + 64), "Room \"5\";#1" + std::string(21, '\0'));
    EXPECT_EQ(std::string(data.begin() + 64, data.begin() + 80), "p;a#s\"s" + std::string(9, '\0'));
    EXPECT_EQ(std::string(data.begin() + 96, data.begin() + 112), "5745" + std::string(12, '\0'));
    ASSERT_TRUE(wait_until([&] { return count_of(box.output(), "pair success!!!!!!!") == 1; }, 10s));

    // While the first is in, a second one is not paired; once it is pulled
    // out, the second is (its event sent again, as a replug would).
    plug(root, second, 3);
    ASSERT_TRUE(send_uevent(root, {dongle_event("add", 3)}));
    ASSERT_TRUE(send_uevent(root, {dongle_event("remove", 2)}));
    ASSERT_TRUE(send_uevent(root, {dongle_event("add", 3)}));
    ASSERT_TRUE(wait_until([&] { return second.received().size() == 2; }, 20s)) << box.output();
    ASSERT_TRUE(wait_until([&] { return count_of(box.output(), "pair success!!!!!!!") == 2; }, 10s));
    // Each dongle heard exactly one exchange.
    EXPECT_EQ(first.received().size(), 2u);
    EXPECT_EQ(second.received().size(), 2u);
    // The passphrase never reaches the log.
    EXPECT_EQ(box.output().find("p;a#s"), std::string::npos);
}

TEST(Hotplug, UsbDiskRemovalIsHandledUnlessAFactoryResetRuns)
{
    TestRoot root;
    BoxProcess box(root);
    ASSERT_TRUE(started(root, box)) << box.output();
    // The disk watcher starts listening a moment after start-up, and an event
    // before that is not heard (as with the kernel's): one is sent until it is.
    const std::string first = "remove" + kUsbBlock + "sdb/sdb7";
    ASSERT_TRUE(wait_until(
        [&] {
            send_uevent(root, {first, "ACTION=remove"});
            return wait_until([&] { return count_of(box.output(), " usb 7 remove") > 0; }, 1s);
        },
        20s))
        << box.output();
    const size_t heard_before = box.output().size();

    ASSERT_TRUE(send_uevent(root, {"remove" + kUsbBlock + "sda/sda1", "ACTION=remove"}));
    ASSERT_TRUE(send_uevent(root, {"remove" + kUsbBlock + "sdd/sdd1", "ACTION=remove"}));
    ASSERT_TRUE(send_uevent(root, {"add" + kUsbBlock + "sdb/sdb1", "ACTION=add"}));
    ASSERT_TRUE(send_uevent(root, {"remove" + kUsbBlock + "sdc/sdc3", "ACTION=remove"}));
    ASSERT_TRUE(wait_until([&] { return count_of(box.output(), " usb 3 remove") == 1; }, 10s)) << box.output();
    const std::string out = box.output().substr(heard_before);
    EXPECT_EQ(count_of(out, " usb 1 remove"), 1);
    // Only those two (a first event sent again may still come late).
    EXPECT_EQ(count_of(out, " usb ") - count_of(out, " usb 7 remove"), 2) << out;

    // A factory reset from here on: events are dropped.
    ASSERT_TRUE(root.send_command(19, 0));
    const std::string event = "remove" + kUsbBlock + "sda/sda2";
    ASSERT_TRUE(wait_until(
        [&] {
            send_uevent(root, {event, "ACTION=remove"});
            return wait_until([&] { return count_of(box.output(), "factory reset is under way: " + event) > 0; }, 1s);
        },
        20s))
        << box.output();
    EXPECT_EQ(count_of(box.output(), " usb 2 remove"), 0);
}

// An event as the kernel sends it: its text and its key=value pairs, each
// ended by a NUL.
std::string event_bytes(const std::vector<std::string>& words)
{
    std::string bytes;
    for (const std::string& word : words) bytes.append(word).push_back('\0');
    return bytes;
}

// The text of an event reaches the log escaped: control bytes in a device
// path neither end the line nor colour a terminal. A flood of events costs
// each listener a few lines a second, and the count of the rest is told.
TEST(Hotplug, EventTextsAreLoggedEscapedAndAFloodCostsAFewLinesASecond)
{
    TestRoot root;
    BoxProcess box(root);
    ASSERT_TRUE(started(root, box)) << box.output();
    // The watchers listen a moment after start-up: each event is sent
    // until it is heard.
    const struct {
        std::string event, logged;
    } forged[] = {
        {dongle_event("add", 2) + "\x1b[31m\nFORGED-D", "/hidraw/hidraw2\\x1b[31m\\x0aFORGED-D"},
        {"remove" + kUsbBlock + "sda/sda1\x1b[31m\nFORGED-U", "block/sda/sda1\\x1b[31m\\x0aFORGED-U"},
    };
    for (const auto& f : forged)
        EXPECT_TRUE(wait_until(
            [&] {
                send_uevent(root, {f.event, "ACTION=add"});
                return wait_until([&] { return box.output().find(f.logged) != std::string::npos; }, 1s);
            },
            20s))
            << f.logged << "\n" << box.output();
    EXPECT_EQ(box.output().find("\nFORGED"), std::string::npos);
    EXPECT_EQ(box.output().find('\x1b'), std::string::npos);

    // For 2 s, as fast as the box takes them, a dongle's own input device
    // plugged in (not counted, but its text logged) and a monitor's change
    // (heard once start-up is over): a line each when logged.
    ASSERT_TRUE(wait_startup_over(root)) << box.output();
    const size_t log_before = box.output().size();
    const auto start = std::chrono::steady_clock::now();
    const std::string input_event =
        "add@/devices/platform/fd000000.usb/usb1/1-1/1-1:1.1/0003:15A2:BD82.0002/input/input7/event7";
    const std::string input = event_bytes({input_event, "ACTION=add", "SUBSYSTEM=input"});
    const std::string monitor = event_bytes({kCardChange, "ACTION=change"});
    long sent = 0;
    while (std::chrono::steady_clock::now() - start < 2s) {
        for (const std::string* event : {&input, &monitor})
            sent += send_root_datagram(root.dir(), "/run/uevent", event->data(), event->size()) == 0;
    }
    // Once a second has passed without a line held back, the next line of
    // each listener tells how many were: one more event each, a few a
    // second (fewer than the budget gives back), until then.
    const auto both_told = [&] {
        const std::string log = box.output().substr(log_before);
        return log.find("input device events ") != std::string::npos && log.find("HDMI events ") != std::string::npos;
    };
    const bool told = wait_until(
        [&] {
            send_uevent(root, {input_event});
            send_uevent(root, {kCardChange});
            return wait_until(both_told, 400ms);
        },
        30s);
    const std::string log = box.output().substr(log_before);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    printf("%ld events in 2 s: %zu bytes of log in %.1f s\n", sent, log.size(), seconds);
    EXPECT_TRUE(told) << sent << " events: " << log.size() << " bytes of log\n" << log.substr(0, 4096);
    // A burst of twenty lines and five a second for each: a few KB, where
    // a line an event is megabytes.
    EXPECT_LT(log.size(), 64u * 1024) << sent << " events: " << log.size() << " bytes of log\n" << log.substr(0, 4096);
}

} // namespace
