// The check of the USB disks at start, end to end: an image found on a disk
// is written before the box goes on, and the box then stays in its update
// state without starting its sibling program; an image whose items cannot
// all be written is not taken for done, and the box goes on; boot pictures
// of thousands of scans do not hold the check.
#include <gtest/gtest.h>
#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "box_harness.h"
#include "common/firmware_image.h"
#include "common/jpeg_scans.h"
#include "common/program.h"
#include "common/temp_dir.h"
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

// The CPU time the box's thread named `name` has taken, in seconds.
double thread_cpu_seconds(const BoxProcess& box, const std::string& name)
{
    const std::string tasks = "/proc/" + std::to_string(box.host_pid()) + "/task";
    DIR* dir = opendir(tasks.c_str());
    if (!dir) return 0;
    double seconds = 0;
    while (struct dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        const std::string task = tasks + "/" + entry->d_name;
        if (TempDir::read_file(task + "/comm") != name + "\n") continue;
        // utime and stime are the 12th and 13th fields after the name.
        std::string stat = TempDir::read_file(task + "/stat");
        size_t at = stat.rfind(')');
        for (int field = 0; at != std::string::npos && field < 12; ++field) at = stat.find(' ', at + 1);
        if (at == std::string::npos) continue;
        char* end = nullptr;
        unsigned long long user = strtoull(stat.c_str() + at, &end, 10);
        unsigned long long system = strtoull(end, nullptr, 10);
        seconds += double(user + system) / double(sysconf(_SC_CLK_TCK));
    }
    closedir(dir);
    return seconds;
}

// Boot pictures of 4096x4096 made of 3,000 scans each (on the old code,
// 11 s of decoding a picture on an idle PC, again on each of the thirty
// passes): each is refused at once and judged once, and the check of the
// disks ends after its thirty passes of a second, when the sibling program
// starts.
TEST(UsbUpdate, BootPicturesOfThousandsOfScansDoNotHoldTheCheck)
{
    if (!installed("jpegtran")) GTEST_SKIP() << "jpegtran is needed";
    TempDir files;
    ProgramRun made = run_program({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                                   "color=c=0x3060c0:s=4096x4096", "-frames:v", "1", "-y", files.path("flat.jpg")});
    ASSERT_EQ(made.status, 0) << made.err;
    ProgramRun progressive =
        run_program({"jpegtran", "-progressive", "-outfile", files.path("progressive.jpg"), files.path("flat.jpg")});
    ASSERT_EQ(progressive.status, 0) << progressive.err;
    const std::string real = TempDir::read_file(files.path("progressive.jpg"));
    const std::vector<uint8_t> scans = with_empty_scans(std::vector<uint8_t>(real.begin(), real.end()), 3000);
    TestRoot root;
    std::filesystem::create_directories(root.path("/media/usb0/update"));
    for (const char* name : {"logo", "home"})
        root.write(std::string("/media/usb0/update/") + name + ".jpg", std::string(scans.begin(), scans.end()));
    const std::string old_logo = root.read("/picture/logo.jpg");
    BoxProcess box(root);

    const auto start = std::chrono::steady_clock::now();
    const bool started = wait_until([&] { return root.ran("ZD310K_rk3566"); }, 90s);
    char figures[128];
    snprintf(figures, sizeof figures, "the sibling program %s after %.1f s, the update thread took %.2f s of CPU",
             started ? "started" : "had not started",
             std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
             thread_cpu_seconds(box, "updatethread"));
    printf("%s\n", figures);
    EXPECT_TRUE(started) << figures << "\n" << box.output();
    const std::string log = box.output();
    for (const char* name : {"logo", "home"}) {
        const std::string refusal = root.path(std::string("/media/usb0/update/") + name + ".jpg") +
                                    " refused: more than 64 scans";
        const size_t first = log.find(refusal);
        EXPECT_NE(first, std::string::npos) << log;
        EXPECT_EQ(log.find(refusal, first + 1), std::string::npos) << "judged more than once: " << name;
    }
    EXPECT_EQ(root.read("/picture/logo.jpg"), old_logo);
    EXPECT_TRUE(box.running());
}

} // namespace
