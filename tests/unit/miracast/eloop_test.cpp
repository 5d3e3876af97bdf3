// The supplicant dialogue's event loop: timeouts in due order (equal times
// in the order registered), cancelling by handler with any data, read
// sockets, and when the loop returns.
#include "miracast/wpa_p2p/eloop.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/wait_until.h"

// The monotonic clock the loop reads, held still while `g_clock_held`: the
// test program is linked with clock_gettime wrapped.
std::atomic<bool> g_clock_held{false};
timespec g_held_at = {};

extern "C" int __real_clock_gettime(clockid_t id, timespec* ts);
extern "C" int __wrap_clock_gettime(clockid_t id, timespec* ts)
{
    if (id == CLOCK_MONOTONIC && g_clock_held) {
        *ts = g_held_at;
        return 0;
    }
    return __real_clock_gettime(id, ts);
}

namespace {

using namespace std::chrono_literals;

// Holds the clock still for its lifetime.
struct HeldClock {
    HeldClock()
    {
        __real_clock_gettime(CLOCK_MONOTONIC, &g_held_at);
        g_clock_held = true;
    }
    ~HeldClock() { g_clock_held = false; }
};

// What the handlers saw, in order; the loop thread writes, the test reads.
std::mutex g_lock;
std::vector<std::string> g_seen;

void note(const std::string& what)
{
    std::lock_guard<std::mutex> guard(g_lock);
    g_seen.push_back(what);
}

std::vector<std::string> seen()
{
    std::lock_guard<std::mutex> guard(g_lock);
    return g_seen;
}

// A timeout handler that notes its data as text.
void note_timeout(void* eloop_data, void* user_data)
{
    note(std::string(static_cast<const char*>(eloop_data)) + "/" + static_cast<const char*>(user_data));
}

void other_timeout(void* eloop_data, void*) { note(std::string("other ") + static_cast<const char*>(eloop_data)); }

std::vector<int> g_order;
void note_index(void* eloop_data, void*) { g_order.push_back(static_cast<int>(reinterpret_cast<intptr_t>(eloop_data))); }

void terminate_timeout(void*, void*)
{
    note("terminate");
    eloop_terminate();
}

class Eloop : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_seen.clear();
        g_order.clear();
        ASSERT_EQ(eloop_init(), 0);
    }
    void TearDown() override
    {
        if (loop_.valid()) {
            eloop_terminate();
            loop_.wait();
        }
        eloop_destroy();
        for (int fd : fds_) close(fd);
    }

    // Runs the loop on a thread of its own.
    void start() { loop_ = std::async(std::launch::async, eloop_run); }
    // Runs it until it returns by itself; false when it does not.
    bool run_out()
    {
        start();
        return returned();
    }
    bool returned(std::chrono::milliseconds within = 30s)
    {
        return loop_.valid() && loop_.wait_for(within) == std::future_status::ready;
    }

    std::future<void> loop_;
    std::vector<int> fds_;
};

TEST_F(Eloop, ALoopWithNothingRegisteredReturnsAtOnce)
{
    ASSERT_TRUE(run_out());
    // And runs again after a return: a timeout registered later is run, and
    // then nothing is left.
    ASSERT_EQ(eloop_register_timeout(0, 0, note_timeout, const_cast<char*>("a"), const_cast<char*>("1")), 0);
    ASSERT_TRUE(run_out());
    EXPECT_EQ(seen(), std::vector<std::string>{"a/1"});
}

TEST_F(Eloop, TimeoutsRunByDueTimeAndEqualTimesInTheOrderRegistered)
{
    // The later-registered shorter timeout comes first.
    ASSERT_EQ(eloop_register_timeout(0, 300000, note_timeout, const_cast<char*>("slow"), const_cast<char*>("1")), 0);
    ASSERT_EQ(eloop_register_timeout(0, 100000, note_timeout, const_cast<char*>("fast"), const_cast<char*>("1")), 0);
    ASSERT_TRUE(run_out());
    EXPECT_EQ(seen(), (std::vector<std::string>{"fast/1", "slow/1"}));

    // Registered at one instant: equal due times run in the order registered,
    // also when a sooner one comes between them.
    {
        HeldClock still;
        for (intptr_t i : {0, 1, 2})
            ASSERT_EQ(eloop_register_timeout(0, 1000, note_index, reinterpret_cast<void*>(i), nullptr), 0);
        ASSERT_EQ(eloop_register_timeout(0, 500, note_index, reinterpret_cast<void*>(3), nullptr), 0);
        ASSERT_EQ(eloop_register_timeout(0, 1000, note_index, reinterpret_cast<void*>(4), nullptr), 0);
        ASSERT_EQ(eloop_register_timeout(0, 0, note_index, reinterpret_cast<void*>(5), nullptr), 0);
    }
    ASSERT_TRUE(run_out());
    EXPECT_EQ(g_order, (std::vector<int>{5, 3, 0, 1, 2, 4}));
}

