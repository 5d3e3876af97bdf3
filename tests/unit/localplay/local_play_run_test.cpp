// USB-disk playback as the box runs it: the local-play thread with the
// display, a disk of videos and pictures under the root's /media, the
// stand-in external player, and the disk pulled at the end.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/source_dir.h"
#include "common/temp_dir.h"
#include "common/wait_until.h"
#include "localplay/local_player.h"
#include "localplay/player_link.h"
#include "main.h"
#include "unit/rkdrm/display_fixture.h"
#include "unit/rkdrm/test_pictures.h"

namespace {

using namespace std::chrono_literals;
using namespace test_pictures;

class LocalPlayRun : public DisplayFixture {
protected:
    void SetUp() override
    {
        DisplayFixture::SetUp();
        for (const char* dir : {"stubs", "root", "media/usb0"}) std::filesystem::create_directories(root_ + "/" + dir);
        TempDir::write_file(root_ + "/commands.log", "");
        const std::string player = TempDir::read_file(source_dir() + "/tools/fake_player/ruzirezo");
        TempDir::write_file(root_ + "/root/ruzirezo", player);
        std::filesystem::permissions(root_ + "/root/ruzirezo", std::filesystem::perms::owner_all);
    }
    void TearDown() override
    {
        ctx_->quit_flag = 1;
        if (thread_.joinable()) thread_.join();
        stop_any_external_player();
        for (int i = 0; i < 2; ++i)
            if (ctx_->player_socks[i] > 0) close(ctx_->player_socks[i]);
        DisplayFixture::TearDown();
    }
    void run()
    {
        make_display();
        ctx_->display.store(display_);
        ctx_->usb_update_checked = 1;
        thread_ = std::thread(local_play_thread);
    }
    std::vector<std::string> played() { return text_lines(TempDir::read_file(root_ + "/commands.log")); }
    std::string disk(const std::string& name) const { return root_ + "/media/usb0/" + name; }
    TempDir files_;
    std::thread thread_;
};

TEST_F(LocalPlayRun, VideosThenPicturesInOrderUntilTheDiskIsPulled)
{
    TempDir::write_file(root_ + "/stubs/ruzirezo.conf", "seconds=0.3\n");
    // Each picture stays for 4 s: one look at the screen composes it whole,
    // which under ThreadSanitizer on a busy machine can take over a second.
    TempDir::write_file(disk("zidaduvo.ini"), "[zidaduvo]\nplay_mode=2\nimage_show_delay=4\nvideo_mute=1\n");
    TempDir::write_file(disk("b talk.mp4"), "x");
    TempDir::write_file(disk("a intro.MKV"), "x");
    std::filesystem::copy_file(make_flat(files_, "red.jpg", kRed), disk("c red.jpg"));
    std::filesystem::copy_file(make_flat(files_, "blue.png", kBlue), disk("d blue.png"));
    TempDir::write_file(disk("notes.txt"), "x");
    run();

    // Both videos at the display's size, from the start, in name order.
    ASSERT_TRUE(wait_until([&] { return played().size() >= 2; }, 20s));
    EXPECT_EQ(played()[0], "ruzirezo " + disk("a intro.MKV") + " 1920 1080 0");
    EXPECT_EQ(played()[1], "ruzirezo " + disk("b talk.mp4") + " 1920 1080 0");
    EXPECT_TRUE(local_video_muted());
    // Then the pictures, each for its time, on the picture plane.
    EXPECT_TRUE(wait_until([&] { return near_rgb(screen().rgb(960, 540), kRed); }, 20s));
    EXPECT_TRUE(wait_until([&] { return near_rgb(screen().rgb(960, 540), kBlue); }, 20s));
    // And round again.
    EXPECT_TRUE(wait_until([&] { return played().size() >= 3; }, 20s));
    EXPECT_EQ(ctx_->local_playing.load(), 1);

    // The disk is pulled: the run ends, the home screen comes back, and no
    // player is left, not even a zombie.
    std::filesystem::remove_all(root_ + "/media/usb0");
    EXPECT_TRUE(wait_until([&] { return ctx_->local_playing.load() == 0; }, 20s));
    EXPECT_TRUE(wait_until([&] { return display_->picture_is_on(); }, 10s));
    EXPECT_TRUE(wait_until([] { return waitpid(-1, nullptr, WNOHANG) == -1; }, 10s));
}

// A sender covers the first of two pictures of six seconds as soon as it is
// up, for four seconds: the player draws nothing over it, the picture comes
// back once the screen is free, and it stays for the rest of its six
// seconds before the next one; the covered ones are not counted. The time
// is counted in whole seconds, the one under way when the cover began among
// them, so the rest is more than six, less one, less the time the picture
// was up before the cover.
TEST_F(LocalPlayRun, ACoveredPictureComesBackForTheRestOfItsTime)
{
    using Clock = std::chrono::steady_clock;
    constexpr double kShowSeconds = 6;
    TempDir::write_file(disk("zidaduvo.ini"), "[zidaduvo]\nplay_mode=3\nimage_show_delay=6\n");
    std::filesystem::copy_file(make_flat(files_, "red.jpg", kRed), disk("a red.jpg"));
    std::filesystem::copy_file(make_flat(files_, "blue.png", kBlue), disk("b blue.png"));
    const std::string green = make_flat(files_, "green.jpg", kGreen);
    run();
    auto shows = [&](uint32_t rgb) { return near_rgb(screen().rgb(960, 540), rgb); };
    auto since = [](Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); };

