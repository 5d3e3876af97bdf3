// The HDMI input end to end: the test plugs a source into the fake receiver
// chip of a box running in its own namespaces, with pictures made by ffmpeg
// at the capture device's node, and looks at the virtual screen, the LEDs,
// the moderator page and the USB-disk player's commands.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "box_harness.h"
#include "common/media_tools.h"
#include "common/program.h"
#include "common/temp_dir.h"
#include "e2e/capture/hdmi_input_peer.h"
#include "e2e/casting/cast_peer.h"
#include "home_picture.h"

using namespace e2e;

namespace {

constexpr const char* kRed = "/sys/class/leds/red_led/brightness";
constexpr const char* kBlue = "/sys/class/leds/blue_led/brightness";

// An input picture whose halves have a colour each, as ffmpeg reads it back
// (0xRRGGBB), for the window checks of the casting tests.
bool two_colour_frame(unsigned w, unsigned h, uint32_t left, uint32_t right, std::string& frame, Clip& colours)
{
    char source[160];
    snprintf(source, sizeof source, "color=c=0x%06x:s=%ux%u,drawbox=x=%u:y=0:w=%u:h=%u:color=0x%06x:t=fill", left, w,
             h, w / 2, w / 2, h, right);
    frame = nv12_frame(source, w, h);
    if (frame.empty()) return false;
    TempDir dir;
    const std::string raw = dir.write("frame.nv12", frame);
    ProgramRun rgb = run_program({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-f", "rawvideo",
                                  "-pix_fmt", "nv12", "-s", std::to_string(w) + "x" + std::to_string(h), "-i", raw,
                                  "-f", "rawvideo", "-pix_fmt", "rgb24", "-"});
    if (rgb.status != 0 || rgb.out.size() != size_t{w} * h * 3) return false;
    auto at = [&](unsigned x, unsigned y) {
        const size_t i = (size_t{y} * w + x) * 3;
        return uint32_t{static_cast<uint8_t>(rgb.out[i])} << 16 | uint32_t{static_cast<uint8_t>(rgb.out[i + 1])} << 8 |
               uint32_t{static_cast<uint8_t>(rgb.out[i + 2])};
    };
    colours.left = at(w / 4, h / 2);
    colours.right = at(w * 3 / 4, h / 2);
    return true;
}

class HdmiInput : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string why;
        if (!BoxProcess::available(&why)) GTEST_SKIP() << why;
        if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
        root_ = std::make_unique<TestRoot>();
    }

    void start() { box_ = std::make_unique<BoxProcess>(*root_); }

    bool read_screen() { return read_virtual_screen(root_->path("/tmp/vdrm/screen"), screen_) == 0; }
    bool home_picture(std::chrono::milliseconds timeout = 60s)
    {
        return wait_until([&] { return read_screen() && home_picture_shown(screen_); }, timeout);
    }

    // The screen shows `source` (w x h NV12, scaled to the screen) at
    // `min_db` or better; `seen` gets the last PSNR measured.
    bool screen_shows(const std::string& source, unsigned w, unsigned h, double min_db, double* seen)
    {
        const std::string src = dir_.write("source.nv12", source);
        const std::string dump = dir_.path("screen.bgr0");
        return wait_until(
            [&] {
                unsigned sw = 0, sh = 0;
                if (!dump_screen(root_->path("/tmp/vdrm/screen"), dump, sw, sh)) return false;
                *seen = psnr_of(dump, "bgr0", sw, sh, src, w, h);
                return *seen >= min_db;
            },
            60s);
    }

    // Windows 0..n-1 of the layout for n sources show these colour pairs.
    bool windows_show(const std::vector<const Clip*>& clips, std::string* seen)
    {
        return e2e::windows_show(*root_, clips, seen);
    }

    // The input's two-colour picture at the capture device, and a sender's clip.
    void make_input_and_clip()
    {
        std::string frame;
        ASSERT_TRUE(two_colour_frame(1920, 1080, 0xe0e020, 0x2020e0, frame, input_));
        ASSERT_TRUE(make_clip(dir_.path("clip.h264"), "h264", 0xe02020, 0x20e020, clip_));
        input_pictures(*root_, frame);
    }

    std::string led(const char* file) const
    {
        std::string text = root_->read(file);
        return text.empty() ? text : text.substr(0, 1);
    }
    // The blue LED blinks: it is seen lit and dark while the red one stays dark.
    bool blue_blinks()
    {
        bool lit = false, dark = false;
        return wait_until(
            [&] {
                if (led(kRed) != "0") return lit = dark = false;
                lit = lit || led(kBlue) == "1";
                dark = dark || led(kBlue) == "0";
                return lit && dark;
            },
            30s);
    }

    // What the capture device did, one line each ("vi 0 enable 1920x1080 buffers 5" ...).
    std::string capture_log() const { return root_->read("/tmp/rkmedia.log"); }

    TempDir dir_;
    Clip input_, clip_;
    std::unique_ptr<TestRoot> root_;
    std::unique_ptr<BoxProcess> box_;
    VirtualScreen screen_;
};

