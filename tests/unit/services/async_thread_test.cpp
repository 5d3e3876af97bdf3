/*
 * Tests the async-command thread by sending it {id, delay} messages over the context's async_efd
 * channel and recording which service hooks fire, and when. SetUp installs a fresh CMirrorCtrl as
 * the global context, replaces three hooks with recorders, starts async_thread and waits for it to
 * publish its channel. TearDown quits and joins the thread if a test has not already done so, then
 * clears the hooks and the context. The recorded names and times are written by the worker thread
 * and read by the test, so every access goes through lock_.
 */
#include "services/async_thread.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "common/wait_until.h"
#include "main.h"
#include "services/service_hooks.h"
#include "services/service_threads.h"
#include "thread_util.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The async-command thread with commands whose effects go through hooks the
// test records (the ones that run system commands are shown end to end).
class AsyncThread : public ::testing::Test {
protected:
    void SetUp() override
    {
        // As in the box: a command written after the thread has ended fails
        // with EPIPE instead of ending the process.
        signal(SIGPIPE, SIG_IGN);
        ctx_ = std::make_shared<CMirrorCtrl>();
        spMirrorCtrlPtr = ctx_;
        ServiceHooks& hooks = service_hooks();
        hooks.miracast_quit = [this] { note("miracast quit"); };
        hooks.stop_all_airplay = [this] { note("airplay sources stopped"); };
        hooks.restart_airplay = [this] {
            note("airplay restarted");
            return 0;
        };
        thread_ = std::thread(async_thread);
        // A value above 2 means the thread has put its own descriptor in place, past the standard
        // streams; sending before then would have no channel to write to.
        ASSERT_TRUE(wait_until([&] { return ctx_->async_efd.load() > 2; }));
    }
    void TearDown() override
    {
        // Tests that join the thread themselves leave it unjoinable, so no quit is written into a
        // channel that has already gone.
        if (thread_.joinable()) {
            async_send_msg(ctx_->async_efd, {IPC_MSG_QUIT, 0});
            thread_.join();
        }
        // The hooks capture `this`, so they are cleared here; otherwise a later test could run a
        // recorder belonging to a destroyed fixture.
        service_hooks() = ServiceHooks{};
        spMirrorCtrlPtr.reset();
    }
    void note(const char* what)
    {
        std::lock_guard<std::mutex> guard(lock_);
        done_.push_back({what, Clock::now()});
    }
    std::vector<std::string> done()
    {
        std::lock_guard<std::mutex> guard(lock_);
        std::vector<std::string> names;
        for (const auto& [name, when] : done_) names.push_back(name);
        return names;
    }
    size_t count()
    {
        std::lock_guard<std::mutex> guard(lock_);
        return done_.size();
    }
    int send(uint32_t id, uint32_t delay = 0) { return async_send_msg(ctx_->async_efd, {id, delay}); }

    std::shared_ptr<CMirrorCtrl> ctx_;
    std::thread thread_;
    std::mutex lock_;
    std::vector<std::pair<std::string, Clock::time_point>> done_;
};

TEST_F(AsyncThread, CommandsWrittenBackToBackRunEachInOrder)
{
    ASSERT_EQ(send(IPC_MSG_MIRACAST_QUIT), 0);
    ASSERT_EQ(send(IPC_MSG_AIRPLAY_RESTART), 0);
    ASSERT_EQ(send(IPC_MSG_MIRACAST_QUIT), 0);
    // Three commands yield four records, because AIRPLAY_RESTART records two: sources stopped,
    // then restarted (1 + 2 + 1 = 4).
    ASSERT_TRUE(wait_until([&] { return count() == 4; }));
    EXPECT_EQ(done(), (std::vector<std::string>{"miracast quit", "airplay sources stopped", "airplay restarted",
                                                "miracast quit"}));
}

TEST_F(AsyncThread, DelayIsWaitedBeforeTheCommand)
{
    auto sent = Clock::now();
    ASSERT_EQ(send(IPC_MSG_AIRPLAY_RESTART, 300), 0);
    ASSERT_TRUE(wait_until([&] { return count() == 2; }));
    std::lock_guard<std::mutex> guard(lock_);
    // Entry 0 is "airplay sources stopped", the first effect of the delayed command, so its time
    // alone shows the 300 ms wait.
    EXPECT_GE(done_[0].second - sent, 300ms);
}

TEST_F(AsyncThread, InputCaptureAndUnknownIdsAreIgnored)
{
    for (uint32_t id : {20u, 21u, 0u, 23u, 36u}) ASSERT_EQ(send(id), 0);
    // The trailing quit acts as a marker: commands run in order, so once it is recorded the
    // earlier ids have been handled, and a count of exactly 1 shows they did nothing.
    ASSERT_EQ(send(IPC_MSG_MIRACAST_QUIT), 0);
    ASSERT_TRUE(wait_until([&] { return count() == 1; }));
    EXPECT_EQ(done(), std::vector<std::string>{"miracast quit"});
}

TEST_F(AsyncThread, QuitWrittenBesideAnotherCommandStillEndsTheThread)
{
    ASSERT_EQ(send(IPC_MSG_MIRACAST_QUIT), 0);
    ASSERT_EQ(send(IPC_MSG_QUIT), 0);
    send(IPC_MSG_MIRACAST_QUIT); // refused once the thread has gone (and the channel with it)
    thread_.join();
    EXPECT_EQ(done(), std::vector<std::string>{"miracast quit"});
}

TEST_F(AsyncThread, ClosingTheChannelEndsTheThread)
{
    // Taking the descriptor out of the context and closing it leaves the thread at the end of its
    // channel with no quit message at all.
    int write_end = ctx_->async_efd.exchange(0);
    close(write_end);
    thread_.join();
    EXPECT_EQ(count(), 0u);
}

TEST_F(AsyncThread, ShutdownDuringADelayDropsTheCommand)
{
    // The 60 s delay would outlast the test; only quit_flag plus wake_sleepers can cut it short,
    // and the 5 s bound checks that they did.
    ASSERT_EQ(send(IPC_MSG_AIRPLAY_RESTART, 60000), 0);
    ASSERT_EQ(send(IPC_MSG_QUIT), 0);
    auto stopped = Clock::now();
    ctx_->quit_flag = 1;
    wake_sleepers();
    thread_.join();
    EXPECT_LT(Clock::now() - stopped, 5s);
    EXPECT_EQ(count(), 0u);
}

TEST_F(AsyncThread, WithoutAirplayReceiverTheRestartOnlyStopsItsSources)
{
    // A null restart hook stands for having no AirPlay receiver; the follow-up miracast quit shows
    // the thread carried on after that.
    service_hooks().restart_airplay = nullptr;
    ASSERT_EQ(send(IPC_MSG_AIRPLAY_RESTART), 0);
    ASSERT_EQ(send(IPC_MSG_MIRACAST_QUIT), 0);
    ASSERT_TRUE(wait_until([&] { return count() == 2; }));
    EXPECT_EQ(done(), (std::vector<std::string>{"airplay sources stopped", "miracast quit"}));
}

} // namespace
