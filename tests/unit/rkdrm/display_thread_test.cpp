#include "display_fixture.h"
#include "log/Timestamp.h"

namespace {

struct DecoderFrame {
    int fd;
    std::atomic<int> released{0}; // written by the display thread
};

} // namespace

// An AirPlay sender stops sending while its picture is still: the display
// keeps its last frame and shows it again after a layout change.
class AirplayCache : public DisplayFixture {
protected:
    void SetUp() override
    {
        DisplayFixture::SetUp();
        display_hooks().mpp_frame_fd = [](void* f) { return static_cast<DecoderFrame*>(f)->fd; };
        display_hooks().mpp_frame_release = [](void* f) { static_cast<DecoderFrame*>(f)->released++; };
        display_hooks().airplay_players = [] { return 1; };
    }
    CDrmFrame* airplay_frame(TestPicture& picture, DecoderFrame& mpp)
    {
        CDrmFrame* f = picture.frame(0);
        f->kind = CONN_KIND_AIRPLAY;
        f->mpp_frame = &mpp;
        f->timestamp = 1; // long ago: due for a re-show
        return f;
    }
    CDrmFrame* cached()
    {
        MutexLockGuard guard(ctx_->airplay_cache_lock);
        return ctx_->airplay_frame_cache[0];
    }
};

TEST_F(AirplayCache, ReshowsKeepTheCountBalancedAndNewFramesStillShow)
{
    Display& d = start_display_thread();
    d.drm_show_picture(EDISPLAY_PIC_OFF, EDISPLAY_HOME_KEEP);
    ctx_->media_num = 1;
    auto src = source(0, CONN_KIND_AIRPLAY);
    TestPicture green(640, 360), blue(640, 360);
    green.paint(0x20e020);
    blue.paint(0x2020e0);
    DecoderFrame first{green.fd}, second{blue.fd};

    ASSERT_EQ(display_frame_push(airplay_frame(green, first), src), 0);
    // The display lowers the count once the frame is on screen and keeps it
    // only after that: the kept frame is waited for, not the count.
    ASSERT_TRUE(wait_until([&] { return cached() != nullptr; }));
    ASSERT_TRUE(wait_idle({src.get()}));
    CDrmFrame* kept = cached();
    EXPECT_EQ(first.released, 0);

    // A layout change: at most two re-shows, a second apart.
    update_airplay_frame_cache(false);
    for (int i = 0; i < 4; ++i) {
        {
            MutexLockGuard guard(ctx_->airplay_cache_lock);
            kept->timestamp = 1;
        }
        update_airplay_frame_cache(true);
        ASSERT_TRUE(wait_idle({src.get()}));
        EXPECT_EQ(cached(), kept); // back from the re-show, still kept
        EXPECT_EQ(src->queued_frames, 0u); // no wrap below zero
    }
    EXPECT_TRUE(near_rgb(screen().rgb(960, 540), 0x20e020));

    // The sender moves again: its new frame is shown and replaces the kept one.
    ASSERT_EQ(display_frame_push(airplay_frame(blue, second), src), 0);
    ASSERT_TRUE(wait_idle({src.get()}));
    ASSERT_TRUE(wait_until([&] { return first.released == 1; }));
    EXPECT_TRUE(near_rgb(screen().rgb(960, 540), 0x2020e0));
    EXPECT_EQ(second.released, 0);

    // The sender is gone: the kept frame is freed at the next re-show.
    update_airplay_frame_cache(false);
    src.reset();
    update_airplay_frame_cache(true);
    EXPECT_EQ(cached(), nullptr);
    EXPECT_EQ(second.released, 1);
}

