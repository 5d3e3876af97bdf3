/*
 * Tests the long-running service threads: message and JPEG servers, Miracast sink, UI, LED, audio
 * and heartbeat. Each body runs alone on thread_ against a fresh CMirrorCtrl and a temporary root
 * holding stub config and DRM sysfs files, and every external effect goes through a service or
 * display hook that the test replaces. stop() copies the shutdown order: it sets quit_flag, wakes
 * sleepers, posts pcm_sem, stops any published event loops, and only then joins. TearDown calls
 * stop() before resetting hooks and the display, so no running thread sees them change.
 * AudioThread adds recording PCM hooks and starts audio_thread in its own SetUp.
 */
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "common/temp_dir.h"
#include "common/wait_until.h"
#include "evpp/event_loop.h"
#include "led/led.h"
#include "main.h"
#include "rkdrm/display.h"
#include "rkdrm/display_hooks.h"
#include "services/service_hooks.h"
#include "services/service_threads.h"
#include "thread_util.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class HostThreads : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Stub files for make_display's resolution change to read, and an empty mpp.ini for the
        // threads that read their settings from it.
        root_.write("params/conf/mpp.ini", "");
        root_.write("sys/class/drm/card0-HDMI-A-1/status", "connected\n");
        root_.write("sys/class/drm/card0-HDMI-A-1/modes", "1280x720 60 preferred\n");
        root_.write("tmp/.keep", "");
        ctx_ = std::make_shared<CMirrorCtrl>();
        spMirrorCtrlPtr = ctx_;
    }
    void TearDown() override
    {
        stop();
        service_hooks() = ServiceHooks{};
        display_hooks() = DisplayHooks{};
        // Cleared only after stop(), when no thread can still be reading the display.
        if (ctx_) ctx_->display.store(nullptr);
        spMirrorCtrlPtr.reset();
    }
    // The display set up as start-up leaves it.
    std::shared_ptr<Display> make_display()
    {
        auto display = std::make_shared<Display>();
        EXPECT_EQ(display->do_res_change(true, ""), 0);
        // Publishing the display in the context is what server threads wait for; see
        // ServersWaitForTheDisplay.
        ctx_->display.store(display);
        return display;
    }
    void start(void (*body)()) { thread_ = std::thread(body); }
    // As shutdown does: the flag, the sleepers, the loops.
    void stop()
    {
        if (!thread_.joinable()) return;
        ctx_->quit_flag = 1;
        wake_sleepers();
        // An audio thread waiting for data is asleep on pcm_sem, so the post is needed for it to
        // wake and see quit_flag.
        sem_post(&ctx_->pcm_sem);
        stop_published_loop(ctx_->msg_loop);
        stop_published_loop(ctx_->jpg_loop);
        thread_.join();
    }
    TempDir root_;
    ScopedEnv box_root_{"BOX_ROOT", root_.path()};
    std::shared_ptr<CMirrorCtrl> ctx_;
    std::thread thread_;
};

TEST_F(HostThreads, MessageServerRunsOnItsLoopUntilShutdownStopsIt)
{
    ctx_->listen_port = 10000;
    root_.write("params/conf/mpp.ini", "[multiscreen]\nscreen_mode=2\n"); // 4 windows
    std::string address;
    int fec_released = -1;
    std::atomic<bool> ran_on_loop{false};
    service_hooks().start_msg_server = [&](evpp::EventLoop& loop, const std::string& addr) {
        address = addr;
        // Running a queued task proves the loop is actually turning, not merely that the server
        // hook returned true.
        loop.QueueInLoop([&] { ran_on_loop = true; });
        return true;
    };
    service_hooks().release_fec_receivers = [&](int last) { fec_released = last; };
    make_display();
    start(msg_thread);
    ASSERT_TRUE(wait_until([&] { return ran_on_loop.load(); }));
    EXPECT_NE(ctx_->msg_loop.load(), nullptr);
    // The message server listens on all interfaces at listen_port.
    EXPECT_EQ(address, "0.0.0.0:10000");
    stop();
    // Withdrawn before the loop went away.
    EXPECT_EQ(ctx_->msg_loop.load(), nullptr);
    // screen_mode=2 gives four windows, and release_fec_receivers receives that count.
    EXPECT_EQ(fec_released, 4);
}

