// The box's main road: a sender casts a clip made by ffmpeg to the box in its
// namespaces and the picture appears in its window of the layout on the
// virtual screen; more senders fill the layouts in order and are told the
// encoder size of their windows; the last one leaving brings the home
// picture back.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "box_harness.h"
#include "common/temp_dir.h"
#include "e2e/casting/cast_peer.h"
#include "home_picture.h"

using namespace e2e;

namespace {

// The encoder size every shown sender is told for a count of shown sources.
// Alone, only a sender that negotiated the largest size class (H.265 here)
// is told; others keep what they were told last.
std::string reset_for(int shown)
{
    if (shown == 1) return "class=4 rate=6144";
    return shown <= 4 ? "class=5 rate=4096" : "class=6 rate=2048";
}

class Cast : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string why;
        if (!BoxProcess::available(&why)) GTEST_SKIP() << why;
        if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
        root_ = std::make_unique<TestRoot>();
        box_ = std::make_unique<BoxProcess>(*root_);
    }

    // The home picture is up once the box has started.
    bool home_picture(std::chrono::milliseconds timeout)
    {
        return wait_until([&] { return read_screen() && home_picture_shown(screen_); }, timeout);
    }

    bool read_screen() { return read_virtual_screen(root_->path("/tmp/vdrm/screen"), screen_) == 0; }

    // A sender the box has answered.
    std::unique_ptr<Sender> connect(const std::string& name, const Clip& clip)
    {
        auto sender = std::make_unique<Sender>(*box_, name, clip);
        if (!wait_until([&] { return sender->out().find("recv ") != std::string::npos || !sender->running(); }, 30s) ||
            !sender->running()) {
            ADD_FAILURE() << name << " was not answered\n" << sender->out() << box_->output();
            return nullptr;
        }
        return sender;
    }

    // Window i of the layout for the senders' count shows `clips[i]`.
    bool windows_show(const std::vector<const Clip*>& clips, std::string* seen)
    {
        return e2e::windows_show(*root_, clips, seen);
    }

    bool told(const std::vector<Sender*>& senders, const std::string& reset, std::string* seen)
    {
        return wait_until(
            [&] {
                seen->clear();
                bool all = true;
                for (Sender* s : senders) {
                    *seen += "[" + s->last_reset() + "] ";
                    all = s->last_reset() == reset && all;
                }
                return all;
            },
            30s);
    }

    TempDir dir_;
    std::unique_ptr<TestRoot> root_;
    std::unique_ptr<BoxProcess> box_;
    VirtualScreen screen_;
};

class OneSender : public Cast, public ::testing::WithParamInterface<const char*> {};

// The sender's picture fills the screen (a 16:9 clip on a 16:9 screen); the
// home picture comes back when it leaves.
TEST_P(OneSender, PictureFillsTheScreenUntilItLeaves)
{
    const std::string codec = GetParam();
    Clip clip;
    ASSERT_TRUE(make_clip(dir_.path() + (codec == "h264" ? "/clip.h264" : "/clip.h265"), codec, 0xe02020, 0x2020e0,
                          clip));
    ASSERT_TRUE(home_picture(30s)) << box_->output();
    ASSERT_TRUE(wait_listening(*box_)) << box_->output();
    std::unique_ptr<Sender> sender = connect("cast-" + codec, clip);
    ASSERT_TRUE(sender);

    std::string seen;
    EXPECT_TRUE(windows_show({&clip}, &seen)) << seen << "\n" << sender->out() << box_->output();
    EXPECT_TRUE(told({sender.get()}, codec == "hevc" ? reset_for(1) : "", &seen)) << seen;

    sender->leave();
    EXPECT_TRUE(home_picture(30s)) << box_->output();
}

INSTANTIATE_TEST_SUITE_P(Codecs, OneSender, ::testing::Values("h264", "hevc"));

