// The signal thread and the shutdown it runs. Shutdown ends its process, so
// every case runs the box's side in a child process of its own, with the
// system programs it runs (killall, busybox) replaced by recording stubs.
#include "startup/shutdown.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "common/temp_dir.h"
#include "common/wait_until.h"
#include "evpp/event_loop.h"
#include "main.h"
#include "services/service_hooks.h"
#include "services/service_threads.h"
#include "thread_util.h"
#include "wifi/channel_select.h"

using namespace std::chrono_literals;

namespace {

class Shutdown : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir_.made());
        for (const char* program : {"killall", "busybox"})
            dir_.write(std::string("bin/") + program, "#!/bin/sh\necho \"${0##*/} $*\" >> " + log_ + "\n", 0755);
    }

    // Runs `box` in a child process with the stubs alone in PATH and the
    // box's signals blocked, as start-up leaves them. Returns the child's
    // wait status, -1 when it has not ended within the limit (it is killed).
    // `limit` only catches a box that hangs: a loaded machine may hold a
    // sanitized one back for many seconds.
    int run_box(const std::function<void()>& box, std::chrono::seconds limit = 60s)
    {
        pid_t pid = fork();
        if (pid == 0) {
            setenv("PATH", dir_.path("bin").c_str(), 1);
            block_box_signals();
            box();
            _exit(99);
        }
        int status = -1;
        bool ended = wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, limit);
        if (!ended) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            return -1;
        }
        return status;
    }

    static CMirrorCtrl& publish_context()
    {
        spMirrorCtrlPtr = std::make_shared<CMirrorCtrl>();
        return *spMirrorCtrlPtr;
    }

    std::string commands() const { return TempDir::read_file(log_); }

    TempDir dir_;
    std::string log_ = dir_.path("commands.log");
};

// The main thread's side of a box: parks on the exit semaphore like start-up,
// notes what shutdown left in the context, and waits to be ended.
[[noreturn]] void park_until_ended(CMirrorCtrl& ctx, const std::string& note,
                                   const std::function<void()>& after_wake = {})
{
    sem_wait(&ctx.exit_sem);
    std::ofstream(note) << "woke quit_flag=" << int(ctx.quit_flag.load());
    if (after_wake) after_wake();
    for (;;) pause();
}

TEST_F(Shutdown, SignalBeforeTheThreadStartsStopsTheBoxOnceWithItsContext)
{
    const std::string note = dir_.path("note");
    int status = run_box([&] {
        CMirrorCtrl& ctx = publish_context();
        kill(getpid(), SIGTERM); // waits, blocked, for the signal thread
        if (start_signal_thread() != 0) _exit(98);
        park_until_ended(ctx, note, [] {
            // Signals during shutdown start no second one.
            kill(getpid(), SIGTERM);
            kill(getpid(), SIGINT);
            kill(getpid(), SIGABRT);
        });
    });
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(TempDir::read_file(note), "woke quit_flag=1");
    EXPECT_EQ(commands(), "killall vq_publisher\n");
}

TEST_F(Shutdown, AppstopFromTwoThreadsAtOnceRunsOnce)
{
    int status = run_box([&] {
        publish_context();
        std::thread a(appstop, SIGTERM);
        std::thread b(appstop, SIGINT);
        a.join();
        b.join();
        for (;;) pause();
    });
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(commands(), "killall vq_publisher\n");
}

TEST_F(Shutdown, SigalrmBeforeAnyTimedCommandRebootsThenStops)
{
    const std::string note = dir_.path("note");
    int status = run_box([&] {
        CMirrorCtrl& ctx = publish_context();
        if (start_signal_thread() != 0) _exit(98);
        kill(getpid(), SIGALRM);
        park_until_ended(ctx, note);
    });
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(TempDir::read_file(note), "woke quit_flag=1");
    EXPECT_EQ(commands(), "busybox reboot\nkillall vq_publisher\n");
}

TEST_F(Shutdown, SigalrmOnlyMarksTheTimeOutOnceATimedCommandHasRun)
{
    constexpr int kStillRunning = 42;
    int status = run_box([&] {
        publish_context();
        if (start_signal_thread() != 0) _exit(98);
        safe_exec_command("/bin/true", 5);
        scan_timeout.store(false);
        kill(getpid(), SIGALRM);
        if (!wait_until([] { return scan_timeout.load(); })) _exit(97);
        _exit(kStillRunning);
    });
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), kStillRunning);
    EXPECT_EQ(commands(), "");
}