TEST_F(HostThreads, ServersWaitForTheDisplay)
{
    std::atomic<int> started{0};
    service_hooks().start_jpg_server = [&](evpp::EventLoop&, const std::string& addr) {
        EXPECT_EQ(addr, "127.0.0.1:10100");
        ++started;
        return true;
    };
    start(jpg_thread);
    // No display yet: nothing starts; it does once the display is set up.
    EXPECT_FALSE(wait_until([&] { return started > 0; }, 200ms));
    make_display();
    ASSERT_TRUE(wait_until([&] { return ctx_->jpg_loop.load() != nullptr; }));
    EXPECT_EQ(started.load(), 1);
    stop();
    EXPECT_EQ(ctx_->jpg_loop.load(), nullptr);
}

TEST_F(HostThreads, ServerThatDoesNotStartRunsNoLoop)
{
    // A server that fails to start makes the thread return on its own, so it is joined without
    // stop() and no loop is ever published.
    service_hooks().start_msg_server = [&](evpp::EventLoop&, const std::string&) { return false; };
    make_display();
    start(msg_thread);
    thread_.join();
    EXPECT_EQ(ctx_->msg_loop.load(), nullptr);
}

TEST_F(HostThreads, ShutdownBeforeTheDisplayEndsAWaitingServerThread)
{
    service_hooks().start_msg_server = [&](evpp::EventLoop&, const std::string&) { return true; };
    start(msg_thread);
    // With no display ever set, the thread is waiting; quit_flag and wake_sleepers must end that
    // wait.
    stop();
    EXPECT_EQ(ctx_->msg_loop.load(), nullptr);
}

TEST_F(HostThreads, MiracastSinkThatReturnsAtOnceIsNotCalledInATightLoop)
{
    std::atomic<int> runs{0};
    int channels = -1, mode = -1;
    // dec_ch_num is passed through as the channel count; 3 is the mode the sink is always asked
    // for here.
    ctx_->dec_ch_num = 6;
    service_hooks().miracast_run = [&](int n, int m) {
        channels = n;
        mode = m;
        ++runs;
        return 0;
    };
    auto began = Clock::now();
    start(miracast_thread);
    ASSERT_TRUE(wait_until([&] { return runs >= 2; }));
    std::this_thread::sleep_for(1s); // a window to count calls in, not a wait for an event
    int counted = runs;
    double seconds = std::chrono::duration<double>(Clock::now() - began).count();
    stop();
    EXPECT_EQ(channels, 6);
    EXPECT_EQ(mode, 3);
    // One call, then at most one per pause of half a second.
    EXPECT_LE(counted, 2 + static_cast<int>(seconds / 0.5));
}

TEST_F(HostThreads, MiracastSinkThatCannotRunIsRetriedEveryTwoSeconds)
{
    std::vector<Clock::time_point> calls;
    std::mutex lock;
    service_hooks().miracast_run = [&](int, int) {
        std::lock_guard<std::mutex> guard(lock);
        calls.push_back(Clock::now());
        return -1;
    };
    start(miracast_thread);
    ASSERT_TRUE(wait_until([&] {
        std::lock_guard<std::mutex> guard(lock);
        return calls.size() >= 2;
    }));
    stop();
    // After a failed run (-1), the next attempt comes no sooner than 2 s later.
    EXPECT_GE(calls[1] - calls[0], 2s);
}

