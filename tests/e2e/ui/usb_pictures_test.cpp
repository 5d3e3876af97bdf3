// Pictures on a USB disk, played by the running box as a slide show: a PNG
// or BMP file is shown only when its bytes are the format its name says,
// and no disk, whatever its files and options, nor a sender covering the
// slides, makes the player go round without a pause. The pictures are made
// by ffmpeg, each one colour; the screen is watched at its centre.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "box_harness.h"
#include "common/media_tools.h"
#include "common/temp_dir.h"
#include "drm/virtual_screen.h"
#include "flat_picture.h"
#include "home_picture.h"
#ifdef MSG_SENDER
#include "../msgsrv/sender_peer.h"
#endif

using namespace e2e;

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kRed = 0xff0000, kMagenta = 0xff00ff, kBlue = 0x0000ff, kGreen = 0x00ff00;

// Why the box cannot play a disk of pictures here, or nothing.
std::string cannot_play_disks()
{
    std::string why;
    if (!BoxProcess::available(&why)) return why;
    if (!have_ffmpeg()) return "ffmpeg is not installed";
    return "";
}

// A disk in usb0 whose pictures are shown `seconds` each.
void slide_show_disk(const TestRoot& root, int seconds = 1)
{
    std::filesystem::create_directories(root.path("/media/usb0"));
    root.write("/media/usb0/zidaduvo.ini",
               "[zidaduvo]\nplay_mode=3\nimage_show_delay=" + std::to_string(seconds) + "\n");
}

// A disk of four pictures shown a second each, in name order: a JPEG named
// .png (with an escape sequence in its name) and a PNG named .bmp are left
// off the screen, each with a line that names it; the real BMP and PNG are
// shown.
TEST(UsbPictures, APictureIsShownOnlyInTheFormatItsNameSays)
{
    if (const std::string why = cannot_play_disks(); !why.empty()) GTEST_SKIP() << why;
    TempDir files;
    TestRoot root;
    slide_show_disk(root);
    root.write("/media/usb0/a\x1b[31m.png", flat_picture(files, "red.jpg", kRed));
    root.write("/media/usb0/b.bmp", flat_picture(files, "magenta.png", kMagenta));
    root.write("/media/usb0/c.bmp", flat_picture(files, "blue.bmp", kBlue));
    root.write("/media/usb0/d.png", flat_picture(files, "green.png", kGreen));
    BoxProcess box(root);

    const std::string jpeg_refused = "/media/usb0/a\\x1b[31m.png is not a PNG picture";
    const std::string png_refused = "/media/usb0/b.bmp is not a BMP picture";
    bool red = false, magenta = false, blue = false, green = false;
    auto round_done = [&] {
        VirtualScreen header;
        std::vector<uint32_t> centre;
        if (read_virtual_screen_points(root.path("/tmp/vdrm/screen"), {{960, 540}}, centre, header) == 0) {
            red = red || near(centre[0], kRed);
            magenta = magenta || near(centre[0], kMagenta);
            blue = blue || near(centre[0], kBlue);
            green = green || near(centre[0], kGreen);
        }
        if (red || magenta) return true;
        if (!blue || !green) return false;
        const std::string log = box.output();
        return log.find(jpeg_refused) != std::string::npos && log.find(png_refused) != std::string::npos;
    };
    EXPECT_TRUE(wait_until(round_done, 120s)) << box.output();
    EXPECT_FALSE(red) << "the JPEG named .png was shown";
    EXPECT_FALSE(magenta) << "the PNG named .bmp was shown";
    EXPECT_TRUE(blue);
    EXPECT_TRUE(green);
    EXPECT_EQ(box.output().find('\x1b'), std::string::npos);
}

// What a stretch of a few seconds of playback cost, against its own length.
struct Stretch {
    double seconds = 0;
    double cpu_share = 0;         // of one core, by the local-play thread
    double ready_share = 0;       // of the time, that thread ran or waited to
    double log_per_second = 0;    // bytes
    double starts_per_second = 0; // of the external player
    double sleeps_per_second = 0; // of the local-play thread: how often it woke
    std::string log;              // what the box wrote meanwhile
    std::string text() const
    {
        char line[240];
        snprintf(line, sizeof line,
                 "in %.1f s: local-play took %.3f of a core, was ready to run %.3f of the time and woke %.1f "
                 "times/s, the log grew %.0f B/s, the player started %.1f times/s",
                 seconds, cpu_share, ready_share, sleeps_per_second, log_per_second, starts_per_second);
        return line;
    }
};

