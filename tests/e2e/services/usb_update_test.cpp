// The check of the USB disks at start, end to end: an image found on a disk
// is written before the box goes on, and the box then stays in its update
// state without starting its sibling program.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "box_harness.h"
#include "common/firmware_image.h"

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

} // namespace