TEST_F(HostThreads, UiTimersRunUnderTheLvglLockAndNotDuringAModeChange)
{
    std::atomic<int> runs{0};
    std::atomic<int32_t> holder{0};
    service_hooks().open_ui = [] { return 0; };
    service_hooks().ui_inited = [] { return true; };
    service_hooks().ui_timer_handler = [&] {
        // Recording the lock's holder inside the handler: nonzero means the lock is held, and a
        // holder other than the test's own thread id means the UI thread holds it.
        holder = ctx_->lvgl_lock.holder();
        ++runs;
    };
    auto display = make_display();
    start(ui_thread);
    ASSERT_TRUE(wait_until([&] { return runs >= 2; }));
    EXPECT_NE(holder.load(), 0);
    EXPECT_NE(holder.load(), static_cast<int32_t>(syscall(SYS_gettid)));

    int during;
    {
        // No run is under way while the lock is held; one that looked before
        // the change may still follow, once.
        MutexLockGuard hold(ctx_->lvgl_lock);
        // The flag is set while the lock is held, so no timer run can be partway through when it
        // changes.
        display->mResChanging = 1;
        during = runs;
    }
    // Allows for one run that checked the flag before it was set, but no more.
    EXPECT_FALSE(wait_until([&] { return runs > during + 1; }, 300ms));
    int before_end = runs;
    display->mResChanging = 0;
    EXPECT_TRUE(wait_until([&] { return runs > before_end; }));
}

TEST_F(HostThreads, UiThatFailsToStartEndsItsThread)
{
    // open_ui failing ends the thread before any timer runs.
    service_hooks().open_ui = [] { return -1; };
    std::atomic<int> runs{0};
    service_hooks().ui_timer_handler = [&] { ++runs; };
    make_display();
    start(ui_thread);
    thread_.join();
    EXPECT_EQ(runs.load(), 0);
}

TEST_F(HostThreads, LedThreadAppliesTheStatesEveryCycle)
{
    // Empty brightness files for the LED thread to write into.
    root_.write("sys/class/leds/red_led/brightness", "");
    root_.write("sys/class/leds/blue_led/brightness", "");
    start(led_thread);
    ASSERT_TRUE(wait_until([&] { return ctx_->led.load() != nullptr; }));
    std::shared_ptr<Led> led = ctx_->led.load();
    led->led_set_state(LED_RED, LED_ON);
    led->led_set_state(LED_BLUE, LED_OFF);
    // Within a cycle, the states set on the published Led reach the files as "1" and "0".
    EXPECT_TRUE(wait_until([&] {
        return root_.read("sys/class/leds/red_led/brightness") == "1" &&
               root_.read("sys/class/leds/blue_led/brightness") == "0";
    }));
    auto asked = Clock::now();
    stop();
    // It ends within its cycle (a blink at most, then the wake-up).
    EXPECT_LT(Clock::now() - asked, 2s);
}

class AudioThread : public HostThreads {
protected:
    void SetUp() override
    {
        HostThreads::SetUp();
        ctx_->audio_samplerate = 48000;
        // Records the rate the output is opened with; 48000 comes from audio_samplerate.
        service_hooks().open_pcm_output = [this](int rate) {
            rate_ = rate;
            return 0;
        };
        service_hooks().pcm_write = [this](const uint8_t* data, int frames) {
            std::lock_guard<std::mutex> guard(lock_);
            // Each block is filled with a single value, so data[0] identifies the block. 480
            // frames per 1920-byte block means 4 bytes per frame, or 10 ms at 48 kHz.
            played_.push_back(data[0]);
            EXPECT_EQ(frames, 480);
            return frames;
        };
        service_hooks().pcm_skip = [this](const uint8_t* data, int frames) {
            std::lock_guard<std::mutex> guard(lock_);
            skipped_.push_back(data[0]);
            EXPECT_EQ(frames, 480);
        };
        start(audio_thread);
    }
    // Appends `bytes` bytes that all hold `value`, as a receive path does.
    void feed(size_t bytes, uint8_t value)
    {
        {
            MutexLockGuard guard(ctx_->pcm_lock);
            // Appending under pcm_lock and then posting pcm_sem matches how the thread expects
            // data to arrive.
            ctx_->pcm_buf->insert(ctx_->pcm_buf->end(), bytes, value);
        }
        sem_post(&ctx_->pcm_sem);
    }
    size_t buffered()
    {
        MutexLockGuard guard(ctx_->pcm_lock);
        return ctx_->pcm_buf->size();
    }
    std::vector<uint8_t> played()
    {
        std::lock_guard<std::mutex> guard(lock_);
        return played_;
    }
    std::vector<uint8_t> skipped()
    {
        std::lock_guard<std::mutex> guard(lock_);
        return skipped_;
    }
    int rate_ = 0;
    std::mutex lock_;
    std::vector<uint8_t> played_, skipped_;
};