size_t player_starts(const TestRoot& root)
{
    size_t n = 0;
    for (const std::string& line : root.commands()) n += line.rfind("ruzirezo ", 0) == 0;
    return n;
}

Stretch measure(const BoxProcess& box, const TestRoot& root, std::chrono::seconds length)
{
    const auto begin = Clock::now();
    const BoxProcess::ThreadTimes before = box.thread_times("local-play");
    const size_t log = box.output_size();
    const size_t starts = player_starts(root);
    std::this_thread::sleep_for(length);
    Stretch s;
    s.seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    const BoxProcess::ThreadTimes after = box.thread_times("local-play");
    s.cpu_share = (after.run_ns - before.run_ns) / 1e9 / s.seconds;
    s.ready_share = (after.run_ns + after.wait_ns - before.run_ns - before.wait_ns) / 1e9 / s.seconds;
    s.log = box.output().substr(log);
    s.log_per_second = static_cast<double>(s.log.size()) / s.seconds;
    s.starts_per_second = static_cast<double>(player_starts(root) - starts) / s.seconds;
    s.sleeps_per_second = static_cast<double>(after.sleeps - before.sleeps) / s.seconds;
    return s;
}

// Disks that give the player nothing to wait for, one after the other in
// the same box: pictures shown for no time, most of them refused; a link to
// nothing, as if the disk had gone; a video whose player ends as soon as it
// has started.
struct Disk {
    const char* name;
    const char* options;
    void (*fill)(const TestRoot&, const TempDir&);
    // What shows that the player has this disk (`log_from`: where the log
    // stood when it was put in).
    bool (*playing)(const BoxProcess&, const TestRoot&, size_t log_from);
    // The files it still tries meanwhile, each named in the log as it does.
    std::vector<std::string> tried;
    // Whether the player only sleeps between the things it tries, as it
    // does for pictures. For a video it polls the player's sockets every
    // 10 ms while that runs, and each start paints the picture plane black
    // and starts a process: more time on a processor, and more ready for one
    // on a busy machine, which the count of starts bounds.
    bool asleep;
};

void broken_pictures(const TestRoot& root, const TempDir& files)
{
    const std::string jpeg = flat_picture(files, "blue.jpg", kBlue);
    const std::string png = flat_picture(files, "green.png", kGreen);
    std::string noise(100, '\0');
    std::mt19937 random(46);
    for (char& c : noise) c = static_cast<char>(random());
    root.write("/media/usb0/a.png", std::string("\x89PNG\r\n\x1a\n", 8) + jpeg);
    root.write("/media/usb0/b.bmp", "BM" + png.substr(8));
    root.write("/media/usb0/c.jpg", noise);
    root.write("/media/usb0/d.jpg", jpeg);
}

const Disk kDisks[] = {
    {"pictures shown for no time, three of them broken", "play_mode=3\nimage_show_delay=0\n", broken_pictures,
     [](const BoxProcess&, const TestRoot& root, size_t) { return screen_shows(root, kBlue); },
     {"a.png", "b.bmp", "c.jpg", "d.jpg"}, true},
    {"a link to nothing", "play_mode=3\n",
     [](const TestRoot& root, const TempDir&) {
         std::filesystem::create_symlink("gone.jpg", root.path("/media/usb0/a.jpg"));
     },
     // The pictures before have gone, and their run with them: the home
     // picture is back.
     [](const BoxProcess& box, const TestRoot& root, size_t log_from) {
         VirtualScreen screen;
         return box.output().find(" udisk pic display mode quit!! ", log_from) != std::string::npos &&
                read_virtual_screen(root.path("/tmp/vdrm/screen"), screen) == 0 && home_picture_shown(screen);
     },
     {}, true},
    {"a player that ends at once", "play_mode=0\n",
     [](const TestRoot& root, const TempDir&) { root.write("/media/usb0/talk.mp4", "the player is a stand-in"); },
     [](const BoxProcess&, const TestRoot& root, size_t) { return player_starts(root) > 0; },
     {"talk.mp4"}, false},
};

