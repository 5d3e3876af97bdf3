// A multishow sender tells its casting library when it starts and stops
// showing sources of its own: the first source shown, the last one gone,
// USB-disk playback starting and ending, and its HDMI input coming and
// going. Box B, a multishow receiver on
// the same wire, follows box A exactly while A says it is busy: B leaves its
// home picture for A's screen and comes back when A is free. Sources that
// come and go in between change nothing for B.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "box_harness.h"
#include "common/media_tools.h"
#include "common/program.h"
#include "common/temp_dir.h"
#include "drm/virtual_screen.h"
#include "e2e/capture/hdmi_input_peer.h"
#include "e2e/msgsrv/sender_peer.h"
#include "home_picture.h"

using namespace e2e;

namespace {

constexpr int kFps = 10;
constexpr int kSeconds = 150; // longer than any phase of the test

// A pixel within `tolerance` of a colour (after two encodings).
bool near(uint32_t got, uint32_t want, int tolerance = 48)
{
    for (int shift = 0; shift < 24; shift += 8)
        if (std::abs(int((got >> shift) & 0xff) - int((want >> shift) & 0xff)) > tolerance) return false;
    return true;
}

// Whether some of a screen, on a grid of 16-pixel steps, shows a colour.
bool shows(const VirtualScreen& s, uint32_t rgb)
{
    for (uint32_t y = 8; y < s.height; y += 16)
        for (uint32_t x = 8; x < s.width; x += 16)
            if (near(s.rgb(x, y), rgb)) return true;
    return false;
}

// B's library noting whom it follows: "following" when A says it is busy,
// "stopped" when A says it is free (or "silent" when A went quiet).
std::vector<std::string> follow_lines(const std::string& output)
{
    std::vector<std::string> seen;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("multicast: following ") != std::string::npos) seen.push_back("following");
        if (line.find("multicast: ") != std::string::npos && line.find(" stopped") != std::string::npos)
            seen.push_back("stopped");
        if (line.find("multicast: ") != std::string::npos && line.find(" silent") != std::string::npos)
            seen.push_back("silent");
    }
    return seen;
}

constexpr uint32_t kRed = 0xe02020, kGreen = 0x20e020, kSlide = 0x2020c0, kYellow = 0xe0e020;

class MultishowBusy : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
        if (!installed("nsenter")) GTEST_SKIP() << "nsenter is needed";
        for (auto [file, name, colour] : {std::tuple{&red_, "red", "0xe02020"}, {&green_, "green", "0x20e020"}}) {
            *file = dir_.path(std::string(name) + ".h264");
            ASSERT_TRUE(make_stream(*file, "h264", std::string("color=c=") + colour + ":s=320x180:r=10",
                                    kFps * kSeconds, kFps, {"-preset", "ultrafast"}));
        }
        slide_ = dir_.path("slide.jpg");
        ASSERT_EQ(run_program({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                               "color=c=0x2020c0:s=1280x720", "-frames:v", "1", "-y", slide_})
                      .status,
                  0);

        link_ = std::make_unique<BoxLink>("192.168.1.10/24", "192.168.1.11/24");
        std::string why;
        ASSERT_TRUE(link_->ready(&why)) << why;
        for (int end = 0; end < 2; ++end) {
            roots_[end] = std::make_unique<TestRoot>();
            roots_[end]->set_setting("multishow", "multishow_on", "1");
            roots_[end]->set_setting("multishow", "multishow_type", "0");
            roots_[end]->set_setting("multishow", "multishow_mode", end == 0 ? "1" : "0");
        }
        // A's USB disk, to play pictures only; the picture comes later.
        std::filesystem::create_directories(roots_[0]->path("/media/usb0"));
        roots_[0]->write("/media/usb0/zidaduvo.ini", "[zidaduvo]\nplay_mode=3\n");
        for (int end = 0; end < 2; ++end) {
            NamespaceOptions options;
            options.links = {};
            options.network_of = link_->holder(end);
            boxes_[end] = std::make_unique<BoxProcess>(*roots_[end], options);
        }
    }

    BoxProcess& a() { return *boxes_[0]; }
    BoxProcess& b() { return *boxes_[1]; }
    std::string outputs() { return "\n--- A ---\n" + a().output() + "\n--- B ---\n" + b().output(); }

    bool screen_b(VirtualScreen& s) { return read_virtual_screen(roots_[1]->path("/tmp/vdrm/screen"), s) == 0; }
    bool b_home()
    {
        VirtualScreen s;
        return wait_until([&] { return screen_b(s) && home_picture_shown(s); }, 60s);
    }
    // B shows A's screen with `rgb` on it (and not `absent`, when given).
    bool b_shows(uint32_t rgb, uint32_t absent = 0)
    {
        VirtualScreen s;
        return wait_until(
            [&] {
                return screen_b(s) && !home_picture_shown(s) && shows(s, rgb) && (absent == 0 || !shows(s, absent));
            },
            120s);
    }

    std::unique_ptr<Program> cast_to_a(const std::string& name, const std::string& clip)
    {
        return std::make_unique<Program>(sender_command(a(), {"--name", name, "--cap", "3,1,7", "--heartbeat", "2",
                                                              "--fps", std::to_string(kFps), "--video", clip,
                                                              "hello", "vstart", "video"}));
    }

    TempDir dir_;
    std::string red_, green_, slide_;
    std::unique_ptr<BoxLink> link_;
    std::unique_ptr<TestRoot> roots_[2];
    std::unique_ptr<BoxProcess> boxes_[2];
};

