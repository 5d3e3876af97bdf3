/*
 * Tests the shared mirror context and its helpers: what a fresh CMirrorCtrl starts with, the
 * kernel thread id MutexLock records while held, how multishow_on and multishow_mode pick the
 * receiver and non-sender roles, and when sleep_unless_quit ends early.
 */
#include "mirror_ctrl.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "common/wait_until.h"
#include "thread_util.h"

using namespace std::chrono_literals;

TEST(MirrorCtrl, FreshContextHasNineChannelsAndNoSources)
{
    CMirrorCtrl ctx;
    EXPECT_EQ(ctx.dec_ch_num.load(), 9);
    EXPECT_EQ(ctx.media_num.load(), 0);
    EXPECT_EQ(ctx.pairing_state.load(), -1);
    EXPECT_TRUE(ctx.pcm_buf->empty());
    EXPECT_GE(ctx.pcm_buf->capacity(), 19200u);
    EXPECT_EQ(ctx.display.load(), nullptr);
    for (auto* slot : ctx.airplay_frame_cache) EXPECT_EQ(slot, nullptr);
    int value = -1;
    // A count of 0 means a wait on exit_sem blocks until something posts it.
    sem_getvalue(&ctx.exit_sem, &value);
    EXPECT_EQ(value, 0);
}

TEST(MutexLock, RecordsTheHoldersKernelThreadId)
{
    MutexLock lock;
    EXPECT_EQ(lock.holder(), 0);
    int seen = 0;
    int expected = 0;
    std::thread other([&] {
        // Taken in another thread so the recorded id is that thread's, not the main thread's;
        // holder() is 0 again once unlocked.
        expected = static_cast<int>(syscall(SYS_gettid));
        lock.lock();
        seen = lock.holder();
        lock.unlock();
    });
    other.join();
    EXPECT_NE(expected, 0);
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(lock.holder(), 0);
}

TEST(MultishowRole, ReceiverAndNonSenderDifferForOtherModes)
{
    struct Case {
        int on, mode;
        bool receiver, non_sender;
    } cases[] = {{0, 0, false, false}, {1, 0, true, true}, {1, 1, false, false}, {1, 2, false, true}};
    for (const Case& c : cases) {
        CMirrorCtrl ctx;
        ctx.multishow_on = c.on;
        ctx.multishow_mode = c.mode;
        EXPECT_EQ(is_multishow_receiver(ctx), c.receiver) << c.on << "/" << c.mode;
        EXPECT_EQ(is_multishow_non_sender(ctx), c.non_sender) << c.on << "/" << c.mode;
    }
}

// A wake while the box is not quitting does not cut a sleep short; the quit
// flag and a wake end every sleep at once, and later ones do not begin.
TEST(SleepUnlessQuit, LastsItsTimeUnlessTheBoxQuits)
{
    CMirrorCtrl ctx;
    bool quit = true;
    const auto start = std::chrono::steady_clock::now();
    std::thread sleeper([&] { quit = sleep_unless_quit(ctx, 300ms); });
    // Five wakes 20 ms apart all fall inside the 300 ms sleep, which must still return false after
    // its full time.
    for (int i = 0; i < 5; ++i) {
        wake_sleepers();
        std::this_thread::sleep_for(20ms);
    }
    sleeper.join();
    EXPECT_FALSE(quit);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);

    std::atomic<int> started{0}, quitting{0};
    std::vector<std::thread> sleepers;
    for (int i = 0; i < 3; ++i)
        sleepers.emplace_back([&] {
            ++started;
            quitting += sleep_unless_quit(ctx, 600s);
        });
    // started counts threads that have begun, not ones already asleep, so a thread reaching
    // sleep_unless_quit after the wake must still see quit_flag and return.
    ASSERT_TRUE(wait_until([&] { return started.load() == 3; }));
    ctx.quit_flag = 1;
    wake_sleepers();
    ASSERT_TRUE(wait_until([&] { return quitting.load() == 3; }, 60s));
    for (std::thread& t : sleepers) t.join();
    // With quit_flag set, a new 600 s sleep returns true at once.
    EXPECT_TRUE(sleep_unless_quit(ctx, 600s));
}