// PSNR in dB of the screen against a picture of its size (rgb24 rows).
double psnr(const VirtualScreen& s, const std::string& rgb24)
{
    if (rgb24.size() != static_cast<size_t>(s.width) * s.height * 3 || rgb24.empty()) return 0;
    double sum = 0;
    for (uint32_t y = 0; y < s.height; ++y)
        for (uint32_t x = 0; x < s.width; ++x) {
            const uint32_t got = s.rgb(x, y);
            const size_t at = (static_cast<size_t>(y) * s.width + x) * 3;
            for (int c = 0; c < 3; ++c) {
                const double d = double((got >> (16 - 8 * c)) & 0xff) - double(static_cast<uint8_t>(rgb24[at + c]));
                sum += d * d;
            }
        }
    const double mse = sum / (static_cast<double>(rgb24.size()));
    return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

// A factory reset ends every source before the factory settings come back:
// the sender is told to stop its video (0x14) and the logo takes the screen.
TEST_F(Cast, FactoryResetStopsTheSenderAndShowsTheLogo)
{
    Clip clip;
    ASSERT_TRUE(make_clip(dir_.path() + "/clip.h264", "h264", 0xe02020, 0x2020e0, clip));
    // The logo as ffmpeg decodes the box's own file (a 1920x1080 picture).
    ProgramRun logo = run_program({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-i",
                                   root_->path("/picture/logo.jpg"), "-f", "rawvideo", "-pix_fmt", "rgb24", "-"});
    ASSERT_EQ(logo.out.size(), 1920u * 1080 * 3) << logo.err;
    ASSERT_TRUE(home_picture(30s)) << box_->output();
    ASSERT_TRUE(wait_listening(*box_)) << box_->output();
    std::unique_ptr<Sender> sender = connect("cast-reset", clip);
    ASSERT_TRUE(sender);
    std::string seen;
    ASSERT_TRUE(windows_show({&clip}, &seen)) << seen << "\n" << sender->out() << box_->output();

    ASSERT_TRUE(root_->send_command(19, 0)); // factory reset, as the web and the reset button ask it
    EXPECT_TRUE(wait_until([&] { return sender->out().find("recv 0000000114 ") != std::string::npos; }, 30s))
        << sender->out() << box_->output();
    double last = 0;
    EXPECT_TRUE(wait_until([&] { return read_screen() && (last = psnr(screen_, logo.out)) >= 30; }, 30s))
        << "PSNR against the logo " << last << " dB\n" << box_->output();
}

// Nine senders one after the other: each new one takes the next window of
// the layout for the new count, every one keeps its picture, and all are
// told the encoder size of the count. Then they leave oldest first: the
// others move down one window each time, and the last one leaving brings
// the home picture back. The first and the last sender, each alone on the
// screen once, send H.265; the others H.264.
TEST_F(Cast, SendersFillTheLayoutsInOrderAndMoveDownAsTheOldestLeave)
{
    const uint32_t colours[9][2] = {{0xe02020, 0x2020e0}, {0x20e020, 0xe0e020}, {0x2020e0, 0xe020e0},
                                    {0xe0e020, 0x20e0e0}, {0xe020e0, 0x20e020}, {0x20e0e0, 0xe02020},
                                    {0xe0e0e0, 0x202020}, {0x202020, 0xe08020}, {0xe08020, 0xe0e0e0}};
    std::vector<Clip> clips(9);
    std::vector<char> made(9, 0);
    {
        std::vector<std::thread> makers;
        for (int i = 0; i < 9; ++i)
            makers.emplace_back([&, i] {
                const bool h265 = i == 0 || i == 8;
                const std::string file = dir_.path() + "/clip" + std::to_string(i) + (h265 ? ".h265" : ".h264");
                made[i] = make_clip(file, h265 ? "hevc" : "h264", colours[i][0], colours[i][1], clips[i]);
            });
        for (std::thread& t : makers) t.join();
    }
    for (int i = 0; i < 9; ++i) ASSERT_TRUE(made[i]) << "clip " << i;
    ASSERT_TRUE(home_picture(30s)) << box_->output();
    ASSERT_TRUE(wait_listening(*box_)) << box_->output();

    std::vector<std::unique_ptr<Sender>> senders;
    std::string seen;
    for (int count = 1; count <= 9; ++count) {
        senders.push_back(connect("cast-" + std::to_string(count), clips[count - 1]));
        ASSERT_TRUE(senders.back());
        std::vector<const Clip*> shown;
        std::vector<Sender*> all;
        for (int i = 0; i < count; ++i) {
            shown.push_back(&clips[i]);
            all.push_back(senders[i].get());
        }
        ASSERT_TRUE(windows_show(shown, &seen)) << count << " senders: " << seen << "\n" << box_->output();
        EXPECT_TRUE(told(all, reset_for(count), &seen)) << count << " senders: " << seen;
    }

    for (int first = 1; first < 9; ++first) {
        senders[first - 1]->leave();
        std::vector<const Clip*> shown;
        std::vector<Sender*> all;
        for (int i = first; i < 9; ++i) {
            shown.push_back(&clips[i]);
            all.push_back(senders[i].get());
        }
        ASSERT_TRUE(windows_show(shown, &seen)) << shown.size() << " left: " << seen << "\n" << box_->output();
        EXPECT_TRUE(told(all, reset_for(static_cast<int>(shown.size())), &seen)) << shown.size() << " left: " << seen;
    }
    senders[8]->leave();
    EXPECT_TRUE(home_picture(30s)) << box_->output();
}

} // namespace