// Alone, the input fills the screen at its own size; it gives way to the
// home picture when unplugged and when the chip reports no height, and a new
// size restarts the capture at that size.
TEST_F(HdmiInput, ThePictureFillsTheScreenAndFollowsTheSignal)
{
    const std::string big = nv12_frame("testsrc2=s=1920x1080", 1920, 1080);
    const std::string small = nv12_frame("testsrc2=s=1280x720,gblur=sigma=2", 1280, 720);
    ASSERT_FALSE(big.empty());
    ASSERT_FALSE(small.empty());
    input_pictures(*root_, big);
    start();
    ASSERT_TRUE(home_picture()) << box_->output();

    chip_signal(*root_, 1, 1920, 1080, 30);
    double db = 0;
    EXPECT_TRUE(screen_shows(big, 1920, 1080, 30, &db)) << db << " dB\n" << box_->output();
    EXPECT_TRUE(wait_until([&] { return led(kRed) == "1" && led(kBlue) == "0"; }, 30s));
    EXPECT_NE(capture_log().find("vi 0 enable 1920x1080"), std::string::npos) << capture_log();

    // Unplugged: the home picture, the red LED off and the blue one blinking (no sender).
    chip_signal(*root_, 0, 0, 0, 0);
    EXPECT_TRUE(home_picture()) << box_->output();
    EXPECT_TRUE(blue_blinks());

    // Plugged at 1080p, then the source changes to 720p: the capture
    // starts again at the new size and the picture is scaled to the screen.
    chip_signal(*root_, 1, 1920, 1080, 30);
    ASSERT_TRUE(screen_shows(big, 1920, 1080, 30, &db)) << db << " dB\n" << box_->output();
    input_pictures(*root_, small);
    chip_signal(*root_, 1, 1280, 720, 30);
    EXPECT_TRUE(screen_shows(small, 1280, 720, 30, &db)) << db << " dB\n" << box_->output();
    EXPECT_NE(capture_log().find("vi 0 enable 1280x720"), std::string::npos) << capture_log();

    // A stable signal with no height is none.
    chip_signal(*root_, 1, 1280, 0, 30);
    EXPECT_TRUE(home_picture()) << box_->output();
    EXPECT_TRUE(blue_blinks());
}

// As a source of its own the input takes the next window beside the
// senders and the moderator page lists it.
TEST_F(HdmiInput, AsACastSourceItTakesAWindowBesideSendersAndIsListed)
{
#ifndef MSG_SENDER
    GTEST_SKIP() << "the test sender is made only in the full build";
#else
    if (!installed("curl") || !installed("nsenter")) GTEST_SKIP() << "curl and nsenter are needed";
    make_input_and_clip();
    if (HasFatalFailure()) return;
    const Clip& input = input_;
    const Clip& clip = clip_;
    root_->set_setting("hdmi_in", "as_cast_src", "1");
    start();
    ASSERT_TRUE(home_picture()) << box_->output();
    ASSERT_TRUE(wait_listening(*box_)) << box_->output();

    Sender sender(*box_, "lecturer", clip);
    std::string seen;
    ASSERT_TRUE(windows_show({&clip}, &seen)) << seen << sender.out() << box_->output();
    chip_signal(*root_, 1, 1920, 1080, 30);
    EXPECT_TRUE(windows_show({&clip, &input}, &seen)) << seen << box_->output();

    auto curl = [&](std::vector<std::string> args) {
        std::vector<std::string> command = {"curl", "-s", "--max-time", "60"};
        command.insert(command.end(), args.begin(), args.end());
        return run_program(box_->in_network(command)).out;
    };
    std::smatch m;
    std::string login;
    ASSERT_TRUE(wait_until(
        [&] {
            login = curl({"http://127.0.0.1/do?action=login&username=admin&password=admin"});
            return std::regex_search(login, m, std::regex("\"sessionId\":\"([0-9A-F]{32})\""));
        },
        60s))
        << login;
    const std::string cookie = "username=admin; sessionid=" + m[1].str();
    std::string list;
    EXPECT_TRUE(wait_until(
        [&] {
            list = curl({"-b", cookie, "http://127.0.0.1/do?section=compere_mode&action=read"});
            return list.find("\"local hdmi in\"") != std::string::npos && list.find("\"lecturer\"") != std::string::npos;
        },
        30s))
        << list;
    EXPECT_NE(list.find("\"127.0.0.1\""), std::string::npos) << list;

    // Unplugged, it leaves its window: the sender is alone again.
    chip_signal(*root_, 0, 0, 0, 0);
    EXPECT_TRUE(windows_show({&clip}, &seen)) << seen << box_->output();
#endif
}

