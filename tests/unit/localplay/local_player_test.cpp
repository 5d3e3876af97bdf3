#include "localplay/local_player.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include "common/source_dir.h"
#include "common/temp_dir.h"
#include "common/wait_until.h"
#include "localplay/player_link.h"
#include "main.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class LocalPlay : public ::testing::Test {
protected:
    void SetUp() override
    {
        root_.write("tmp/.keep", "");
        root_.write("stubs/.keep", "");
        root_.write("commands.log", "");
        const std::string player = TempDir::read_file(source_dir() + "/tools/fake_player/ruzirezo");
        root_.write("root/ruzirezo", player, 0755);
        ctx_ = std::make_shared<CMirrorCtrl>();
        spMirrorCtrlPtr = ctx_;
    }
    void TearDown() override
    {
        stop_any_external_player();
        for (int i = 0; i < 2; ++i)
            if (ctx_->player_socks[i] > 0) close(ctx_->player_socks[i]);
        spMirrorCtrlPtr.reset();
    }
    void disk(int n, const std::vector<std::string>& names)
    {
        for (const std::string& name : names) root_.write("media/usb" + std::to_string(n) + "/" + name, "x");
    }
    std::string in_disk(int n, const std::string& name) const
    {
        return root_.path("media/usb" + std::to_string(n) + "/" + name);
    }
    TempDir root_;
    ScopedEnv box_root_{"BOX_ROOT", root_.path()};
    std::shared_ptr<CMirrorCtrl> ctx_;
};

TEST(MediaKinds, TheVideoFormsWinAnywhereInTheNameAndCaseCounts)
{
    struct Case {
        const char* name;
        MediaKind kind;
    } cases[] = {
        {"talk.mp4", MediaKind::Video},      {"talk.MOV", MediaKind::Video},   {"clip.mp4.jpg", MediaKind::Video},
        {"a.m2ts", MediaKind::Video},        {"b.webm", MediaKind::Video},     {"x.tsv", MediaKind::Video},
        {"photo.jpeg", MediaKind::Jpeg},     {"photo.JPG", MediaKind::Jpeg},   {"plan.png", MediaKind::Png},
        {"scan.BMP", MediaKind::Bmp},        {"talk.Mp4", MediaKind::None},    {"notes.txt", MediaKind::None},
        {"zidaduvo.ini", MediaKind::None},   {"photo.Jpg", MediaKind::None},
    };
    for (const Case& c : cases) EXPECT_EQ(media_kind(c.name), c.kind) << c.name;
}

TEST_F(LocalPlay, PlaylistFollowsThePlayModeInSortedOrder)
{
    disk(0, {"b.mp4", "a.jpg", "c.MKV", "d.png", "e.bmp", "notes.txt", "clip.mp4.jpg"});
    root_.write("media/usb0/sub.mp4/inner.mp4", "x"); // a folder, not a video
    // A link to nothing is no file, however it is named; a link to a file is.
    std::filesystem::create_symlink("gone.mp4", in_disk(0, "f.mp4"));
    std::filesystem::create_symlink("d.png", in_disk(0, "g.png"));
    struct Case {
        int mode;
        std::vector<std::string> names;
    } cases[] = {
        {0, {"b.mp4", "c.MKV", "clip.mp4.jpg"}},
        {1, {}},
        {2, {"a.jpg", "b.mp4", "c.MKV", "clip.mp4.jpg", "d.png", "e.bmp", "g.png"}},
        {3, {"a.jpg", "d.png", "e.bmp", "g.png"}},
        {7, {}},
    };
    for (const Case& c : cases) {
        LocalPlayOptions options;
        options.play_mode = c.mode;
        std::vector<std::string> expected;
        for (const std::string& name : c.names) expected.push_back(in_disk(0, name));
        std::set<std::string> playlist = build_playlist(0, options);
        EXPECT_EQ(std::vector<std::string>(playlist.begin(), playlist.end()), expected) << "mode " << c.mode;
    }
    EXPECT_TRUE(build_playlist(5, LocalPlayOptions{}).empty());
}

TEST_F(LocalPlay, OptionsComeFromTheDisksFileOrTheDefaults)
{
    LocalPlayOptions defaults = read_play_options(0);
    EXPECT_EQ(defaults.play_mode, 0);
    EXPECT_EQ(defaults.image_show_delay, 15);
    EXPECT_EQ(defaults.video_mute, 0);
    root_.write("media/usb2/zidaduvo.ini", "[zidaduvo]\nplay_mode=3\nimage_show_delay=4\nvideo_mute=1\n");
    LocalPlayOptions set = read_play_options(2);
    EXPECT_EQ(set.play_mode, 3);
    EXPECT_EQ(set.image_show_delay, 4);
    EXPECT_EQ(set.video_mute, 1);
}