// Twenty blocks come at once (a sender's datagrams read after a hold-up):
// the speaker plays the newest, those with at most nine blocks behind them,
// and the ten before go to the restream only, in order.
TEST_F(AudioThread, OfABurstTheSpeakerSkipsWhatCameTooLongAgo)
{
    ctx_->media_num = 1;
    {
        MutexLockGuard guard(ctx_->pcm_lock);
        // Twenty 1920-byte blocks, each filled with its index, arrive on a single post.
        for (uint8_t block = 0; block < 20; ++block) ctx_->pcm_buf->insert(ctx_->pcm_buf->end(), 1920, block);
    }
    sem_post(&ctx_->pcm_sem);
    ASSERT_TRUE(wait_until([&] { return played().size() + skipped().size() == 20; }));
    EXPECT_EQ(skipped(), (std::vector<uint8_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    EXPECT_EQ(played(), (std::vector<uint8_t>{10, 11, 12, 13, 14, 15, 16, 17, 18, 19}));
}

TEST_F(AudioThread, LessThanABlockWaitsForMore)
{
    ctx_->media_num = 1;
    // 1919 bytes is one short of a block. A semaphore value of 0 shows the thread took the post
    // and went back to waiting without playing anything.
    feed(1919, 7);
    ASSERT_TRUE(wait_until([&] {
        int value = -1;
        sem_getvalue(&ctx_->pcm_sem, &value);
        return value == 0;
    }));
    feed(1, 7);
    ASSERT_TRUE(wait_until([&] { return played().size() == 1; }));
    // Once the last byte arrives, the full block is played and the buffer is left empty.
    EXPECT_EQ(buffered(), 0u);
    EXPECT_EQ(rate_, 48000);
}

TEST_F(AudioThread, BlocksArePlayedOnlyForWhatIsShown)
{
    struct Case {
        const char* what;
        int media_num;
        bool local, muted, hdmi;
        bool heard;
    } cases[] = {
        {"a source shown", 1, false, false, false, true},
        {"nothing shown", 0, false, false, false, false},
        {"USB-disk playback", 0, true, false, false, true},
        {"USB-disk playback with video muted", 0, true, true, false, false},
        {"HDMI input looped through", 0, false, false, true, true},
    };
    uint8_t value = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The thread judges a block after taking it out of the buffer: each case
        // runs its own thread, ended before the next case changes what it reads.
        stop();
        // stop() set quit_flag, so it is cleared before the next thread starts.
        ctx_->quit_flag = 0;
        ctx_->media_num = c.media_num;
        ctx_->local_playing = c.local ? 1 : 0;
        ctx_->hdmi_loop_on = c.hdmi ? 1 : 0;
        bool muted = c.muted, hdmi = c.hdmi;
        service_hooks().local_video_muted = [muted] { return muted; };
        display_hooks().hdmi_in_signal = [hdmi] { return hdmi; };
        size_t before = played().size();
        start(audio_thread);
        // Two full blocks plus 5 bytes: a buffer of exactly 5 shows both blocks were taken and
        // judged.
        feed(1920 * 2 + 5, value);
        ASSERT_TRUE(wait_until([&] { return buffered() == 5; }));
        stop();
        {
            MutexLockGuard guard(ctx_->pcm_lock);
            // The 5-byte remainder is dropped so the next case's feed starts on a block boundary.
            ctx_->pcm_buf->clear();
        }
        std::vector<uint8_t> now = played();
        std::vector<uint8_t> expected(before);
        // A heard case adds two entries carrying this case's value; value changes every case so
        // the cases can be told apart.
        if (c.heard) expected.insert(expected.end(), 2, value);
        ASSERT_EQ(now.size(), expected.size());
        if (c.heard) {
            EXPECT_EQ(now.back(), value);
        }
        // Two blocks are not a burst, so none are skipped, whether or not they are played.
        EXPECT_TRUE(skipped().empty());
        ++value;
    }
}

TEST_F(HostThreads, AudioOutputThatFailsEndsOnlyItsThread)
{
    std::atomic<int> writes{0};
    // If opening the output fails, the thread ends without ever writing.
    service_hooks().open_pcm_output = [](int) { return -1; };
    service_hooks().pcm_write = [&](const uint8_t*, int) { return ++writes; };
    start(audio_thread);
    thread_.join();
    EXPECT_EQ(writes.load(), 0);
}

TEST(Heartbeat, FrameBytes)
{
    uint8_t frame[kHeartbeatFrameSize];
    heartbeat_frame(0x01020304, frame);
    const uint8_t expected[18] = {0x00, 0x00, 0x00, 0x0E, 0xAE, 0, 0, 0, 0x04, 0x03, 0x02, 0x01,
                                  'V',  'K',  'T',  '3',  '0',  '5'};
    // The whole 18-byte frame is compared, header and trailing text included.
    EXPECT_EQ(memcmp(frame, expected, sizeof(expected)), 0);
}

TEST_F(HostThreads, HeartbeatStartsAfterEightSecondsThenEveryHalfSecond)
{
    std::mutex lock;
    std::vector<Clock::time_point> writes;
    std::string address;
    std::string first;
    service_hooks().start_heartbeat = [&](evpp::EventLoop&, const std::string& addr) {
        address = addr;
        return true;
    };
    service_hooks().heartbeat_write = [&](const void* data, size_t length) {
        std::lock_guard<std::mutex> guard(lock);
        if (writes.empty()) first.assign(static_cast<const char*>(data), length);
        writes.push_back(Clock::now());
    };
    auto began = Clock::now();
    start(msg_cli_thread);
    // The first write comes only after 8 s, so the usual timeout is raised to 20 s.
    ASSERT_TRUE(wait_until(
        [&] {
            std::lock_guard<std::mutex> guard(lock);
            return writes.size() >= 3;
        },
        20s));
    stop();
    EXPECT_EQ(address, "127.0.0.1:65000");
    EXPECT_GE(writes[0] - began, 8s);
    // The gap between later writes is at least half a second.
    EXPECT_GE(writes[2] - writes[1], 500ms);
    uint8_t expected[kHeartbeatFrameSize];
    // The frame is built from the process id, and the first write must match it byte for byte.
    heartbeat_frame(static_cast<uint32_t>(getpid()), expected);
    EXPECT_EQ(first, std::string(reinterpret_cast<char*>(expected), sizeof(expected)));
}

TEST_F(HostThreads, ThreadsWithoutTheirPartEndAtOnce)
{
    // Each body is joined without stop(): with its hooks unset, it has to return on its own.
    for (void (*body)() : {msg_thread, jpg_thread, miracast_thread, audio_thread, ui_thread, msg_cli_thread}) {
        std::thread thread(body);
        thread.join();
    }
    EXPECT_EQ(ctx_->msg_loop.load(), nullptr);
}

} // namespace
