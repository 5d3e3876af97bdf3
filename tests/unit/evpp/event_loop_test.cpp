#include "evpp/event_loop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/loopback_peer.h"
#include "evpp/event_loop_thread.h"
#include "evpp/loop_core.h"

using loopback::Clock;
using loopback::wait_until;
using namespace std::chrono_literals;

TEST(EventLoop, WorkPostedFromManyThreadsRunsOnTheLoopInOrderEvenWhileBusy)
{
    evpp::EventLoopThread thread;
    ASSERT_TRUE(thread.Start(true));
    evpp::EventLoop* loop = thread.loop();

    // Keep the loop busy until every poster has finished.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    loop->QueueInLoop([released] { released.wait(); });

    constexpr int kThreads = 8;
    constexpr int kPosts = 5000;
    std::vector<std::vector<int>> seen(kThreads);
    std::atomic<bool> off_loop{false};
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t) {
        posters.emplace_back([&, t] {
            for (int i = 0; i < kPosts; ++i) {
                loop->QueueInLoop([&, t, i] {
                    if (!loop->IsInLoopThread()) off_loop = true;
                    seen[t].push_back(i);
                });
            }
        });
    }
    for (auto& p : posters) p.join();
    release.set_value();

    std::promise<void> drained;
    loop->QueueInLoop([&] { drained.set_value(); });
    ASSERT_EQ(drained.get_future().wait_for(20s), std::future_status::ready);
    EXPECT_FALSE(off_loop);
    for (int t = 0; t < kThreads; ++t) {
        ASSERT_EQ(seen[t].size(), static_cast<size_t>(kPosts)) << "thread " << t;
        for (int i = 0; i < kPosts; ++i) ASSERT_EQ(seen[t][i], i) << "thread " << t;
    }
}

