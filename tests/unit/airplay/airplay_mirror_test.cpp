// An AirPlay sender mirrors to the box: the receiver library's callbacks,
// called through its stand-in's driver, make it a source of the real
// message server, whose frames the display thread shows in its window and
// whose PCM is heard; a second session from the same address replaces it,
// and a kick-out ends it with every picture let go; a restart of the
// receiver ends its senders first.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "airplay/airplay.h"
#include "airplay/airplay_hooks.h"
#include "airplay/skyloom_driver.h"
#include "async_msg.h"
#include "common/media_tools.h"
#include "common/wait_until.h"
#include "mpp/Codec.h"
#include "mpp/mpp_buffer.h"
#include "services/async_thread.h"
#include "services/service_hooks.h"
#include "unit/msgsrv/arbitration_fixture.h"

namespace {

using namespace std::chrono_literals;

class AirplayMirror : public ArbitrationFixture {
protected:
    void TearDown() override
    {
        // The receiver lets every sender go while the server still runs.
        if (airplay_) airplay_->deinit();
        airplay_source_calls() = AirplaySourceCalls{};
        service_hooks() = ServiceHooks{};
        if (ctx_) ctx_->airplay.store(nullptr);
        airplay_.reset();
        ArbitrationFixture::TearDown();
    }
    void start_receiver()
    {
        std::filesystem::create_directories(root_ + "/run");
        install_airplay_hooks();
        airplay_ = std::make_shared<CAirplay>();
        ctx_->airplay.store(airplay_);
        ASSERT_EQ(airplay_->init(), 0);
    }
    // A sender at `ip` that connects and is taken; its id.
    int mirror_from(const std::string& ip)
    {
        int id = skyloom_driver::connect(ip, "Anna's iPad");
        EXPECT_EQ(skyloom_driver::created(id, 20000), 1) << ip;
        return id;
    }
    std::shared_ptr<CConnInfo> source_at(const std::string& ip)
    {
        return airplay_->find_player(airplay_->live_player(ip));
    }
    // The AirPlay picture the display keeps for a window's channel.
    bool picture_kept(int ch)
    {
        MutexLockGuard guard(ctx_->airplay_cache_lock);
        return ctx_->airplay_frame_cache[ch] != nullptr;
    }
    bool no_picture_kept()
    {
        for (int ch = 0; ch < kMaxChannels; ++ch)
            if (picture_kept(ch)) return false;
        return true;
    }
    std::shared_ptr<CAirplay> airplay_;
};

TEST_F(AirplayMirror, MirroredSessionIsShownHeardReplacedAndKickedOut)
{
    if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg not installed";
    start(4, true, true); // with the display thread, which shows and releases the pictures
    codec_install_display_hooks();
    ctx_->volume = 90;
    const int buffers_before = mpp_buffer_count_alive();
    const std::string file = scratch_.path("iphone.h264");
    ASSERT_TRUE(make_stream(file, "h264", "testsrc2=s=1280x720:r=30", 30, 10));
    const auto units = probe_access_units(file);
    ASSERT_EQ(units.size(), 30u);
    start_receiver();

    const int first = mirror_from("10.0.0.7");
    std::shared_ptr<CConnInfo> source = source_at("10.0.0.7");
    ASSERT_TRUE(source);
    EXPECT_EQ(source->kind.load(), static_cast<uint32_t>(CONN_KIND_AIRPLAY));
    EXPECT_EQ(source->video_on.load(), 1u);
    EXPECT_EQ(source->audio_on.load(), 1u);
    EXPECT_EQ(media_num(), 1);
    EXPECT_EQ(airplay_->volume.load(), 90); // the box's volume, until the sender sets its own
    ASSERT_TRUE(source->codec);

    // The mirrored frames come out of the source's decoder as pictures the
    // display shows; the decoder keeps a few back until more input comes,
    // so the clip is sent again while fewer than 30 have come out.
    const Codec::Counts& counts = source->codec->counts();
    for (int pass = 0; pass < 3 && counts.shown + counts.busy < 30; ++pass) {
        for (const auto& unit : units)
            ASSERT_EQ(skyloom_driver::video(first, unit.data(), int(unit.size()), 1280, 720), int(unit.size()));
        wait_until([&] { return counts.shown + counts.busy >= 30; }, 10s);
    }
    EXPECT_GE(counts.shown + counts.busy, 30u) << counts.shown << " shown, " << counts.busy << " busy";
    EXPECT_GT(counts.shown.load(), 0u);
    EXPECT_EQ(counts.errors.load(), 0u);
    // Shown by the display thread, which keeps the last one for the window.
    EXPECT_TRUE(wait_until([&] { return picture_kept(int(source->channel.load())); }, 10s));

    // Its PCM is heard, and its volume is the one the box plays at.
    std::vector<uint8_t> pcm(1920, 5);
    const size_t before = pcm_bytes();
    EXPECT_EQ(skyloom_driver::audio(first, pcm.data(), int(pcm.size())), 1920);
    EXPECT_EQ(pcm_bytes(), before + 1920);
    EXPECT_EQ(skyloom_driver::volume(first, 0.25), 0);
    EXPECT_EQ(airplay_->volume.load(), 63);

    // The same device comes back: its old session is ended and kicked out,
    // the new one takes the screen alone.
    const int second = mirror_from("10.0.0.7");
    EXPECT_TRUE(wait_until([&] { return !skyloom_driver::alive(first); }, 10s));
    std::shared_ptr<CConnInfo> again = source_at("10.0.0.7");
    ASSERT_TRUE(again);
    EXPECT_NE(again, source);
    EXPECT_EQ(source->video_on.load(), 0u);
    EXPECT_EQ(again->video_on.load(), 1u);
    EXPECT_EQ(media_num(), 1);
    EXPECT_EQ(airplay_->player_count(), 1u);
    EXPECT_TRUE(wait_idle({source.get()}));
    for (const auto& unit : units) skyloom_driver::video(second, unit.data(), int(unit.size()), 1280, 720);
    EXPECT_TRUE(wait_until([&] { return again->codec->counts().shown > 0; }, 10s));

    // Kicked out by the box: the sender is gone, nothing is shown, its
    // audio volume is no longer the box's, and every picture is let go.
    service_hooks().stop_all_airplay();
    EXPECT_TRUE(wait_until([&] { return !skyloom_driver::alive(second); }, 10s));
    EXPECT_TRUE(wait_until([&] { return media_num() == 0; }, 10s));
    EXPECT_EQ(skyloom_driver::kickouts(), (std::vector<std::string>{"10.0.0.7", "10.0.0.7"}));
    EXPECT_EQ(again->video_on.load(), 0u);
    EXPECT_EQ(airplay_->player_count(), 0u);
    EXPECT_EQ(airplay_->volume.load(), -1);
    EXPECT_TRUE(wait_idle({source.get(), again.get()}));
    EXPECT_TRUE(no_picture_kept());
    source.reset();
    again.reset();
    EXPECT_TRUE(wait_until([&] { return mpp_buffer_count_alive() == buffers_before; }, 10s))
        << mpp_buffer_count_alive() - buffers_before << " picture buffers left";
}

// The same device comes back while its old session fills the one window of
// a locked screen: the old session gives its room back before it stops
// being a source, so the new one is let in. A slow step of the drop (the
// HDMI input's look-up, held 100 ms here) keeps the two well apart.
TEST_F(AirplayMirror, TheSameDeviceComesBackToAFullLockedScreen)
{
    start(1, true);
    std::atomic<bool> slow{false};
    source_hooks().hdmi_source = [&slow] {
        if (slow) std::this_thread::sleep_for(100ms);
        return std::shared_ptr<CConnInfo>();
    };
    start_receiver();
    const int first = mirror_from("10.0.0.7");
    ASSERT_EQ(media_num(), 1);
    slow = true;
    mirror_from("10.0.0.7");
    EXPECT_TRUE(wait_until([&] { return !skyloom_driver::alive(first); }, 10s));
    EXPECT_EQ(media_num(), 1);
    EXPECT_EQ(airplay_->player_count(), 1u);
}

// AIRPLAY_RESTART ends the AirPlay sources first, through the running
// receiver, and only then stops the receiver and starts it again.
TEST_F(AirplayMirror, RestartEndsTheSourcesBeforeTheReceiverStops)
{
    start(4);
    start_receiver();
    const int first = mirror_from("10.0.0.7");
    ASSERT_EQ(media_num(), 1);
    arbitration::clear_log();

    // The message server is kept busy a while: the sources cannot end
    // meanwhile, so the receiver must not stop either.
    std::mutex hold_lock;
    std::condition_variable hold_wake;
    bool held = true;
    loop_thread_->loop()->RunInLoop([&] {
        std::unique_lock<std::mutex> lock(hold_lock);
        hold_wake.wait(lock, [&] { return !held; });
    });
    std::thread restart([] {
        AsyncIPCMsg msg{IPC_MSG_AIRPLAY_RESTART, 0};
        async_proc_msg(msg);
    });
    const bool stopped_while_busy = wait_until([&] { return !airplay_->running(); }, 2s);
    {
        std::lock_guard<std::mutex> guard(hold_lock);
        held = false;
    }
    hold_wake.notify_all();
    restart.join();
    EXPECT_FALSE(stopped_while_busy);
    EXPECT_TRUE(arbitration::logged(" airplay kick ip 10.0.0.7"));
    EXPECT_FALSE(arbitration::logged("SkyloomReceiverKickout failed"));
    EXPECT_TRUE(arbitration::logged(" IPC_MSG_AIRPLAY_RESTART ok "));
    EXPECT_EQ(media_num(), 0);
    EXPECT_EQ(airplay_->player_count(), 0u);
    EXPECT_FALSE(skyloom_driver::alive(first));
    // The new receiver takes senders.
    ASSERT_TRUE(airplay_->running());
    mirror_from("10.0.0.8");
    EXPECT_EQ(media_num(), 1);
}

} // namespace
