// The check of the USB disks at start, end to end: an image found on a disk
// is written before the box goes on, and the box then stays in its update
// state without starting its sibling program; an image whose items cannot
// all be written is not taken for done, and the box goes on; boot pictures
// of thousands of scans and a damaged image do not hold the check.
#include <gtest/gtest.h>
#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "box_harness.h"
#include "common/firmware_image.h"
#include "common/jpeg_scans.h"
#include "common/media_tools.h"
#include "common/program.h"
#include "common/temp_dir.h"
#include "drm/virtual_screen.h"
#include "flat_picture.h"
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

// How often the box's log holds `line`.
size_t times_logged(const std::string& log, const std::string& line)
{
    size_t times = 0;
    for (size_t at = 0; (at = log.find(line, at)) != std::string::npos; at += line.size()) ++times;
    return times;
}

// When the box's log first holds `text`: the time of day of that line
// ("20261215 12:18:59.861081 CST ..."), in seconds; -1 when none.
double logged_at(const std::string& log, const std::string& text)
{
    const size_t at = log.find(text);
    if (at == std::string::npos) return -1;
    const size_t line = log.rfind('\n', at);
    int hours = 0, minutes = 0;
    double seconds = 0;
    if (sscanf(log.c_str() + (line == std::string::npos ? 0 : line + 1), "%*d %d:%d:%lf", &hours, &minutes,
               &seconds) != 3)
        return -1;
    return hours * 3600 + minutes * 60 + seconds;
}

// The seconds between the box's first lines holding `from` and `to`, by
// its log's times; -1 when either is missing.
double logged_between(const std::string& log, const std::string& from, const std::string& to)
{
    const double start = logged_at(log, from), end = logged_at(log, to);
    if (start < 0 || end < 0) return -1;
    return end >= start ? end - start : end + 24 * 3600 - start; // over midnight
}

// A box started on a disk of one green slide, and `image` as its firmware
// image when not empty.
struct DiskBox {
    DiskBox(const std::string& slide, const std::string& image)
    {
        std::filesystem::create_directories(root.path("/media/usb0/update"));
        root.write("/media/usb0/zidaduvo.ini", "[zidaduvo]\nplay_mode=3\nimage_show_delay=1\n");
        root.write("/media/usb0/slide.png", slide);
        if (!image.empty()) root.write("/media/usb0/update/update_rk3566.img", image);
    }
    // Whether it has gone on by now: its sibling program runs and the slide
    // is on its screen.
    bool gone_on()
    {
        sibling = sibling || root.ran("ZD310K_rk3566");
        shown = shown || screen_shows(root, 0x00ff00);
        return sibling && shown;
    }
    // How long its check of the disks held it, by its log: from its screen's
    // set-up, which the check waits for, to its sibling program's start.
    double check_seconds() const
    {
        return logged_between(box->output(), "initialize_screens ok", "RIDO ZD310K starting");
    }

    TestRoot root;
    std::unique_ptr<BoxProcess> box;
    bool sibling = false, shown = false;
};

// A firmware image of 16 MB with four bytes changed, on a disk at start
// beside a slide show: it is copied and refused once, not on each of the
// check's thirty passes while it stays the same file (on the old code thirty
// times, the sibling program and the slide show waiting for each), and the
// box goes on as a box started with it on the same disk without the image
// does.
TEST(DamagedUsbImage, IsCheckedOnceAndTheBoxGoesOnAsWithoutIt)
{
    std::string why;
    if (!BoxProcess::available(&why)) GTEST_SKIP() << why;
    if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
    TempDir files;
    const std::string slide = flat_picture(files, "green.png", 0x00ff00);
    fw_image::ImageLayout layout = fw_image::good_layout();
    layout.items.push_back({"rootfs", std::string(16 << 20, 'R')});
    std::string image = fw_image::make_image(layout);
    image.replace(image.find("RRRR") + (8 << 20), 4, "rrrr");
    DiskBox plain(slide, ""), damaged(slide, image);
    // Started together, the two boxes share whatever load the machine has.
    plain.box = std::make_unique<BoxProcess>(plain.root);
    damaged.box = std::make_unique<BoxProcess>(damaged.root);
    const bool gone_on = wait_until(
        [&] {
            const bool plain_on = plain.gone_on(), damaged_on = damaged.gone_on();
            return plain_on && damaged_on;
        },
        200s);

    const std::string log = damaged.box->output();
    const size_t copies = times_logged(log, "start copy ro ram");
    const size_t refusals = times_logged(log, ":MD5Check is error");
    // The one check of the image (its copy and its MD5) may hold the box up
    // twice over; on a machine busy enough to stretch the thirty passes, one
    // box's may stretch further than the other's.
    const double quiet = plain.check_seconds(), held = damaged.check_seconds();
    const double image_check = logged_between(log, "start copy ro ram", ":MD5Check is error");
    const double bound = quiet * 2 + 2 * image_check;
    char figures[320];
    snprintf(figures, sizeof figures,
             "the check of the disks held the box %.1f s without the image, %.1f s with it (at most %.1f s, the "
             "image's copy and MD5 took %.1f s); the image was copied %zu times and refused %zu times; the sibling "
             "program and the slide show %s",
             quiet, held, bound, image_check, copies, refusals, gone_on ? "started on both" : "did not start on both");
    printf("%s\n", figures);
    ASSERT_TRUE(plain.sibling && plain.shown) << figures << "\n" << plain.box->output();
    EXPECT_EQ(copies, 1u) << figures;
    EXPECT_EQ(refusals, 1u) << figures;
    EXPECT_TRUE(damaged.sibling && damaged.shown) << figures << "\n" << log;
    EXPECT_GT(quiet, 0) << figures;
    EXPECT_TRUE(held > 0 && held <= bound) << figures;
    EXPECT_TRUE(plain.box->running() && damaged.box->running());
}

} // namespace