// A re-show puts what the decoder's buffer holds on the screen again: a new
// colour painted into it shows whether a re-show happened.
TEST_F(AirplayCache, AStillPictureIsShownAgainAtMostTwiceAfterEachLayoutChange)
{
    Display& d = start_display_thread();
    d.drm_show_picture(EDISPLAY_PIC_OFF, EDISPLAY_HOME_KEEP);
    ctx_->media_num = 1;
    auto src = source(0, CONN_KIND_AIRPLAY);
    TestPicture picture(640, 360);
    picture.paint(0x20e020);
    DecoderFrame mpp{picture.fd};
    ASSERT_EQ(display_frame_push(airplay_frame(picture, mpp), src), 0);
    ASSERT_TRUE(wait_until([&] { return cached() != nullptr; }));
    ASSERT_TRUE(wait_idle({src.get()}));
    CDrmFrame* kept = cached();
    ASSERT_TRUE(near_rgb(screen().rgb(960, 540), 0x20e020));

    // One supervisor tick, `old` when the kept frame was last shown more
    // than a second before: whether the screen then shows `rgb`.
    const auto tick_shows = [&](uint32_t rgb, bool old = true) {
        picture.paint(rgb);
        if (old) {
            MutexLockGuard guard(ctx_->airplay_cache_lock);
            kept->timestamp = 1;
        }
        update_airplay_frame_cache(true);
        EXPECT_TRUE(wait_idle({src.get()}));
        return near_rgb(screen().rgb(960, 540), rgb);
    };

    update_airplay_frame_cache(false);
    EXPECT_TRUE(tick_shows(0xe02020));
    EXPECT_TRUE(tick_shows(0x2020e0));
    EXPECT_FALSE(tick_shows(0xe0e0e0));
    EXPECT_FALSE(tick_shows(0xe0e0e0));
    // Each layout change gives two more.
    update_airplay_frame_cache(false);
    EXPECT_TRUE(tick_shows(0xe0e020));
    EXPECT_TRUE(tick_shows(0x20e0e0));
    EXPECT_FALSE(tick_shows(0xe0e0e0));
    // A tick while the picture is less than a second old shows nothing and
    // still counts: one more re-show is left.
    update_airplay_frame_cache(false);
    {
        MutexLockGuard guard(ctx_->airplay_cache_lock);
        kept->timestamp = static_cast<uint64_t>(Timestamp::now().microSecondsSinceEpoch());
    }
    EXPECT_FALSE(tick_shows(0xe020e0, false));
    EXPECT_TRUE(tick_shows(0x808080));
    EXPECT_FALSE(tick_shows(0xe0e0e0));
    EXPECT_EQ(cached(), kept);
    EXPECT_EQ(mpp.released, 0);
}

TEST_F(AirplayCache, AFrameInFlightWhenTheLastSourceLeftIsLetGo)
{
    start_display_thread();
    ctx_->media_num = 0; // the sender's session has just ended; its source object lives on a moment
    auto src = source(0, CONN_KIND_AIRPLAY);
    TestPicture picture(64, 64);
    DecoderFrame mpp{picture.fd};
    ASSERT_EQ(display_frame_push(airplay_frame(picture, mpp), src), 0);
    ASSERT_TRUE(wait_until([&] { return mpp.released == 1; }));
    EXPECT_EQ(cached(), nullptr);
}

TEST_F(AirplayCache, ReplacedFrameLeavesTheDisplayList)
{
    // No display thread: frames stay on the list.
    ctx_->media_num = 1;
    auto src = source(0, CONN_KIND_AIRPLAY);
    TestPicture picture(64, 64);
    DecoderFrame mpp{picture.fd};
    CDrmFrame* frame = airplay_frame(picture, mpp);
    frame->source = src;
    {
        MutexLockGuard guard(ctx_->airplay_cache_lock);
        ctx_->airplay_frame_cache[0] = frame;
    }
    update_airplay_frame_cache(false);
    update_airplay_frame_cache(true); // re-queued once, counted in flight
    EXPECT_EQ(src->queued_frames, 1u);
    {
        MutexLockGuard guard(ctx_->display_lock);
        EXPECT_EQ(ctx_->display_list.size(), 1u);
    }
    // Source gone: the entry leaves the list before the frame is freed.
    src.reset();
    frame->timestamp = 1;
    update_airplay_frame_cache(true);
    {
        MutexLockGuard guard(ctx_->display_lock);
        EXPECT_TRUE(ctx_->display_list.empty());
    }
    EXPECT_EQ(mpp.released, 1);
    EXPECT_EQ(cached(), nullptr);
}
