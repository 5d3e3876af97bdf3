#include <sstream>

#include "common/log_capture.h"
#include "display_fixture.h"

namespace {

// Test pictures of different sizes and aspect ratios, one colour each.
struct Source {
    int w, h;
    uint32_t rgb;
};
const Source kSources[9] = {
    {1280, 720, 0xe02020}, {720, 1280, 0x20e020}, {640, 480, 0x2020e0}, {1920, 1080, 0xe0e020}, {480, 480, 0x20e0e0},
    {1024, 768, 0xe020e0}, {352, 288, 0xe08020}, {800, 1200, 0x80e020}, {1280, 544, 0x8020e0},
};

struct Rect {
    int x, y, w, h;
    bool contains(int px, int py) const { return px >= x && py >= y && px < x + w && py < y + h; }
};

// Where each window's picture lands on a 1920 x 1080 output, window k
// showing kSources[k]: the split layouts' rules worked out by hand for these
// sizes (display mode, sources shown, stretched or fitted, then the windows).
// Fitting keeps the aspect with single-precision arithmetic, which is why a
// 1920 x 1080 picture in a 640 x 540 cell is 362 rows high, not 360.
struct Layout {
    int mode, n;
    bool stretch;
    std::vector<Rect> windows;
};
const Layout kLayouts[] = {
    {0, 1, false, {{0, 0, 1920, 1080}}},
    {0, 2, false, {{0, 270, 960, 540}, {1136, 0, 608, 1080}}},
    {0, 3, false, {{0, 0, 960, 540}, {1288, 0, 304, 540}, {600, 540, 720, 540}}},
    {0, 4, false, {{0, 0, 960, 540}, {1288, 0, 304, 540}, {120, 540, 720, 540}, {960, 540, 960, 540}}},
    {0, 5, false, {{0, 90, 640, 360}, {808, 0, 304, 540}, {1280, 30, 640, 480}, {0, 628, 640, 362}, {690, 540, 540, 540}}},
    {0, 6, false, {{0, 90, 640, 360}, {808, 0, 304, 540}, {1280, 30, 640, 480}, {0, 628, 640, 362}, {690, 540, 540, 540}, {1280, 570, 640, 480}}},
    {0, 7, false, {{0, 0, 640, 360}, {858, 0, 202, 360}, {1360, 0, 480, 360}, {0, 360, 640, 360}, {780, 360, 360, 360}, {1360, 360, 480, 360}, {100, 720, 440, 360}}},
    {0, 8, false, {{0, 0, 640, 360}, {858, 0, 202, 360}, {1360, 0, 480, 360}, {0, 360, 640, 360}, {780, 360, 360, 360}, {1360, 360, 480, 360}, {100, 720, 440, 360}, {840, 720, 240, 360}}},
    {0, 9, false, {{0, 0, 640, 360}, {858, 0, 202, 360}, {1360, 0, 480, 360}, {0, 360, 640, 360}, {780, 360, 360, 360}, {1360, 360, 480, 360}, {100, 720, 440, 360}, {840, 720, 240, 360}, {1280, 764, 640, 272}}},
    {0, 1, true, {{0, 0, 1920, 1080}}},
    {0, 2, true, {{0, 0, 960, 1080}, {960, 0, 960, 1080}}},
    {0, 3, true, {{0, 0, 960, 540}, {960, 0, 960, 540}, {480, 540, 960, 540}}},
    {0, 4, true, {{0, 0, 960, 540}, {960, 0, 960, 540}, {0, 540, 960, 540}, {960, 540, 960, 540}}},
    {0, 5, true, {{0, 0, 640, 540}, {640, 0, 640, 540}, {1280, 0, 640, 540}, {0, 540, 640, 540}, {640, 540, 640, 540}}},
    {0, 6, true, {{0, 0, 640, 540}, {640, 0, 640, 540}, {1280, 0, 640, 540}, {0, 540, 640, 540}, {640, 540, 640, 540}, {1280, 540, 640, 540}}},
    {0, 7, true, {{0, 0, 640, 360}, {640, 0, 640, 360}, {1280, 0, 640, 360}, {0, 360, 640, 360}, {640, 360, 640, 360}, {1280, 360, 640, 360}, {0, 720, 640, 360}}},
    {0, 8, true, {{0, 0, 640, 360}, {640, 0, 640, 360}, {1280, 0, 640, 360}, {0, 360, 640, 360}, {640, 360, 640, 360}, {1280, 360, 640, 360}, {0, 720, 640, 360}, {640, 720, 640, 360}}},
    {0, 9, true, {{0, 0, 640, 360}, {640, 0, 640, 360}, {1280, 0, 640, 360}, {0, 360, 640, 360}, {640, 360, 640, 360}, {1280, 360, 640, 360}, {0, 720, 640, 360}, {640, 720, 640, 360}, {1280, 720, 640, 360}}},
    {1, 1, false, {{0, 0, 1920, 1080}}},
    {1, 2, false, {{0, 270, 960, 540}, {1136, 0, 608, 1080}}},
    {1, 3, false, {{0, 360, 640, 360}, {656, 0, 608, 1080}, {1280, 300, 640, 480}}},
    {1, 4, false, {{0, 404, 480, 270}, {480, 112, 480, 854}, {960, 360, 480, 360}, {1440, 404, 480, 270}}},
    {1, 1, true, {{0, 0, 1920, 1080}}},
    {1, 2, true, {{0, 0, 960, 1080}, {960, 0, 960, 1080}}},
    {1, 3, true, {{0, 0, 640, 1080}, {640, 0, 640, 1080}, {1280, 0, 640, 1080}}},
    {1, 4, true, {{0, 0, 480, 1080}, {480, 0, 480, 1080}, {960, 0, 480, 1080}, {1440, 0, 480, 1080}}},
    {2, 1, false, {{656, 0, 608, 1080}}},
    {2, 2, false, {{1288, 0, 304, 540}, {960, 540, 960, 540}}},
    {2, 3, false, {{1288, 0, 304, 540}, {960, 540, 960, 540}, {276, 0, 404, 540}}},
    {2, 4, false, {{1288, 0, 304, 540}, {960, 540, 960, 540}, {276, 0, 404, 540}, {328, 540, 304, 540}}},
    {2, 1, true, {{0, 0, 1920, 1080}}},
    {2, 2, true, {{960, 0, 960, 540}, {960, 540, 960, 540}}},
    {2, 3, true, {{960, 0, 960, 540}, {960, 540, 960, 540}, {0, 0, 960, 540}}},
    {2, 4, true, {{960, 0, 960, 540}, {960, 540, 960, 540}, {0, 0, 960, 540}, {0, 540, 960, 540}}},
    {3, 1, false, {{656, 0, 608, 1080}}},
    {3, 2, false, {{328, 540, 304, 540}, {0, 0, 960, 540}}},
    {3, 3, false, {{328, 540, 304, 540}, {0, 0, 960, 540}, {1236, 540, 404, 540}}},
    {3, 4, false, {{328, 540, 304, 540}, {0, 0, 960, 540}, {1236, 540, 404, 540}, {1288, 0, 304, 540}}},
    {3, 1, true, {{0, 0, 1920, 1080}}},
    {3, 2, true, {{0, 540, 960, 540}, {0, 0, 960, 540}}},
    {3, 3, true, {{0, 540, 960, 540}, {0, 0, 960, 540}, {960, 540, 960, 540}}},
    {3, 4, true, {{0, 540, 960, 540}, {0, 0, 960, 540}, {960, 540, 960, 540}, {960, 0, 960, 540}}},
};

// Compares every pixel of the screen with the expected picture: each
// window's colour inside its rectangle, black everywhere else.
::testing::AssertionResult screen_is(const VirtualScreen& s, const std::vector<Rect>& windows,
                                     const std::vector<uint32_t>& colours)
{
    if (s.width != 1920 || s.height != 1080)
        return ::testing::AssertionFailure() << "screen " << s.width << "x" << s.height;
    int wrong = 0;
    std::ostringstream first;
    for (int y = 0; y < 1080; ++y)
        for (int x = 0; x < 1920; ++x) {
            uint32_t want = 0;
            for (size_t k = 0; k < windows.size(); ++k)
                if (windows[k].contains(x, y)) want = colours[k];
            uint32_t got = s.rgb(x, y);
            if (near_rgb(got, want)) continue;
            if (wrong++ < 4) first << " (" << x << "," << y << ") " << std::hex << got << " not " << want << std::dec;
        }
    if (wrong == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << wrong << " pixels differ:" << first.str();
}

} // namespace

class ComposeFixture : public DisplayFixture {
protected:
    // Shows one frame of each window in turn until the display let go of them.
    void show_round(const std::vector<std::unique_ptr<TestPicture>>& pictures,
                    const std::vector<std::shared_ptr<CConnInfo>>& sources)
    {
        for (size_t ch = 0; ch < sources.size(); ++ch)
            ASSERT_EQ(display_frame_push(pictures[ch]->frame(static_cast<int>(ch)), sources[ch]), 0);
        for (auto& s : sources) ASSERT_TRUE(wait_idle({s.get()}));
    }
};

// Per display mode (screen_mode setting 4, 5, 6, 7): every window count the
// layouts define, fitted and stretched, checked pixel by pixel; in the grid
// the window under each picture's centre answers with its stored cell, one
// pixel inside the picture for every window but the first.
class Composition : public ComposeFixture, public ::testing::WithParamInterface<int> {};

TEST_P(Composition, WindowsLandInTheirRectanglesOverBlack)
{
    int display_mode = GetParam();
    setting("multiscreen", "screen_mode", std::to_string(4 + display_mode).c_str());
    Display& d = start_display_thread();
    ASSERT_EQ(d.get_display_mode(), display_mode);
    d.drm_show_picture(EDISPLAY_PIC_OFF, EDISPLAY_HOME_KEEP); // as the first source starts
    std::vector<std::unique_ptr<TestPicture>> pictures;
    std::vector<uint32_t> colours;
    for (const Source& s : kSources) {
        pictures.push_back(std::make_unique<TestPicture>(s.w, s.h));
        pictures.back()->paint(s.rgb);
        colours.push_back(s.rgb);
    }

    int checked = 0;
    for (const Layout& layout : kLayouts) {
        if (layout.mode != display_mode) continue;
        ++checked;
        ctx_->bAutoFullScreen = layout.stretch;
        ctx_->media_num = layout.n;
        std::vector<std::shared_ptr<CConnInfo>> sources;
        for (int ch = 0; ch < layout.n; ++ch) sources.push_back(source(ch));
        // The first frame of a window of a new size blanks the screen once;
        // the second round shows every window.
        show_round(pictures, sources);
        show_round(pictures, sources);
        EXPECT_TRUE(screen_is(screen(), layout.windows, colours))
            << "mode " << layout.mode << " n " << layout.n << (layout.stretch ? " stretched" : " fitted");
        if (display_mode != DISPLAY_MODE_GRID) continue;
        for (int ch = 0; ch < layout.n; ++ch) {
            const Rect& r = layout.windows[ch];
            myCoordinate cell{};
            ASSERT_EQ(d.get_ch_rect(r.x + r.w / 2, r.y + r.h / 2, cell), ch) << "n " << layout.n;
            int inset = ch == 0 ? 0 : 1;
            EXPECT_EQ(cell.x, r.x + inset) << "n " << layout.n << " ch " << ch;
            EXPECT_EQ(cell.y, r.y + inset) << "n " << layout.n << " ch " << ch;
            EXPECT_EQ(cell.width, r.w - 2 * inset) << "n " << layout.n << " ch " << ch;
            EXPECT_EQ(cell.height, r.h - 2 * inset) << "n " << layout.n << " ch " << ch;
        }
    }
    EXPECT_EQ(checked, display_mode == DISPLAY_MODE_GRID ? 18 : 8);
}

INSTANTIATE_TEST_SUITE_P(EveryDisplayMode, Composition, ::testing::Values(0, 1, 2, 3));

// A decoder cuts a black border off: only the visible part is shown, fitted
// by its own size.
TEST_F(ComposeFixture, OnlyTheCroppedPartIsShown)
{
    Display& d = start_display_thread();
    d.drm_show_picture(EDISPLAY_PIC_OFF, EDISPLAY_HOME_KEEP);
    TestPicture picture(1280, 720); // green border: 64 left, 32 right, 32 top, 16 bottom
    picture.paint(0x20e020);
    picture.paint(0xe02020, 64, 1248, 32, 704);
    auto cropped = [&](int ch) {
        CDrmFrame* f = picture.frame(ch);
        f->crop_x = 64;
        f->crop_y = 32;
        f->width = 1184;
        f->height = 672;
        return f;
    };
    struct Case {
        int n, ch;
        Rect where;
    } cases[] = {{1, 0, {8, 0, 1904, 1080}}, {4, 3, {964, 540, 952, 540}}};
    for (const Case& c : cases) {
        ctx_->media_num = c.n;
        auto src = source(c.ch);
        for (int round = 0; round < 2; ++round) {
            ASSERT_EQ(display_frame_push(cropped(c.ch), src), 0);
            ASSERT_TRUE(wait_idle({src.get()}));
        }
        EXPECT_TRUE(screen_is(screen(), {c.where}, {0xe02020})) << "n " << c.n;
    }
}

// One source: every frame goes to the next of the three display buffers and
// the video plane flips to it. Several: the windows are drawn in place into
// the one buffer on screen.
TEST_F(ComposeFixture, OneSourceFlipsThroughThreeBuffersSeveralDrawInPlace)
{
    Display& d = start_display_thread();
    d.drm_show_picture(EDISPLAY_PIC_OFF, EDISPLAY_HOME_KEEP);
    auto video_fb = [&] {
        KmsDevice* kms = kms_device(d.get_drm_fd());
        drmModePlane* plane = kms->get_plane(VirtualKms::kOverlayPlaneId);
        uint32_t fb = plane ? plane->fb_id : 0;
        kms->free_plane(plane);
        return fb;
    };
    const uint32_t colours[] = {0xe02020, 0x20e020, 0x2020e0, 0xe0e020, 0x20e0e0, 0xe020e0};
    std::vector<std::unique_ptr<TestPicture>> pictures;
    for (uint32_t rgb : colours) {
        pictures.push_back(std::make_unique<TestPicture>(1920, 1080));
        pictures.back()->paint(rgb);
    }

    ctx_->media_num = 1;
    auto one = source(0);
    std::vector<uint32_t> fbs;
    for (size_t i = 0; i < 6; ++i) {
        ASSERT_EQ(display_frame_push(pictures[i]->frame(0), one), 0);
        ASSERT_TRUE(wait_idle({one.get()}));
        fbs.push_back(video_fb());
        EXPECT_TRUE(screen_is(screen(), {{0, 0, 1920, 1080}}, {colours[i]})) << "frame " << i;
    }
    EXPECT_NE(fbs[0], 0u);
    EXPECT_NE(fbs[0], fbs[1]);
    EXPECT_NE(fbs[1], fbs[2]);
    EXPECT_NE(fbs[0], fbs[2]);
    EXPECT_EQ(fbs[3], fbs[0]);
    EXPECT_EQ(fbs[4], fbs[1]);
    EXPECT_EQ(fbs[5], fbs[2]);

    ctx_->media_num = 2;
    auto other = source(1);
    uint32_t shown = 0;
    for (size_t i = 0; i < 6; ++i) {
        ASSERT_EQ(display_frame_push(pictures[i]->frame(0), one), 0);
        ASSERT_EQ(display_frame_push(pictures[5 - i]->frame(1), other), 0);
        ASSERT_TRUE(wait_idle({one.get(), other.get()}));
        if (i == 0) shown = video_fb();
        EXPECT_EQ(video_fb(), shown) << "frame " << i;
        if (i == 0) continue; // the second window's first frame blanked the first one's
        EXPECT_TRUE(screen_is(screen(), {{0, 270, 960, 540}, {960, 270, 960, 540}}, {colours[i], colours[5 - i]}))
            << "frame " << i;
    }
}

// Frames that arrive while the mode changes are dropped unseen. Holding the
// composition lock keeps the change from finishing, and the display thread
// from composing: a frame it lets go of meanwhile was dropped.
TEST_F(ComposeFixture, NoFrameIsShownDuringAModeChange)
{
    Display& d = start_display_thread();
    d.drm_show_picture(EDISPLAY_PIC_OFF, EDISPLAY_HOME_KEEP);
    ctx_->media_num = 1;
    auto src = source(0);
    TestPicture red(640, 360), green(640, 360);
    red.paint(0xe02020);
    green.paint(0x20e020);
    ASSERT_EQ(display_frame_push(red.frame(0), src), 0);
    ASSERT_TRUE(wait_idle({src.get()}));
    EXPECT_TRUE(screen_is(screen(), {{0, 0, 1920, 1080}}, {0xe02020}));

    std::thread change;
    {
        MutexLockGuard composing(ctx_->layout_lock);
        change = std::thread([&] { EXPECT_EQ(d.do_res_change(false, "1280x720P60"), 0); });
        bool changing = wait_until([&] { return d.mResChanging == 1; });
        EXPECT_TRUE(changing);
        for (int i = 0; changing && i < 3; ++i) {
            EXPECT_EQ(display_frame_push(green.frame(0), src), 0);
            EXPECT_TRUE(wait_idle({src.get()}));
        }
        EXPECT_EQ(d.mResChanging, 1);
    }
    change.join();
    VirtualScreen s = screen();
    ASSERT_EQ(s.width, 1280u);
    int green_pixels = 0;
    for (uint32_t y = 0; y < s.height; ++y)
        for (uint32_t x = 0; x < s.width; ++x) green_pixels += near_rgb(s.rgb(x, y), 0x20e020);
    EXPECT_EQ(green_pixels, 0);

    // The next frame after the change is shown in the new mode.
    ASSERT_EQ(display_frame_push(green.frame(0), src), 0);
    ASSERT_TRUE(wait_idle({src.get()}));
    EXPECT_TRUE(near_rgb(screen().rgb(640, 360), 0x20e020));
}

TEST_F(ComposeFixture, DoubleClickZoomsAWindowToTheWholeScreenAndBack)
{
    Display& d = start_display_thread();
    d.drm_show_picture(EDISPLAY_PIC_OFF, EDISPLAY_HOME_KEEP);
    int notices_ch = -1, notices_all = 0;
    display_hooks().notify_sender_change_res_ch = [&](int ch) { notices_ch = ch; };
    display_hooks().notify_sender_change_res = [&] { ++notices_all; };
    ctx_->media_num = 4;
    std::vector<std::shared_ptr<CConnInfo>> sources;
    std::vector<std::unique_ptr<TestPicture>> pictures;
    std::vector<uint32_t> colours;
    for (int ch = 0; ch < 4; ++ch) {
        sources.push_back(source(ch));
        pictures.push_back(std::make_unique<TestPicture>(1280, 720));
        pictures.back()->paint(kSources[ch].rgb);
        colours.push_back(kSources[ch].rgb);
    }
    const std::vector<Rect> quarters = {{0, 0, 960, 540}, {960, 0, 960, 540}, {0, 540, 960, 540}, {960, 540, 960, 540}};
    show_round(pictures, sources); // first frames of new windows blank the screen once
    show_round(pictures, sources);
    EXPECT_TRUE(screen_is(screen(), quarters, colours));
    EXPECT_EQ(d.position_in_which_ch(1500, 800), 3);

    // Clicks at chosen times (microseconds since the epoch): only the gaps count.
    const uint64_t t = 1'000'000'000;
    d.rbtn_double_click_at(3, t);
    EXPECT_EQ(notices_ch, 3);
    EXPECT_EQ(d.position_in_which_ch(10, 10), 3); // zoomed: every point is window 3
    show_round(pictures, sources);
    EXPECT_TRUE(screen_is(screen(), {{0, 0, 1920, 1080}}, {colours[3]}));

    d.rbtn_double_click_at(3, t + 999'999); // within a second: ignored
    EXPECT_EQ(d.position_in_which_ch(10, 10), 3);
    EXPECT_EQ(notices_all, 0);
    d.rbtn_double_click_at(3, t + 1'000'000);
    EXPECT_EQ(d.position_in_which_ch(10, 10), 0);
    EXPECT_EQ(notices_all, 1);
    show_round(pictures, sources);
    EXPECT_TRUE(screen_is(screen(), quarters, colours));

    // A click now, by the clock, is long after the last one.
    notices_ch = -1;
    d.rbtn_double_click(2);
    EXPECT_EQ(notices_ch, 2);
    EXPECT_EQ(d.position_in_which_ch(10, 10), 2);
}

TEST_F(ComposeFixture, RotatedSourceIsDrawnRotated)
{
    Display& d = start_display_thread();
    d.drm_show_picture(EDISPLAY_PIC_OFF, EDISPLAY_HOME_KEEP);
    ctx_->media_num = 1;
    auto src = source(0);
    TestPicture picture(1280, 720); // red left half, blue right half
    picture.paint(0xe02020, 0, 640);
    picture.paint(0x2020e0, 640, 1280);
    ASSERT_EQ(display_frame_push(picture.frame(0, 4), src), 0); // turned 90 degrees clockwise
    ASSERT_TRUE(wait_idle({src.get()}));
    VirtualScreen s = screen();
    // 720 x 1280 fitted into 1920 x 1080: 606 wide, centred; the left half is now on top.
    EXPECT_TRUE(near_rgb(s.rgb(960, 200), 0xe02020));
    EXPECT_TRUE(near_rgb(s.rgb(960, 880), 0x2020e0));
    EXPECT_EQ(s.rgb(600, 540), 0u);
    EXPECT_EQ(s.rgb(1320, 540), 0u);
}

// Decoder frames come back to the decoder once shown; nothing stays in flight.
TEST_F(ComposeFixture, ShownFramesGoBackToTheirProducer)
{
    struct DecoderFrame {
        int fd = -1;
        std::atomic<int> released{0}; // the display thread releases after it lowers the count
    };
    TestPicture picture(640, 360);
    picture.paint(0x20e020);
    std::vector<DecoderFrame> frames(20);
    for (DecoderFrame& f : frames) f.fd = picture.fd;
    display_hooks().mpp_frame_fd = [](void* f) { return static_cast<DecoderFrame*>(f)->fd; };
    display_hooks().mpp_frame_release = [](void* f) { static_cast<DecoderFrame*>(f)->released++; };
    // A frame dropped at once comes back before those still in flight: every
    // release is waited for, not the last frame's.
    auto releases = [](const std::vector<DecoderFrame>& all) {
        int sum = 0;
        for (const DecoderFrame& f : all) sum += f.released;
        return sum;
    };

    Display& d = start_display_thread();
    d.drm_show_picture(EDISPLAY_PIC_OFF, EDISPLAY_HOME_KEEP);
    auto src = source(0);
    ctx_->media_num = 1;
    {
        // The display is held up: the fourth frame in flight is dropped at once.
        MutexLockGuard hold(ctx_->layout_lock);
        for (int i = 0; i < 3; ++i) {
            CDrmFrame* f = picture.frame(0);
            f->mpp_frame = &frames[i];
            EXPECT_EQ(display_frame_push(f, src), 0);
        }
        CDrmFrame* fourth = picture.frame(0);
        fourth->mpp_frame = &frames[3];
        EXPECT_EQ(display_frame_push(fourth, src), -1);
        EXPECT_EQ(frames[3].released, 1);
        EXPECT_EQ(src->queued_frames, 3u);
    }
    ASSERT_TRUE(wait_idle({src.get()}));
    for (int i = 4; i < 20; ++i) {
        CDrmFrame* f = picture.frame(0);
        f->mpp_frame = &frames[i];
        if (display_frame_push(f, src) != 0) {
            ASSERT_TRUE(wait_idle({src.get()}));
        }
    }
    ASSERT_TRUE(wait_idle({src.get()}));
    ASSERT_TRUE(wait_until([&] { return releases(frames) >= 20; }));
    for (const DecoderFrame& f : frames) {
        EXPECT_EQ(f.released, 1);
    }
    EXPECT_EQ(src->queued_frames, 0u);
    EXPECT_TRUE(near_rgb(screen().rgb(960, 540), 0x20e020));

    // Nothing shown (no source started): frames are released unseen.
    ctx_->media_num = 0;
    std::vector<DecoderFrame> unseen(3);
    for (DecoderFrame& u : unseen) {
        u.fd = picture.fd;
        CDrmFrame* f = picture.frame(0);
        f->mpp_frame = &u;
        display_frame_push(f, src);
    }
    ASSERT_TRUE(wait_idle({src.get()}));
    ASSERT_TRUE(wait_until([&] { return releases(unseen) >= 3; }));
    for (const DecoderFrame& u : unseen) {
        EXPECT_EQ(u.released, 1);
    }
}

TEST_F(ComposeFixture, FewerThanThreeDisplayBuffersStillCompose)
{
    // The second display buffer's framebuffer fails: one buffer is left.
    VirtualKms::inject_failure(VirtualKms::Call::AddFb2, 1, ENOSPC, 1);
    Display& d = start_display_thread();
    d.drm_show_picture(EDISPLAY_PIC_OFF, EDISPLAY_HOME_KEEP);
    TestPicture picture(640, 360);
    picture.paint(0xe02020);
    auto a = source(0), b = source(1);
    for (int n : {1, 2, 1}) {
        ctx_->media_num = n;
        for (int i = 0; i < 4; ++i) {
            display_frame_push(picture.frame(0), a);
            if (n == 2) display_frame_push(picture.frame(1), b);
            ASSERT_TRUE(wait_idle({a.get(), b.get()}));
        }
        EXPECT_TRUE(near_rgb(screen().rgb(n == 1 ? 960 : 480, 540), 0xe02020)) << n;
    }

    // No display buffer at all: frames are refused and released.
    VirtualKms::inject_failure(VirtualKms::Call::CreateDumb, 0, ENOMEM, 1);
    ASSERT_EQ(d.do_res_change(false, "1920x1080P60"), 0);
    ctx_->media_num = 1;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(display_frame_push(picture.frame(0), a), 0);
    ASSERT_TRUE(wait_idle({a.get()}));
    EXPECT_EQ(a->queued_frames, 0u);
}

// At start-up the picture plane is on top. A request to hide it takes it away
// once the next frame is on screen, and the frame stays.
TEST_F(ComposeFixture, PictureHideRequestTakesThePictureAwayOnceVideoShows)
{
    Display& d = start_display_thread();
    ASSERT_EQ(d.update_picture(PIC_BLACK), 0);
    ctx_->media_num = 1;
    auto src = source(0);
    TestPicture picture(640, 360);
    picture.paint(0xe02020);
    ASSERT_EQ(display_frame_push(picture.frame(0), src), 0);
    ASSERT_TRUE(wait_idle({src.get()}));
    EXPECT_EQ(screen().rgb(960, 540), 0u); // the black picture covers the video

    ctx_->picture_hide_req = 1;
    ASSERT_EQ(display_frame_push(picture.frame(0), src), 0);
    ASSERT_TRUE(wait_idle({src.get()}));
    EXPECT_EQ(ctx_->picture_hide_req, 0);
    EXPECT_TRUE(near_rgb(screen().rgb(960, 540), 0xe02020)) << std::hex << screen().rgb(960, 540);
}

namespace {

// The framebuffer the video plane shows.
uint32_t video_plane_fb(int fd)
{
    KmsDevice* kms = kms_device(fd);
    drmModePlane* p = kms->get_plane(VirtualKms::kOverlayPlaneId);
    uint32_t fb = p ? p->fb_id : 0;
    kms->free_plane(p);
    return fb;
}

} // namespace

// A frame alone through two buffers of its own: each flip shows the new
// frame from the buffer not on screen, and waits for the one before.
TEST_F(ComposeFixture, FramesFlipBetweenTwoBuffersOfTheirOwn)
{
    Display& d = make_display();
    d.drm_show_picture(EDISPLAY_PIC_OFF, EDISPLAY_HOME_KEEP);
    TestPicture red(640, 360), green(640, 360), small(320, 180);
    red.paint(0xe02020);
    green.paint(0x20e020);
    small.paint(0x2020e0);
    std::unique_ptr<CDrmFrame> a(red.frame(0)), b(green.frame(0)), c(small.frame(0));

    ASSERT_EQ(d.drm_update_double_buf(a.get()), 0);
    const uint32_t first = video_plane_fb(d.get_drm_fd());
    EXPECT_TRUE(near_rgb(screen().rgb(960, 540), 0xe02020));
    ASSERT_EQ(d.drm_update_double_buf(b.get()), 0);
    const uint32_t second = video_plane_fb(d.get_drm_fd());
    EXPECT_TRUE(near_rgb(screen().rgb(960, 540), 0x20e020));
    EXPECT_NE(second, first);
    ASSERT_EQ(d.drm_update_double_buf(a.get()), 0);
    EXPECT_EQ(video_plane_fb(d.get_drm_fd()), first) << "back to the first buffer";
    EXPECT_EQ(d.drm_sync(), 0);
    EXPECT_EQ(d.drm_sync(), 0) << "nothing awaited";
    // A frame of another size gets a buffer of its size, scaled to the screen.
    ASSERT_EQ(d.drm_update_double_buf(c.get()), 0);
    EXPECT_TRUE(near_rgb(screen().rgb(100, 100), 0x2020e0));
    EXPECT_TRUE(near_rgb(screen().rgb(1800, 1000), 0x2020e0));

    // A flip whose event never comes: the next frame waits for it in vain
    // and is dropped; the one after goes on.
    VirtualKms::inject_failure(VirtualKms::Call::FlipEvent, 0, EIO, 1);
    ASSERT_EQ(d.drm_update_double_buf(b.get()), 0);
    {
        LogCapture log;
        EXPECT_EQ(d.drm_update_double_buf(a.get()), -1);
        EXPECT_TRUE(log.contains(" DRM poll timeout")) << log.str();
        EXPECT_TRUE(log.contains(" Dropping frame while waiting_for_flip")) << log.str();
    }
    EXPECT_TRUE(near_rgb(screen().rgb(960, 540), 0x20e020)) << "the frame before stays";
    ASSERT_EQ(d.drm_update_double_buf(a.get()), 0);
    EXPECT_TRUE(near_rgb(screen().rgb(960, 540), 0xe02020));

    // A buffer whose framebuffer cannot be made.
    VirtualKms::inject_failure(VirtualKms::Call::AddFb2, 0, ENOSPC, 1);
    {
        LogCapture log;
        EXPECT_EQ(d.create_bo_buf(a.get()), nullptr);
        EXPECT_TRUE(log.contains("failed to exec drmModeAddFb2.")) << log.str();
    }
    Display::update_bo* made = d.create_bo_buf(c.get());
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->width, 320u);
    d.clear_update_bo(made); // the sanitizer sees anything left
    d.clear_update_bo(nullptr);

    Display none;
    EXPECT_EQ(none.drm_update_double_buf(a.get()), -1);
    EXPECT_EQ(none.create_bo_buf(a.get()), nullptr);
}

// The picture plane taken away and the video plane shown black.
TEST_F(ComposeFixture, VideoPlaneShownBlackOverThePicture)
{
    Display& d = make_display();
    ASSERT_EQ(d.update_picture(PIC_BLACK), 0);
    fill_bo(d.get_pic_plane()->bo, 255, 200, 200, 200);
    ASSERT_EQ(d.drm_show_picture(EDISPLAY_PIC_ON, EDISPLAY_HOME_KEEP), 0);
    EXPECT_TRUE(near_rgb(screen().rgb(960, 540), 0xc8c8c8));
    ASSERT_EQ(d.video_plane_show(), 0);
    EXPECT_FALSE(d.picture_is_on());
    EXPECT_EQ(screen().rgb(960, 540), 0u);
    EXPECT_NE(video_plane_fb(d.get_drm_fd()), 0u) << "the video plane shows its black buffer";

    Display none;
    EXPECT_EQ(none.video_plane_show(), -1);
}