// Over a stretch of playback of each disk the player takes a small share of
// a core, the log grows by a few hundred bytes a second, and a player that
// ends at once is started again about once a second: each thing tried holds
// the screen for a second at least, a round or a run that showed nothing
// waits, and a link to nothing is no file to play.
TEST(UsbDiskPace, NoDiskMakesThePlayerGoRoundWithoutAPause)
{
    if (const std::string why = cannot_play_disks(); !why.empty()) GTEST_SKIP() << why;
    TempDir files;
    TestRoot root;
    root.write("/stubs/ruzirezo.conf", "seconds=0\n");
    std::unique_ptr<BoxProcess> box;
    for (const Disk& disk : kDisks) {
        SCOPED_TRACE(disk.name);
        const size_t log_from = box ? box->output_size() : 0;
        std::filesystem::remove_all(root.path("/media/usb0"));
        std::filesystem::create_directories(root.path("/media/usb0"));
        root.write("/media/usb0/zidaduvo.ini", std::string("[zidaduvo]\n") + disk.options);
        disk.fill(root, files);
        if (!box) box = std::make_unique<BoxProcess>(root);
        ASSERT_TRUE(wait_until(
            [&] {
                if (disk.playing(*box, root, log_from)) return true;
                std::this_thread::sleep_for(100ms);
                return false;
            },
            120s))
            << box->output().substr(log_from, 65536);

        const Stretch s = measure(*box, root, 6s);
        printf("%s: %s\n", disk.name, s.text().c_str());
        for (const std::string& name : disk.tried)
            EXPECT_NE(s.log.find(root.path("/media/usb0/" + name) + " -"), std::string::npos) << name << " untried";
        if (disk.asleep) {
            EXPECT_LT(s.cpu_share, 0.03) << s.text();
            EXPECT_LT(s.ready_share, 0.2) << s.text();
        } else {
            EXPECT_LT(s.cpu_share, 0.25) << s.text();
        }
        EXPECT_LT(s.log_per_second, 2048) << s.text();
        EXPECT_LE(s.starts_per_second, 1.5) << s.text();
    }
}

// Where a sender's cover begins: in the middle of a slide (one picture shown
// for ten minutes: it can begin nowhere else), or between slides (a hundred
// pictures shown a second each: it nearly always begins in a slide's last
// second, and the player then comes to picture after picture with the
// screen taken).
struct Cover {
    const char* name;
    int pictures;
    int show_seconds;
};

const Cover kCovers[] = {
    {"the cover begins mid-slide", 1, 600},
    {"the cover begins between slides", 100, 1},
};

// While a sender covers the slide show the player looks at the screen once
// a second, wherever the cover began: it wakes about as often as it does to
// show the slides (once a second), well short of four times as often, and
// not the near hundred times a second of a look every 10 ms. Both are
// counted on the same box. Once the sender has gone the picture is back.
TEST(UsbDiskCovered, WhereverTheCoverBeginsThePlayerLooksAtTheScreenOnceASecond)
{
#ifndef MSG_SENDER
    GTEST_SKIP() << "the test sender is made only in the full build";
#else
    if (const std::string why = cannot_play_disks(); !why.empty()) GTEST_SKIP() << why;
    TempDir files;
    const std::string blue = flat_picture(files, "blue.jpg", kBlue);
    for (const Cover& cover : kCovers) {
        SCOPED_TRACE(cover.name);
        TestRoot root;
        slide_show_disk(root, cover.show_seconds);
        for (int i = 0; i < cover.pictures; ++i) {
            char name[32];
            snprintf(name, sizeof name, "/media/usb0/%03d.jpg", i);
            root.write(name, blue);
        }
        BoxProcess box(root);
        auto blue_shown = [&] {
            if (screen_shows(root, kBlue)) return true;
            std::this_thread::sleep_for(100ms);
            return false;
        };
        ASSERT_TRUE(wait_until(blue_shown, 120s)) << box.output();
        const Stretch shown = measure(box, root, 4s);
        ASSERT_GT(shown.sleeps_per_second, 0) << "no local-play thread";

        ASSERT_TRUE(wait_listening(box)) << box.output();
        {
            Program sender(sender_command(box, {"--cap", "3,1,7", "hello", "vstart", "idle:120"}));
            ASSERT_TRUE(wait_until([&] { return box.output().find(" MSG_VSTART_SHARE") != std::string::npos; }, 60s))
                << sender.out() << box.output();
            const Stretch covered = measure(box, root, 6s);
            printf("%s\nshown: %s\ncovered: %s\n", cover.name, shown.text().c_str(), covered.text().c_str());
            EXPECT_LT(covered.sleeps_per_second, 4 * shown.sleeps_per_second)
                << "shown: " << shown.text() << "\ncovered: " << covered.text();
            EXPECT_FALSE(screen_shows(root, kBlue)) << "the sender left the slides on the screen";
        }
        EXPECT_TRUE(wait_until(blue_shown, 60s)) << box.output();
    }
#endif
}

} // namespace