TEST_F(LocalPlay, OptionsAnIntCannotHoldReadAsTheirDefaults)
{
    struct Case {
        const char* line;
        LocalPlayOptions expected;
    } cases[] = {
        // What an int holds reads as written, whatever it means to the player.
        {"play_mode=2", {2, 15, 0}},
        {"play_mode=-1", {-1, 15, 0}},
        {"image_show_delay=2147483647", {0, INT_MAX, 0}},
        {"image_show_delay=-2147483648", {0, INT_MIN, 0}},
        {"video_mute=7", {0, 15, 7}},
        // Past it, the default (0 videos only, 15 s, not muted): cut to an
        // int, 4294967298 would play pictures too and -4294967295 mute.
        {"play_mode=4294967298", {0, 15, 0}},
        {"play_mode=99999999999999999999", {0, 15, 0}},
        {"image_show_delay=2147483648", {0, 15, 0}},
        {"image_show_delay=-2147483649", {0, 15, 0}},
        {"image_show_delay=-99999999999999999999", {0, 15, 0}},
        {"video_mute=-4294967295", {0, 15, 0}},
        {"video_mute=4294967296", {0, 15, 0}},
    };
    for (const Case& c : cases) {
        root_.write("media/usb1/zidaduvo.ini", std::string("[zidaduvo]\n") + c.line + "\n");
        LocalPlayOptions read = read_play_options(1);
        EXPECT_EQ(read.play_mode, c.expected.play_mode) << c.line;
        EXPECT_EQ(read.image_show_delay, c.expected.image_show_delay) << c.line;
        EXPECT_EQ(read.video_mute, c.expected.video_mute) << c.line;
    }
}

int g_released = 0;
void count_release(void* arg) { g_released += *static_cast<int*>(arg); }

TEST_F(LocalPlay, AudioWithReleaseDropsAtMostWhatTheBufferHoldsAndStaysBounded)
{
    std::vector<uint8_t> pcm = *ctx_->pcm_buf;
    ctx_->pcm_buf->assign(17281, 1);
    std::vector<uint8_t> big(40000, 2);
    int weight = 3;
    pcm_append_released(*ctx_, big.data(), static_cast<int>(big.size()), count_release, &weight);
    // The 17,281 old bytes are all that could go; of the 40,000 new ones
    // only the newest fit under the cap.
    const std::vector<uint8_t>& held = *ctx_->pcm_buf;
    EXPECT_EQ(held.size(), 17280u + 8192u);
    EXPECT_EQ(held.front(), 2);
    ASSERT_EQ(ctx_->pcm_release_list.size(), 1u);
    ctx_->pcm_release_list[0].first(ctx_->pcm_release_list[0].second);
    EXPECT_EQ(g_released, 3);

    // Below the cap nothing goes: the block is appended whole.
    ctx_->pcm_buf->assign(1000, 1);
    pcm_append_released(*ctx_, big.data(), 500, nullptr, nullptr);
    EXPECT_EQ(ctx_->pcm_buf->size(), 1500u);
    EXPECT_EQ(ctx_->pcm_release_list.size(), 1u);
    // Over it, the oldest `len` bytes go first.
    ctx_->pcm_buf->assign(18000, 1);
    pcm_append_released(*ctx_, big.data(), 700, nullptr, nullptr);
    EXPECT_EQ(ctx_->pcm_buf->size(), 18000u);
    EXPECT_EQ((*ctx_->pcm_buf)[18000 - 701], 1);
    EXPECT_EQ((*ctx_->pcm_buf)[18000 - 700], 2);
}

TEST_F(LocalPlay, PlayerIsAnsweredItsPcmRelayedAndItsEndSeen)
{
    root_.write("stubs/ruzirezo.conf", "seconds=1.5\n");
    ASSERT_EQ(open_player_sockets(*ctx_), 0);
    ctx_->local_playing = 1;
    const std::string target = in_disk(0, "a b.mp4");
    ASSERT_GT(start_external_player(*ctx_, target.c_str(), 12), 0);
    EXPECT_EQ(follow_external_player(*ctx_, [&] { return ctx_->local_playing != 0; }), PlayerEnd::Quit);
    // No display here: its size is 0 x 0.
    EXPECT_EQ(text_lines(root_.read("commands.log")), (std::vector<std::string>{"ruzirezo " + target + " 0 0 12"}));
    EXPECT_EQ(text_lines(root_.read("stubs/ruzirezo.received")), (std::vector<std::string>{"12 0"}));
    // A tone of 1.5 s came through, capped at about a second (92 blocks of
    // 1920 bytes) and the largest block a source hands over at once.
    EXPECT_GT(ctx_->pcm_buf->size(), 8000u);
    EXPECT_LE(ctx_->pcm_buf->size(), 92u * 1920u + 8192u);
}

