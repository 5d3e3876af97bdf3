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
#include "screen_psnr.h"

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
    std::unique_ptr<Sender> connect(const std::string& name, const Clip& clip, std::vector<std::string> options = {})
    {
        auto sender = std::make_unique<Sender>(*box_, name, clip, std::move(options));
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

// A sender whose media leaves from another address than its connection's
// (as behind NAT) is not shown, and the box's log says why, once. A suite of
// its own, so that it runs beside the longer ones within the time limit.
using CastBehindNat = Cast;

TEST_F(CastBehindNat, MediaFromAnotherAddressIsRefusedAndLoggedOnce)
{
    Clip clip;
    ASSERT_TRUE(make_clip(dir_.path() + "/clip.h264", "h264", 0xe02020, 0x2020e0, clip));
    ASSERT_TRUE(home_picture(30s)) << box_->output();
    ASSERT_TRUE(wait_listening(*box_)) << box_->output();
    // The connection goes to 127.0.0.1, the media from the box's wired address.
    std::unique_ptr<Sender> sender = connect("natted", clip, {"--media-from", "192.168.1.100"});
    ASSERT_TRUE(sender);
    const std::string why = ": media from 192.168.1.100 dropped, the source is at 127.0.0.1";
    ASSERT_TRUE(wait_until([&] { return box_->output().find(why) != std::string::npos; }, 30s))
        << sender->out() << box_->output();
    // Ten frames a second keep coming: still one line, and the clip is not shown.
    std::this_thread::sleep_for(3s);
    const std::string log = box_->output();
    EXPECT_EQ(log.find(why), log.rfind(why)) << log;
    ASSERT_TRUE(read_screen());
    EXPECT_FALSE(window_shows(screen_, 1, 0, clip, nullptr));
    EXPECT_TRUE(sender->running()) << sender->out();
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
    // Start-up and a meeting of nine senders stay within the first burst of
    // lines each place in the code writes, and within each sender's share.
    const std::string log = box_->output();
    EXPECT_EQ(log.find(" lines from here held back"), std::string::npos) << log;
    EXPECT_EQ(log.find(" lines not logged"), std::string::npos) << log;
}

// Nine senders of a picture that turns from one colour to the other and back
// every half second: every window keeps changing, all nine within one second of each
// other, so that no window is left behind while the others play.
TEST_F(Cast, NineWindowsAllChangeWithinOneSecondOfEachOther)
{
    const std::string file = dir_.path() + "/blink.h264";
    char source[200];
    snprintf(source, sizeof source,
             "color=c=0xe02020:s=%dx%d:r=%d,drawbox=x=0:y=0:w=iw:h=ih:color=0x2020e0:t=fill:enable='lt(mod(n,%d),%d)'",
             kClipWidth, kClipHeight, kFps, kFps / 2, kFps / 4);
    ASSERT_TRUE(make_stream(file, "h264", source, kClipFrames, kFps, {"-preset", "ultrafast"}));
    Clip clip;
    clip.file = file;
    ASSERT_TRUE(home_picture(30s)) << box_->output();
    ASSERT_TRUE(wait_listening(*box_)) << box_->output();
    std::vector<std::unique_ptr<Sender>> senders;
    for (int i = 0; i < 9; ++i) {
        senders.push_back(connect("blink-" + std::to_string(i), clip));
        ASSERT_TRUE(senders.back());
    }

    // The middle of each window (only those pixels are read, so that the
    // reader leaves the CPU to the box), the colour last seen there and when
    // it last turned, as this reader saw it.
    using Clock = std::chrono::steady_clock;
    std::vector<ScreenPoint> middles;
    for (int ch = 0; ch < 9; ++ch) {
        const Rect w = window_of(9, ch);
        middles.push_back({w.x + w.w / 2, w.y + w.h / 2});
    }
    std::vector<uint32_t> colour(9, 0), now_seen;
    std::vector<Clock::time_point> turned(9);
    std::vector<bool> seen(9, false), ever_turned(9, false);
    std::string last_seen;
    const bool all_turning = wait_until(
        [&] {
            VirtualScreen header;
            if (read_virtual_screen_points(root_->path("/tmp/vdrm/screen"), middles, now_seen, header) != 0)
                return false;
            const Clock::time_point now = Clock::now();
            bool all = true;
            last_seen.clear();
            for (int ch = 0; ch < 9; ++ch) {
                const uint32_t c = now_seen[ch];
                if (seen[ch] && !near(c, colour[ch])) {
                    turned[ch] = now;
                    ever_turned[ch] = true;
                }
                seen[ch] = true;
                colour[ch] = c;
                const bool recent = ever_turned[ch] && now - turned[ch] <= 1s;
                last_seen += std::to_string(ch) + (recent ? " turning; " : " still; ");
                all = all && recent;
            }
            return all;
        },
        120s);
    EXPECT_TRUE(all_turning) << last_seen << "\n" << box_->output();
}

} // namespace