TEST_F(MultishowBusy, TheReceivingBoxFollowsWhileTheSenderShowsItsOwnSources)
{
    // The first source shown on A: B follows A and shows its screen.
    ASSERT_TRUE(wait_listening(a())) << a().output();
    std::unique_ptr<Program> red = cast_to_a("red", red_);
    ASSERT_TRUE(b_shows(kRed)) << red->out() << red->err() << outputs();
    // A second source, and the first one leaving: A stays busy, B shows
    // what A shows.
    std::unique_ptr<Program> green = cast_to_a("green", green_);
    EXPECT_TRUE(b_shows(kGreen)) << green->out() << green->err() << outputs();
    red.reset();
    EXPECT_TRUE(b_shows(kGreen, kRed)) << outputs();
    // The last source gone: B goes home.
    green.reset();
    EXPECT_TRUE(b_home()) << outputs();
    EXPECT_EQ(follow_lines(b().output()), (std::vector<std::string>{"following", "stopped"})) << outputs();

    // A picture on A's USB disk: its playback starts (once A's start-up look
    // for a firmware update on the disk is over), and B shows the picture.
    roots_[0]->write("/media/usb0/slide.jpg", TempDir::read_file(slide_));
    ASSERT_TRUE(b_shows(kSlide)) << outputs();
    // The picture is gone: the playback ends, and B goes home.
    roots_[0]->remove("/media/usb0/slide.jpg");
    EXPECT_TRUE(b_home()) << outputs();
    EXPECT_EQ(follow_lines(b().output()), (std::vector<std::string>{"following", "stopped", "following", "stopped"}))
        << outputs();

    // A's HDMI input gets a signal: A shows it, and B shows what A shows.
    const std::string input = nv12_frame("color=c=0xe0e020:s=1280x720", 1280, 720);
    ASSERT_FALSE(input.empty());
    input_pictures(*roots_[0], input);
    chip_signal(*roots_[0], 1, 1280, 720, 30);
    ASSERT_TRUE(b_shows(kYellow)) << outputs();
    // The signal is lost: A goes home, and so does B.
    chip_signal(*roots_[0], 0, 0, 0, 0);
    EXPECT_TRUE(b_home()) << outputs();
    EXPECT_EQ(follow_lines(b().output()), (std::vector<std::string>{"following", "stopped", "following", "stopped",
                                                                     "following", "stopped"}))
        << outputs();
}

} // namespace