    // Red was drawn after the start of the last look that did not see it.
    Clock::time_point not_yet;
    ASSERT_TRUE(wait_until(
        [&] {
            not_yet = Clock::now();
            return shows(kRed);
        },
        20s));
    // The screen is taken, with a picture of its own.
    ctx_->media_num = 1;
    const double up_before = since(not_yet);
    display_->show_jpg_file(green.c_str());
    std::this_thread::sleep_for(4s);
    EXPECT_TRUE(shows(kGreen));

    const Clock::time_point freed = Clock::now();
    ctx_->media_num = 0;
    // Red comes back before blue.
    bool red_back = false;
    ASSERT_TRUE(wait_until(
        [&] {
            red_back = red_back || shows(kRed);
            return shows(kBlue);
        },
        30s));
    EXPECT_TRUE(red_back);
    EXPECT_GT(since(freed), kShowSeconds - up_before - 1) << "red was up " << up_before << " s before the cover";
}

// A picture covered once it has been up for six of its ten seconds, for two
// seconds, gets no more than the rest of its time when it comes back: the
// next one (of the same round) follows after about four seconds, not after
// ten more. What a
// whole time takes here is measured in the same run (the first picture,
// uncovered), so that a busy machine's delays count on both sides; the
// rest may take up to two seconds more than the four (the second under way
// when the cover began is counted, and the player looks at a taken screen
// once a second), and one more is left for the looks at the screen.
TEST_F(LocalPlayRun, ACoveredPictureGetsNoMoreThanTheRestOfItsTime)
{
    using Clock = std::chrono::steady_clock;
    TempDir::write_file(disk("zidaduvo.ini"), "[zidaduvo]\nplay_mode=3\nimage_show_delay=10\n");
    std::filesystem::copy_file(make_flat(files_, "red.jpg", kRed), disk("a red.jpg"));
    std::filesystem::copy_file(make_flat(files_, "blue.png", kBlue), disk("b blue.png"));
    std::filesystem::copy_file(make_flat(files_, "white.jpg", kWhite), disk("c white.jpg"));
    const std::string green = make_flat(files_, "green.jpg", kGreen);
    run();
    auto shows = [&](uint32_t rgb) { return near_rgb(screen().rgb(960, 540), rgb); };
    auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };

    ASSERT_TRUE(wait_until([&] { return shows(kRed); }, 20s));
    const Clock::time_point red = Clock::now();
    ASSERT_TRUE(wait_until([&] { return shows(kBlue); }, 30s));
    const Clock::time_point blue = Clock::now();
    const double whole = seconds(blue - red);

    std::this_thread::sleep_until(blue + 6s);
    ctx_->media_num = 1;
    const double up = seconds(Clock::now() - blue);
    display_->show_jpg_file(green.c_str());
    std::this_thread::sleep_for(2s);
    const Clock::time_point freed = Clock::now();
    ctx_->media_num = 0;
    ASSERT_TRUE(wait_until([&] { return shows(kWhite); }, 30s));
    const double rest = seconds(Clock::now() - freed);
    EXPECT_LT(rest, whole - up + 3) << "a whole time took " << whole << " s, blue was up " << up << " s";
}

TEST_F(LocalPlayRun, OnlyTheFirstDiskWithPlayableFilesPlaysAndModeOneNothing)
{
    TempDir::write_file(root_ + "/stubs/ruzirezo.conf", "seconds=0.3\n");
    // usb0: mode 1 plays nothing; usb1: nothing playable; usb2 and usb3 have videos.
    TempDir::write_file(disk("zidaduvo.ini"), "[zidaduvo]\nplay_mode=1\n");
    TempDir::write_file(disk("skipped.mp4"), "x");
    TempDir::write_file(root_ + "/media/usb1/readme.txt", "x");
    TempDir::write_file(root_ + "/media/usb2/second.mp4", "x");
    TempDir::write_file(root_ + "/media/usb3/third.mp4", "x");
    run();
    ASSERT_TRUE(wait_until([&] { return played().size() >= 2; }, 20s));
    for (const std::string& line : played()) EXPECT_EQ(line, "ruzirezo " + root_ + "/media/usb2/second.mp4 1920 1080 0");
}

} // namespace