// The channel selection's scan is the box's timed command: once it has run,
// SIGALRM marks a time-out and nothing more, while SIGTERM still stops the box.
TEST_F(Shutdown, AfterAChannelSelectionSigalrmNoLongerRebootsTheBox)
{
    dir_.write("bin/iw", "#!/bin/sh\nprintf 'BSS 02:00:00:00:00:01(on sta0)\\n\\tfreq: 5180\\n\\tsignal: -40.00 dBm\\n'\n",
               0755);
    const std::string note = dir_.path("note");
    dir_.write("params/conf/etc/hostapd.conf", "ssid=Box\n");
    int status = run_box([&] {
        setenv("BOX_ROOT", dir_.path().c_str(), 1);
        CMirrorCtrl& ctx = publish_context();
        if (start_signal_thread() != 0) _exit(98);
        std::ofstream(note) << "channel " << find_optimal_channel("sta0") << "\n";
        scan_timeout.store(false);
        kill(getpid(), SIGALRM);
        if (!wait_until([] { return scan_timeout.load(); })) _exit(97);
        kill(getpid(), SIGTERM);
        park_until_ended(ctx, dir_.path("parked"));
    });
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(TempDir::read_file(note), "channel 44\n");
    EXPECT_EQ(TempDir::read_file(dir_.path("parked")), "woke quit_flag=1");
    EXPECT_EQ(commands(), "killall vq_publisher\n");
}

// The service threads see shutdown at once: a timed sleep ends, a published
// event loop stops and a running Miracast sink is asked to return.
TEST_F(Shutdown, WakesSleepingThreadsStopsLoopsAndTheMiracastSink)
{
    const std::string note = dir_.path("note");
    auto write_note = [note](const char* what) { std::ofstream(note, std::ios::app) << what << "\n"; };
    int status = run_box([&] {
        CMirrorCtrl& ctx = publish_context();
        service_hooks().miracast_quit = [&] { write_note("miracast quit"); };
        std::thread sleeper([&] {
            if (sleep_unless_quit(ctx, 60s)) write_note("sleep ended");
        });
        std::atomic<bool> running{false};
        std::thread server([&] {
            evpp::EventLoop loop;
            publish_loop(ctx.msg_loop, &loop);
            loop.QueueInLoop([&] { running = true; });
            loop.Run();
            publish_loop(ctx.msg_loop, nullptr);
            write_note("loop stopped");
        });
        if (!wait_until([&] { return running.load(); })) _exit(97);
        if (start_signal_thread() != 0) _exit(98);
        kill(getpid(), SIGTERM);
        sleeper.join();
        server.join();
        for (;;) pause();
    });
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    std::string notes = TempDir::read_file(note);
    for (const char* what : {"miracast quit\n", "sleep ended\n", "loop stopped\n"})
        EXPECT_NE(notes.find(what), std::string::npos) << what << " in\n" << notes;
}

// A child that ends before its parent has recorded it is still reaped: the
// record is made under the list's lock across the fork.
TEST_F(Shutdown, SigchldReapsSpawnedChildrenThatEndAtOnce)
{
    // Whether this process has a child that has ended and not been reaped
    // (WNOWAIT leaves it to the box to reap).
    auto zombie_left = [] {
        siginfo_t info = {};
        int result = waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT);
        return result == 0 && info.si_pid != 0;
    };
    constexpr int kRounds = 300;
    // Each fork of a sanitized process copies its large mappings: on one busy
    // CPU the rounds alone can take over 20 s.
    constexpr std::chrono::seconds kRoundsLimit = 120s;
    int status = run_box([&] {
        // On one CPU the new child often runs, ends and is signalled before
        // the parent's fork has returned: the moment the record must cover.
        cpu_set_t cpus;
        if (sched_getaffinity(0, sizeof(cpus), &cpus) == 0) {
            for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
                if (!CPU_ISSET(cpu, &cpus)) continue;
                CPU_ZERO(&cpus);
                CPU_SET(cpu, &cpus);
                sched_setaffinity(0, sizeof(cpus), &cpus);
                break;
            }
        }
        if (start_signal_thread() != 0) _exit(98);
        char program[] = "/bin/true";
        char text[] = "x";
        char rows[1][128] = {"x"};
        for (int round = 0; round < kRounds; ++round) {
            if (round % 2 == 0) {
                if (app_spawn(program, text, 1, 2, 3LL) != 0) _exit(97);
            } else {
                new_fork(program, rows, 1);
            }
            if (!wait_until([&] { return !zombie_left(); })) _exit(10 + round % 2);
        }
        _exit(0);
    }, kRoundsLimit);
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10: an app_spawn child, 11: a new_fork child left unreaped";
}

} // namespace