// A player that ends without saying it started is given up once it has
// gone; one that started and then goes silent, after 5 s of silence.
TEST_F(LocalPlay, PlayerThatEndsUnstartedOrGoesSilentIsGivenUp)
{
    ASSERT_EQ(open_player_sockets(*ctx_), 0);
    struct Case {
        const char* conf;
        PlayerEnd end;
        bool left_running;
    } cases[] = {
        {"seconds=2\nmode=silent\n", PlayerEnd::NeverStarted, false},
        {"seconds=30\nmode=mute\n", PlayerEnd::TickTimeout, true},
    };
    for (const Case& c : cases) {
        root_.write("stubs/ruzirezo.conf", c.conf);
        pid_t pid = start_external_player(*ctx_, "x.mp4", 0);
        ASSERT_GT(pid, 0);
        const Clock::time_point start = Clock::now();
        EXPECT_EQ(follow_external_player(*ctx_, [] { return true; }), c.end) << c.conf;
        EXPECT_GE(Clock::now() - start, 4s) << c.conf;
        // A stale player is stopped by the pid the box started.
        EXPECT_EQ(stop_external_player(pid), c.left_running) << c.conf;
        EXPECT_FALSE(stop_external_player(pid)) << c.conf;
    }
    // Nothing of them is left, not even a zombie.
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
}

// A player slow to start is waited for as long as it runs: its start comes
// later than the 5 s a started one may stay silent, and it is answered, its
// PCM relayed and its end seen.
TEST_F(LocalPlay, PlayerSlowToStartIsFollowedWhileItRuns)
{
    root_.write("stubs/ruzirezo.conf", "seconds=1\nstart_delay=6\n");
    ASSERT_EQ(open_player_sockets(*ctx_), 0);
    ctx_->local_playing = 1;
    ASSERT_GT(start_external_player(*ctx_, "x.mp4", 0), 0);
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(follow_external_player(*ctx_, [&] { return ctx_->local_playing != 0; }), PlayerEnd::Quit);
    EXPECT_GE(Clock::now() - start, 6s);
    EXPECT_EQ(text_lines(root_.read("stubs/ruzirezo.received")), (std::vector<std::string>{"12 0"}));
    EXPECT_GT(ctx_->pcm_buf->size(), 0u);
}

TEST_F(LocalPlay, FollowingEndsWhenPlaybackIsSwitchedOff)
{
    root_.write("stubs/ruzirezo.conf", "seconds=30\n");
    ASSERT_EQ(open_player_sockets(*ctx_), 0);
    ctx_->local_playing = 1;
    pid_t pid = start_external_player(*ctx_, "x.mp4", 0);
    ASSERT_GT(pid, 0);
    std::thread off([&] {
        std::this_thread::sleep_for(300ms);
        ctx_->local_playing = 0;
    });
    EXPECT_EQ(follow_external_player(*ctx_, [&] { return ctx_->local_playing != 0; }), PlayerEnd::Stopped);
    off.join();
    EXPECT_FALSE(stop_external_player(pid + 100000)); // not a child of ours
    EXPECT_TRUE(stop_any_external_player());
}

TEST_F(LocalPlay, ControlRecordsOfOtherSizesOrSendersAreIgnored)
{
    ASSERT_EQ(open_player_sockets(*ctx_), 0);
    int stranger = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un box = {};
    box.sun_family = AF_UNIX;
    snprintf(box.sun_path, sizeof box.sun_path, "%s", root_.path("tmp/server.sock").c_str());
    const int32_t quit[2] = {PLAYER_QUIT, 0};
    // Unbound sender, then a 7-byte record from the player's own address.
    sendto(stranger, quit, 8, 0, reinterpret_cast<sockaddr*>(&box), sizeof box);
    sockaddr_un mine = {};
    mine.sun_family = AF_UNIX;
    snprintf(mine.sun_path, sizeof mine.sun_path, "%s", root_.path("tmp/client.sock").c_str());
    int player = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(bind(player, reinterpret_cast<sockaddr*>(&mine), sizeof mine), 0);
    sendto(player, quit, 7, 0, reinterpret_cast<sockaddr*>(&box), sizeof box);
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(follow_external_player(*ctx_, [&] { return Clock::now() - start < 500ms; }), PlayerEnd::Stopped);
    // The same record whole, from the player, ends it.
    sendto(player, quit, 8, 0, reinterpret_cast<sockaddr*>(&box), sizeof box);
    EXPECT_EQ(follow_external_player(*ctx_, [] { return true; }), PlayerEnd::Quit);
    close(player);
    close(stranger);
}

} // namespace
