#include "display_fixture.h"
#include "rkdrm/layout.h"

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

bool inside(const myCoordinate& r, int x, int y)
{
    return x >= r.x && y >= r.y && x < r.x + r.width && y < r.y + r.height;
}

} // namespace

// Per display mode (screen_mode setting 4, 5, 6, 7): every window count the
// layouts define, fitted and stretched, read back from the virtual output.
class Composition : public DisplayFixture, public ::testing::WithParamInterface<int> {};

TEST_P(Composition, WindowsLandInTheirRectanglesOverBlack)
{
    int display_mode = GetParam();
    setting("multiscreen", "screen_mode", std::to_string(4 + display_mode).c_str());
    Display& d = start_display_thread();
    ASSERT_EQ(d.get_display_mode(), display_mode);
    d.drm_show_picture(EDISPLAY_PIC_OFF, EDISPLAY_HOME_KEEP); // as the first source starts
    std::vector<int> counts = display_mode == 0 ? std::vector<int>{1, 2, 4, 6, 9} : std::vector<int>{1, 2, 3, 4};
    std::vector<std::unique_ptr<TestPicture>> pictures;
    for (const Source& s : kSources) {
        pictures.push_back(std::make_unique<TestPicture>(s.w, s.h));
        pictures.back()->paint(s.rgb);
    }
    bool portrait = display_mode >= DISPLAY_MODE_PORTRAIT_90;

    for (bool stretch : {false, true}) {
        ctx_->bAutoFullScreen = stretch;
        for (int n : counts) {
            ctx_->media_num = n;
            std::vector<std::shared_ptr<CConnInfo>> sources;
            std::vector<myCoordinate> rects;
            for (int ch = 0; ch < n; ++ch) {
                sources.push_back(source(ch));
                LayoutInput in{1920, 1080, display_mode, n, ch, stretch, false, 0, 0};
                in.frame_w = portrait ? kSources[ch].h : kSources[ch].w;
                in.frame_h = portrait ? kSources[ch].w : kSources[ch].h;
                rects.push_back(window_rect(in));
            }
            // The first frame of a window of a new size blanks the screen once;
            // the second round shows every window.
            for (int round = 0; round < 2; ++round) {
                for (int ch = 0; ch < n; ++ch) ASSERT_EQ(display_frame_push(pictures[ch]->frame(ch), sources[ch]), 0);
                for (auto& s : sources) ASSERT_TRUE(wait_idle({s.get()}));
            }
            VirtualScreen s = screen();
            ASSERT_EQ(s.width, 1920u);
            std::string what = "mode " + std::to_string(display_mode) + " n " + std::to_string(n) +
                               (stretch ? " stretched" : " fitted");
            for (int ch = 0; ch < n; ++ch) {
                const myCoordinate& r = rects[ch];
                if (stretch) { // the whole cell is filled
                    EXPECT_GE(r.width * r.height, (1920 / 3 - 2) * (1080 / 3 - 2)) << what;
                }
                for (auto [x, y] : {std::pair{r.x + r.width / 2, r.y + r.height / 2}, std::pair{r.x + 2, r.y + 2},
                                    std::pair{r.x + r.width - 3, r.y + r.height - 3}}) {
                    EXPECT_TRUE(near_rgb(s.rgb(x, y), kSources[ch].rgb))
                        << what << " ch " << ch << " at " << x << "," << y << " got " << std::hex << s.rgb(x, y);
                }
                // Just outside each edge: black, unless another window is there.
                for (auto [x, y] : {std::pair{r.x - 3, r.y + r.height / 2}, std::pair{r.x + r.width + 2, r.y + r.height / 2},
                                    std::pair{r.x + r.width / 2, r.y - 3}, std::pair{r.x + r.width / 2, r.y + r.height + 2}}) {
                    if (x < 0 || y < 0 || x >= 1920 || y >= 1080) continue;
                    bool other = false;
                    for (int k = 0; k < n; ++k) other = other || (k != ch && inside(rects[k], x, y));
                    if (!other) {
                        EXPECT_EQ(s.rgb(x, y), 0u) << what << " ch " << ch << " outside at " << x << "," << y;
                    }
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(EveryDisplayMode, Composition, ::testing::Values(0, 1, 2, 3));

TEST_F(DisplayFixture, DoubleClickZoomsAWindowToTheWholeScreenAndBack)
{
    Display& d = start_display_thread();
    d.drm_show_picture(EDISPLAY_PIC_OFF, EDISPLAY_HOME_KEEP);
    int notices_ch = -1, notices_all = 0;
    display_hooks().notify_sender_change_res_ch = [&](int ch) { notices_ch = ch; };
    display_hooks().notify_sender_change_res = [&] { ++notices_all; };
    ctx_->media_num = 4;
    std::vector<std::shared_ptr<CConnInfo>> sources;
    std::vector<std::unique_ptr<TestPicture>> pictures;
    auto show_all = [&] {
        for (int ch = 0; ch < 4; ++ch) display_frame_push(pictures[ch]->frame(ch), sources[ch]);
        for (auto& s : sources) ASSERT_TRUE(wait_idle({s.get()}));
    };
    for (int ch = 0; ch < 4; ++ch) {
        sources.push_back(source(ch));
        pictures.push_back(std::make_unique<TestPicture>(1280, 720));
        pictures.back()->paint(kSources[ch].rgb);
    }
    show_all(); // first frames of new windows blank the screen once
    show_all();
    EXPECT_TRUE(near_rgb(screen().rgb(480, 270), kSources[0].rgb));
    EXPECT_EQ(d.position_in_which_ch(1500, 800), 3);

    d.rbtn_double_click(3);
    EXPECT_EQ(notices_ch, 3);
    EXPECT_EQ(d.position_in_which_ch(10, 10), 3); // zoomed: every point is window 3
    show_all();
    VirtualScreen s = screen();
    EXPECT_TRUE(near_rgb(s.rgb(480, 270), kSources[3].rgb));
    EXPECT_TRUE(near_rgb(s.rgb(1910, 1070), kSources[3].rgb));

    d.rbtn_double_click(3); // within a second: ignored
    EXPECT_EQ(d.position_in_which_ch(10, 10), 3);
    ASSERT_TRUE(wait_until([&] {
        d.rbtn_double_click(3);
        return d.position_in_which_ch(10, 10) == 0;
    }));
    EXPECT_EQ(notices_all, 1);
    show_all();
    s = screen();
    EXPECT_TRUE(near_rgb(s.rgb(480, 270), kSources[0].rgb));
    EXPECT_TRUE(near_rgb(s.rgb(1440, 810), kSources[3].rgb));
}

TEST_F(DisplayFixture, RotatedSourceIsDrawnRotated)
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
TEST_F(DisplayFixture, ShownFramesGoBackToTheirProducer)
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
    ASSERT_TRUE(wait_until([&] { return frames.back().released == 1; }));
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
    ASSERT_TRUE(wait_until([&] { return unseen.back().released == 1; }));
    for (const DecoderFrame& u : unseen) {
        EXPECT_EQ(u.released, 1);
    }
}

TEST_F(DisplayFixture, FewerThanThreeDisplayBuffersStillCompose)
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
TEST_F(DisplayFixture, PictureHideRequestTakesThePictureAwayOnceVideoShows)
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
