// The check of the USB disks at start, end to end: an image found on a disk
// is written before the box goes on, and the box then stays in its update
// state without starting its sibling program; an image whose items cannot
// all be written is not taken for done, and the box goes on.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "box_harness.h"
#include "common/firmware_image.h"
#include "drm/virtual_screen.h"
#include "home_picture.h"

using namespace e2e;

namespace {

TEST(UsbUpdate, AnImageOnADiskAtStartIsWrittenAndTheSiblingProgramNotStarted)
{
    TestRoot root;
    ASSERT_TRUE(fw_image::make_partitions(root.path("/dev/block/by-name"), fw_image::good_layout()));
    root.write("/dev/mmcblk0", "");
    ASSERT_EQ(truncate(root.path("/dev/mmcblk0").c_str(), 0x40000 * 512), 0);
    std::filesystem::create_directories(root.path("/media/usb1/update"));
    root.write("/media/usb1/update/update_rk3566.img", fw_image::make_image(fw_image::good_layout()));
    BoxProcess box(root);

    // Every item is written, the picture partition last.
    ASSERT_TRUE(wait_until([&] { return root.read("/dev/block/by-name/picture") == "PICTURE"; }, 60s))
        << box.output();
    EXPECT_EQ(root.read("/dev/block/by-name/boot"), std::string(3000, 'K'));
    EXPECT_EQ(root.read("/dev/block/by-name/params"), "PARAMS");
    EXPECT_EQ(root.read("/dev/block/by-name/parameter").substr(512, 8), "EFI PART");
    // The writers were stopped and the root made read-only first.
    EXPECT_TRUE(root.ran("killall hostapd"));
    EXPECT_TRUE(root.ran("mount -o remount,ro /"));
    // The update thread ends there, without starting the sibling program.
    ASSERT_TRUE(wait_until([&] { return box.output().find("quit... - update_thread.cpp") != std::string::npos; }, 30s))
        << box.output();
    EXPECT_FALSE(root.ran("ZD310K_rk3566"));
    EXPECT_TRUE(box.running());
}

// Three of the five items have no partition: the two that have one are
// written, each failed item is named in the log, and the update ends as
// failed, shown as a refused image is (the home picture back, the red LED
// off), with no restart asked; the box goes on, its sibling program
// started, so that a corrected disk or an upload can try again.
TEST(UsbUpdate, AnImageWhoseItemsCannotAllBeWrittenIsNotDoneAndTheBoxGoesOn)
{
    TestRoot root;
    const std::string dev = "/dev/block/by-name/";
    ASSERT_TRUE(fw_image::make_partitions(root.path(dev), fw_image::good_layout()));
    const char* missing[] = {"parameter", "bootloader", "params"};
    for (const char* item : missing) root.remove(dev + item);
    std::filesystem::create_directories(root.path("/media/usb0/update"));
    root.write("/media/usb0/update/update_rk3566.img", fw_image::make_image(fw_image::good_layout()));
    BoxProcess box(root);

    ASSERT_TRUE(wait_until([&] { return root.ran("ZD310K_rk3566"); }, 90s)) << box.output();
    EXPECT_EQ(root.read(dev + "boot"), std::string(3000, 'K'));
    EXPECT_EQ(root.read(dev + "picture"), "PICTURE");
    const std::string log = box.output();
    for (const char* item : missing) {
        EXPECT_FALSE(root.exists(dev + item)) << item;
        EXPECT_NE(log.find(std::string(item) + " failed!!!"), std::string::npos) << item << "\n" << log;
    }
    EXPECT_NE(log.find("update failed, not written: parameter bootloader params"), std::string::npos) << log;
    EXPECT_EQ(log.find("end update"), std::string::npos) << log;
    for (const std::string& line : root.commands()) EXPECT_EQ(line.find("reboot"), std::string::npos) << line;
    // The copy in RAM is let go; the box shows its home picture again, and
    // its red LED goes out.
    EXPECT_FALSE(root.exists("/tmp/update_rk3566.img"));
    EXPECT_TRUE(wait_until([&] { return root.read("/sys/class/leds/red_led/brightness") == "0"; }, 10s));
    VirtualScreen screen;
    EXPECT_TRUE(wait_until(
        [&] { return read_virtual_screen(root.path("/tmp/vdrm/screen"), screen) == 0 && home_picture_shown(screen); },
        30s))
        << box.output();
    EXPECT_TRUE(box.running());
}

} // namespace