// When it is no source of its own, a sender's cast takes the screen from the
// input, which comes back once the sender leaves.
TEST_F(HdmiInput, ASendersCastTakesTheScreenAndTheInputComesBack)
{
#ifndef MSG_SENDER
    GTEST_SKIP() << "the test sender is made only in the full build";
#else
    make_input_and_clip();
    if (HasFatalFailure()) return;
    const Clip& input = input_;
    const Clip& clip = clip_;
    start();
    ASSERT_TRUE(home_picture()) << box_->output();
    chip_signal(*root_, 1, 1920, 1080, 30);
    std::string seen;
    ASSERT_TRUE(windows_show({&input}, &seen)) << seen << box_->output();
    ASSERT_TRUE(wait_listening(*box_)) << box_->output();

    auto sender = std::make_unique<Sender>(*box_, "visitor", clip);
    EXPECT_TRUE(windows_show({&clip}, &seen)) << seen << sender->out() << box_->output();
    sender->leave();
    EXPECT_TRUE(windows_show({&input}, &seen)) << seen << box_->output();
#endif
}

// With one window and the screen locked, the input does not start while a
// sender is shown; it starts once the sender has gone.
TEST_F(HdmiInput, OneLockedWindowKeepsTheSender)
{
#ifndef MSG_SENDER
    GTEST_SKIP() << "the test sender is made only in the full build";
#else
    make_input_and_clip();
    if (HasFatalFailure()) return;
    const Clip& input = input_;
    const Clip& clip = clip_;
    root_->set_setting("multiscreen", "screen_mode", "0");
    root_->set_setting("multiscreen", "screen_lock", "1");
    root_->set_setting("hdmi_in", "as_cast_src", "1");
    start();
    ASSERT_TRUE(home_picture()) << box_->output();
    ASSERT_TRUE(wait_listening(*box_)) << box_->output();
    auto sender = std::make_unique<Sender>(*box_, "speaker", clip);
    std::string seen;
    ASSERT_TRUE(windows_show({&clip}, &seen)) << seen << sender->out() << box_->output();

    chip_signal(*root_, 1, 1920, 1080, 30);
    // The capture looks again every second; after three of them nothing has started.
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(capture_log().find("vi 0 enable"), std::string::npos) << capture_log();
    EXPECT_TRUE(windows_show({&clip}, &seen)) << seen;

    sender->leave();
    EXPECT_TRUE(windows_show({&input}, &seen)) << seen << box_->output();
#endif
}

// A USB disk plays through the external player; the input taking the screen
// makes the player yield (14), and unplugging it lets the player go on (15).
TEST_F(HdmiInput, TheUsbPlayerYieldsToTheInputAndResumesAfterIt)
{
    std::filesystem::create_directories(root_->path("/media/usb0"));
    root_->write("/media/usb0/talk.mp4", "not really a video: the player is a stand-in");
    root_->write("/stubs/ruzirezo.conf", "seconds=600\n");
    input_pictures(*root_, nv12_frame("testsrc2=s=1280x720", 1280, 720));
    start();
    // The disk plays once the start-up check of the USB disks is over.
    ASSERT_TRUE(wait_until(
        [&] {
            for (const std::string& line : root_->commands())
                if (line.rfind("ruzirezo ", 0) == 0) return true;
            return false;
        },
        120s))
        << box_->output();
    chip_signal(*root_, 1, 1280, 720, 30);
    EXPECT_TRUE(wait_until([&] { return root_->read("/stubs/ruzirezo.received").find("14 0") != std::string::npos; },
                           60s))
        << root_->read("/stubs/ruzirezo.received") << box_->output();
    chip_signal(*root_, 0, 0, 0, 0);
    EXPECT_TRUE(wait_until(
        [&] {
            const std::string got = root_->read("/stubs/ruzirezo.received");
            const size_t yielded = got.find("14 0");
            return yielded != std::string::npos && got.find("15 0", yielded) != std::string::npos;
        },
        60s))
        << root_->read("/stubs/ruzirezo.received") << box_->output();
}

} // namespace