TEST(EventLoop, RunInLoopRunsAtOnceOnTheLoopThreadAndQueuesFromOthers)
{
    evpp::EventLoopThread thread;
    thread.Start(true);
    evpp::EventLoop* loop = thread.loop();
    EXPECT_FALSE(loop->IsInLoopThread());

    std::vector<int> order; // touched on the loop thread only
    std::promise<void> done;
    loop->RunInLoop([&] {
        loop->QueueInLoop([&] {
            order.push_back(3);
            done.set_value();
        });
        loop->RunInLoop([&] { order.push_back(1); });
        order.push_back(2);
    });
    ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(EventLoop, RepeatingTimerKeepsItsPeriodOverFiftyPeriods)
{
    evpp::EventLoopThread thread;
    thread.Start(true);
    evpp::EventLoop* loop = thread.loop();

    constexpr size_t kTicks = 50;
    std::vector<Clock::time_point> ticks;
    evpp::InvokeTimerPtr timer;
    std::promise<void> done;
    // Taken before the loop wakes for the timer, so no slot starts earlier.
    const Clock::time_point start = Clock::now();
    loop->RunInLoop([&] {
        timer = loop->RunEvery(evpp::Duration(0.020), [&] {
            ticks.push_back(Clock::now());
            if (ticks.size() == kTicks) {
                timer->Cancel();
                done.set_value();
            }
        });
    });
    ASSERT_EQ(done.get_future().wait_for(20s), std::future_status::ready);

    // Tick n never comes before n periods have passed: a busy machine makes
    // ticks late, never early, and a slot never fires twice. Lateness does
    // not move the rhythm: half the gaps or more stay near the period, far
    // from a doubled one.
    using ms = std::chrono::duration<double, std::milli>;
    for (size_t i = 0; i < ticks.size(); ++i) {
        EXPECT_GE(ms(ticks[i] - start).count(), 20.0 * static_cast<double>(i + 1) - 1.0) << "tick " << i;
    }
    std::vector<double> intervals;
    for (size_t i = 1; i < ticks.size(); ++i) intervals.push_back(ms(ticks[i] - ticks[i - 1]).count());
    std::sort(intervals.begin(), intervals.end());
    EXPECT_NEAR(intervals[intervals.size() / 2], 20.0, 10.0) << "median interval";
}

TEST(EventLoop, OneShotTimerFiresOnceAfterItsDelayAndACancelledOneNever)
{
    evpp::EventLoopThread thread;
    thread.Start(true);
    evpp::EventLoop* loop = thread.loop();

    Clock::time_point start;
    std::vector<Clock::time_point> fired;
    bool cancelled_fired = false;
    bool zero_period_fired = false;
    std::promise<void> done;
    loop->RunInLoop([&] {
        start = Clock::now();
        loop->RunAfter(evpp::Duration(0.030), [&] { fired.push_back(Clock::now()); });
        loop->RunAfter(evpp::Duration(0.010), [&] { cancelled_fired = true; })->Cancel();
        // A zero period would spin the loop: it is refused.
        loop->RunEvery(evpp::Duration(int64_t{0}), [&] { zero_period_fired = true; });
        loop->RunAfter(evpp::Duration(0.100), [&] { done.set_value(); });
    });
    ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
    ASSERT_EQ(fired.size(), 1u);
    EXPECT_GE(fired[0] - start, 29ms);
    EXPECT_FALSE(cancelled_fired);
    EXPECT_FALSE(zero_period_fired);
}

TEST(EventLoop, TimerSetFromAnotherThreadRunsOnTheLoop)
{
    evpp::EventLoopThread thread;
    thread.Start(true);
    evpp::EventLoop* loop = thread.loop();
    std::promise<bool> on_loop;
    loop->RunAfter(evpp::Duration(0.001), [&] { on_loop.set_value(loop->IsInLoopThread()); });
    auto result = on_loop.get_future();
    ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(result.get());
}

TEST(EventLoop, StopFromAnotherThreadWakesABlockedLoopAtOnceAndRunsThePostedWork)
{
    evpp::EventLoop loop;
    std::thread runner([&] { loop.Run(); });
    ASSERT_TRUE(wait_until([&] { return loop.IsRunning(); }));
    // A long timer: the loop sleeps in the kernel, with nothing due soon.
    loop.RunEvery(evpp::Duration(60.0), [] {});

    std::atomic<int> ran{0};
    for (int i = 0; i < 10000; ++i) loop.QueueInLoop([&] { ++ran; });
    auto asked = Clock::now();
    loop.Stop();
    runner.join();
    EXPECT_LT(Clock::now() - asked, 1s);
    EXPECT_TRUE(loop.IsStopped());
    EXPECT_EQ(ran.load(), 10000);

    // A finished loop refuses new work instead of keeping it forever.
    loop.QueueInLoop([&] { ++ran; });
    EXPECT_EQ(ran.load(), 10000);
}

TEST(EventLoop, StopBeforeRunMakesRunReturnAtOnce)
{
    evpp::EventLoop loop;
    bool ran = false;
    loop.QueueInLoop([&] { ran = true; });
    loop.Stop();
    loop.Run();
    EXPECT_TRUE(ran);
    EXPECT_TRUE(loop.IsStopped());
}

namespace {
evpp::EventLoop* g_signal_loop = nullptr;
void stop_on_signal(int) { g_signal_loop->Stop(); }
} // namespace

TEST(EventLoop, StopFromASignalHandlerEndsTheLoop)
{
    evpp::EventLoop loop;
    g_signal_loop = &loop;
    struct sigaction action = {};
    struct sigaction previous = {};
    action.sa_handler = stop_on_signal;
    sigaction(SIGUSR1, &action, &previous);
    std::thread runner([&] { loop.Run(); });
    ASSERT_TRUE(wait_until([&] { return loop.IsRunning(); }));
    raise(SIGUSR1);
    runner.join();
    sigaction(SIGUSR1, &previous, nullptr);
    EXPECT_TRUE(loop.IsStopped());
}

TEST(EventLoopThread, NamesItsThreadAndStopsIt)
{
    auto thread = std::make_unique<evpp::EventLoopThread>();
    thread->set_name("evloopnamed");
    ASSERT_TRUE(thread->Start(true));
    ASSERT_NE(thread->loop(), nullptr);
    EXPECT_TRUE(wait_until([&] { return loopback::thread_named("evloopnamed"); }));
    EXPECT_FALSE(thread->Start(true));

    thread->Stop(true);
    EXPECT_TRUE(thread->IsStopped());
    EXPECT_FALSE(loopback::thread_named("evloopnamed"));
    thread.reset();
}

TEST(EventLoop, WorkWaitedForBeforeTheLoopRunsRunsOnTheLoopAfterWorkQueuedBefore)
{
    // The loop is made here and not yet running: work that another thread
    // hands it and waits for must still run on the loop, in order, and the
    // waiter returns only then.
    evpp::EventLoop loop;
    std::vector<std::string> order; // loop thread only
    std::thread::id ran_on;
    loop.QueueInLoop([&] { order.push_back("queued first"); });
    std::atomic<bool> returned{false};
    std::thread waiter([&] {
        loop.core()->RunAndWait([&] {
            order.push_back("waited");
            ran_on = std::this_thread::get_id();
        });
        returned = true;
    });
    // A waiter that does not wait returns at once; give it the chance.
    EXPECT_FALSE(wait_until([&] { return returned.load(); }, 200ms));

    std::promise<std::thread::id> loop_thread;
    std::thread runner([&] {
        loop_thread.set_value(std::this_thread::get_id());
        loop.Run();
    });
    waiter.join();
    loop.Stop();
    runner.join();
    EXPECT_EQ(ran_on, loop_thread.get_future().get());
    EXPECT_EQ(order, (std::vector<std::string>{"queued first", "waited"}));
}

TEST(EventLoopThread, DestroyedFromItsOwnLoopEndsItsThreadCleanly)
{
    auto* thread = new evpp::EventLoopThread();
    thread->set_name("evloopselfdel");
    ASSERT_TRUE(thread->Start(true));
    std::atomic<bool> deleted{false};
    std::atomic<bool> later_work_ran{false};
    thread->loop()->QueueInLoop([&] {
        evpp::EventLoop* loop = thread->loop();
        // Work posted before the owner goes still runs.
        loop->QueueInLoop([&] { later_work_ran = true; });
        delete thread;
        deleted = true;
    });
    ASSERT_TRUE(wait_until([&] { return deleted.load(); }));
    // The thread finishes its loop and ends on its own.
    EXPECT_TRUE(wait_until([] { return !loopback::thread_named("evloopselfdel"); }));
    EXPECT_TRUE(later_work_ran);
}