TEST_F(Eloop, CancellingMatchesAnyDataWhereAllBitsAreSet)
{
    char a[] = "a", b[] = "b", x[] = "x", y[] = "y";
    for (auto [data, user] : {std::pair{a, x}, {b, y}, {a, y}, {b, x}})
        ASSERT_EQ(eloop_register_timeout(0, 0, note_timeout, data, user), 0);
    ASSERT_EQ(eloop_register_timeout(0, 0, other_timeout, a, x), 0);

    EXPECT_EQ(eloop_cancel_timeout(note_timeout, ELOOP_ALL_CTX, y), 2); // b/y and a/y
    EXPECT_EQ(eloop_cancel_timeout(note_timeout, a, x), 1);             // exact
    EXPECT_EQ(eloop_cancel_timeout(note_timeout, a, ELOOP_ALL_CTX), 0); // none of a's left
    ASSERT_TRUE(run_out());
    // Another handler's timeout with the same data stays.
    EXPECT_EQ(seen(), (std::vector<std::string>{"b/x", "other a"}));

    for (auto [data, user] : {std::pair{a, x}, {b, y}})
        ASSERT_EQ(eloop_register_timeout(0, 0, note_timeout, data, user), 0);
    EXPECT_EQ(eloop_cancel_timeout(note_timeout, ELOOP_ALL_CTX, ELOOP_ALL_CTX), 2);
    EXPECT_EQ(eloop_cancel_timeout(note_timeout, ELOOP_ALL_CTX, ELOOP_ALL_CTX), 0);
}

void read_sock(int sock, void* eloop_data, void* user_data)
{
    char buf[64];
    ssize_t n = read(sock, buf, sizeof buf);
    note(std::string(static_cast<const char*>(eloop_data)) + "/" + static_cast<const char*>(user_data) + ":" +
         std::string(buf, n > 0 ? static_cast<size_t>(n) : 0));
}

void read_and_leave(int sock, void* eloop_data, void* user_data)
{
    read_sock(sock, eloop_data, user_data);
    eloop_unregister_read_sock(sock);
}

TEST_F(Eloop, AReadSocketKeepsTheLoopUntilItIsTerminated)
{
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair), 0);
    fds_ = {pair[0], pair[1]};
    ASSERT_EQ(eloop_register_read_sock(pair[0], read_sock, const_cast<char*>("mon"), const_cast<char*>("conn")), 0);
    start();

    ASSERT_EQ(write(pair[1], "<3>one", 6), 6);
    ASSERT_TRUE(wait_until([] { return seen().size() == 1; }));
    ASSERT_EQ(write(pair[1], "<3>two", 6), 6);
    ASSERT_TRUE(wait_until([] { return seen().size() == 2; }));
    EXPECT_EQ(seen(), (std::vector<std::string>{"mon/conn:<3>one", "mon/conn:<3>two"}));
    EXPECT_FALSE(returned(0ms));

    // A timeout registered by another thread while the loop sleeps on the
    // socket is run; it ends the loop.
    ASSERT_EQ(eloop_register_timeout(0, 0, terminate_timeout, nullptr, nullptr), 0);
    EXPECT_TRUE(returned());
    EXPECT_EQ(seen().back(), "terminate");

    // Run again: a handler that takes its socket away leaves nothing, and the
    // loop returns by itself.
    eloop_unregister_read_sock(pair[0]);
    ASSERT_EQ(eloop_register_read_sock(pair[0], read_and_leave, const_cast<char*>("mon"), const_cast<char*>("x")), 0);
    start();
    ASSERT_EQ(write(pair[1], "<3>last", 7), 7);
    EXPECT_TRUE(returned());
    EXPECT_EQ(seen().back(), "mon/x:<3>last");
}

} // namespace
