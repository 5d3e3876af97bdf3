/*
 * Tests evpp::TCPClient against plain blocking loopback sockets that act as the server.
 * RecordingClient runs the client on its own EventLoopThread. Under one mutex it counts up and
 * down callbacks, keeps the peer address of each down reported as disconnected, and collects
 * received bytes, so the test thread can poll them with wait_until. The tests cover sending and
 * receiving, retrying until a server listens, reporting each failed attempt as a down, and
 * reconnecting after the peer closes. They also cover reconnect turned off, Disconnect from
 * another thread, and destruction while connected.
 */
#include "evpp/tcp_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <sys/ioctl.h>

#include <thread>
#include <vector>

#include "evpp/buffer.h"
#include "evpp/event_loop.h"
#include "evpp/event_loop_thread.h"
#include "evpp/tcp_conn.h"
#include "common/loopback_peer.h"

using loopback::wait_until;
using namespace std::chrono_literals;

namespace {

// A client on its own loop thread that records what it sees.
class RecordingClient {
public:
    explicit RecordingClient(int port)
    {
        // The loop thread is started first so thread_.loop() exists when the client is built. The
        // 0.05 s reconnect interval keeps retry tests short next to the 3 s default checked later.
        thread_.Start(true);
        client_ = std::make_unique<evpp::TCPClient>(thread_.loop(), "127.0.0.1:" + std::to_string(port), "rec");
        client_->set_reconnect_interval(evpp::Duration(0.05));
        // Callbacks run on the loop thread while the test thread reads these fields, hence the
        // lock. A down adds an address only when the connection reports itself disconnected.
        client_->SetConnectionCallback([this](const evpp::TCPConnPtr& conn) {
            std::lock_guard<std::mutex> guard(mu_);
            if (conn->IsConnected()) {
                ++ups_;
            } else {
                ++downs_;
                if (conn->IsDisconnected()) down_addrs_.push_back(conn->remote_addr());
            }
        });
        client_->SetMessageCallback([this](const evpp::TCPConnPtr&, evpp::Buffer* buf) {
            std::lock_guard<std::mutex> guard(mu_);
            received_ += buf->NextAllString();
        });
    }

    // Stops the loop thread before releasing the client. Member destruction alone would free
    // client_ first, since it is declared after thread_, while the loop could still run.
    ~RecordingClient()
    {
        thread_.Stop(true);
        client_.reset();
    }

    evpp::TCPClient& client() { return *client_; }
    // Lets several reconnect intervals (50 ms) pass, timed by the loop.
    void let_retries_pass()
    {
        // The flag is shared so the timer's callback still has it if wait_until gives up and this
        // frame returns first; 0.3 s covers six 50 ms intervals.
        auto passed = std::make_shared<std::atomic<bool>>(false);
        thread_.loop()->RunAfter(evpp::Duration(0.3), [passed] { *passed = true; });
        wait_until([&] { return passed->load(); });
    }
    evpp::EventLoop* loop() { return thread_.loop(); }
    int ups() { return read(ups_); }
    int downs() { return read(downs_); }
    // The peer address of every connection reported down, each seen
    // disconnected when reported.
    std::vector<std::string> down_addrs()
    {
        std::lock_guard<std::mutex> guard(mu_);
        return down_addrs_;
    }
    std::string received()
    {
        std::lock_guard<std::mutex> guard(mu_);
        return received_;
    }

private:
    // Takes a reference so the counter is copied out while the lock is held.
    int read(const int& value)
    {
        std::lock_guard<std::mutex> guard(mu_);
        return value;
    }

    evpp::EventLoopThread thread_;
    std::unique_ptr<evpp::TCPClient> client_;
    std::mutex mu_;
    int ups_ = 0;
    int downs_ = 0;
    std::vector<std::string> down_addrs_;
    std::string received_;
};

int accept_one(int listener)
{
    loopback::set_timeouts(listener, 10);
    int fd = accept(listener, nullptr, nullptr);
    if (fd >= 0) loopback::set_timeouts(fd, 10);
    return fd;
}

// After several reconnect intervals: did the client try to connect again?
bool attempted_within_retries(RecordingClient& rec, int listener)
{
    rec.let_retries_pass();
    // FIONBIO makes the listener non-blocking, so accept returns -1 at once when no attempt is
    // queued. A queued connection is closed straight away; true means the client tried again
    // during the wait.
    int flags = 1;
    ioctl(listener, FIONBIO, &flags);
    int fd = accept(listener, nullptr, nullptr);
    if (fd >= 0) close(fd);
    return fd >= 0;
}

} // namespace

TEST(TCPClient, ConnectsSendsFromAnyThreadAndReceives)
{
    int listener = loopback::listen_tcp();
    ASSERT_GE(listener, 0);
    RecordingClient rec(loopback::local_port(listener));
    // Before Connect there is no connection object at all.
    EXPECT_EQ(rec.client().conn(), nullptr);
    rec.client().Connect();
    int peer = accept_one(listener);
    ASSERT_GE(peer, 0);
    ASSERT_TRUE(wait_until([&] { return rec.ups() == 1; }));
    ASSERT_NE(rec.client().conn(), nullptr);
    EXPECT_EQ(rec.client().conn()->remote_addr(), "127.0.0.1:" + std::to_string(loopback::local_port(listener)));

    std::string frame = loopback::frame("heartbeat");
    rec.client().conn()->Send(frame);
    EXPECT_EQ(loopback::read_exact(peer, frame.size()), frame);
    ASSERT_TRUE(loopback::write_all(peer, "reply"));
    EXPECT_TRUE(wait_until([&] { return rec.received() == "reply"; }));
    close(peer);
    close(listener);
}

TEST(TCPClient, KeepsTryingUntilTheServerListens)
{
    // Take a free port, then leave it with nothing listening.
    int probe = loopback::listen_tcp();
    int port = loopback::local_port(probe);
    close(probe);

    RecordingClient rec(port);
    // A zero interval would retry without pause, so it is ignored and the earlier 0.05 s stays.
    rec.client().set_reconnect_interval(evpp::Duration(int64_t{0})); // refused: would spin
    EXPECT_EQ(rec.client().reconnect_interval(), evpp::Duration(0.05));
    rec.client().Connect();
    // Several refused attempts pass (the interval is 50 ms) ...
    rec.let_retries_pass();
    EXPECT_EQ(rec.ups(), 0);
    EXPECT_EQ(rec.client().conn(), nullptr);

    // ... and the first attempt after the server appears gets through.
    int listener = loopback::listen_tcp(port);
    ASSERT_GE(listener, 0);
    int peer = accept_one(listener);
    ASSERT_GE(peer, 0);
    EXPECT_TRUE(wait_until([&] { return rec.ups() == 1; }));
    close(peer);
    close(listener);
}

TEST(TCPClient, EveryFailedAttemptIsReportedAsAConnectionDown)
{
    int probe = loopback::listen_tcp();
    int port = loopback::local_port(probe);
    close(probe);
    const std::string addr = "127.0.0.1:" + std::to_string(port);

    // A supervisor that is not there is seen going down at every retry
    // (every 3 s unless set otherwise).
    RecordingClient rec(port);
    rec.client().Connect();
    ASSERT_TRUE(wait_until([&] { return rec.downs() >= 3; }));
    EXPECT_EQ(rec.ups(), 0);
    EXPECT_EQ(rec.client().conn(), nullptr);
    std::vector<std::string> addrs = rec.down_addrs();
    ASSERT_GE(addrs.size(), 3u);
    for (const std::string& a : addrs) EXPECT_EQ(a, addr);
    evpp::EventLoop idle;
    EXPECT_EQ(evpp::TCPClient(&idle, addr, "fresh").reconnect_interval(), evpp::Duration(3.0));

    // Without auto-reconnect one attempt, so one report.
    RecordingClient once(port);
    // Turned off before Connect, so the single refused attempt is the only report, even after
    // several intervals.
    once.client().set_auto_reconnect(false);
    once.client().Connect();
    ASSERT_TRUE(wait_until([&] { return once.downs() == 1; }));
    once.let_retries_pass();
    EXPECT_EQ(once.downs(), 1);
    EXPECT_EQ(once.down_addrs(), std::vector<std::string>{addr});
}

TEST(TCPClient, ReconnectsAfterThePeerCloses)
{
    int listener = loopback::listen_tcp();
    RecordingClient rec(loopback::local_port(listener));
    rec.client().Connect();
    int first = accept_one(listener);
    ASSERT_GE(first, 0);
    ASSERT_TRUE(wait_until([&] { return rec.ups() == 1; }));

    close(first);
    EXPECT_TRUE(wait_until([&] { return rec.downs() == 1; }));
    int second = accept_one(listener);
    ASSERT_GE(second, 0);
    // conn() is checked too, since it must now be the second connection, not null between the two.
    EXPECT_TRUE(wait_until([&] { return rec.ups() == 2 && rec.client().conn() != nullptr; }));
    std::string frame = loopback::frame("again");
    rec.client().conn()->Send(frame);
    EXPECT_EQ(loopback::read_exact(second, frame.size()), frame);
    close(second);
    close(listener);
}

TEST(TCPClient, NoReconnectWhenTurnedOff)
{
    int listener = loopback::listen_tcp();
    RecordingClient rec(loopback::local_port(listener));
    rec.client().set_auto_reconnect(false);
    rec.client().Connect();
    int first = accept_one(listener);
    ASSERT_TRUE(wait_until([&] { return rec.ups() == 1; }));
    close(first);
    ASSERT_TRUE(wait_until([&] { return rec.downs() == 1; }));

    EXPECT_FALSE(attempted_within_retries(rec, listener));
    EXPECT_EQ(rec.ups(), 1);
    close(listener);
}

TEST(TCPClient, DisconnectFromAnotherThreadClosesAndStopsRetrying)
{
    int listener = loopback::listen_tcp();
    RecordingClient rec(loopback::local_port(listener));
    rec.client().Connect();
    int peer = accept_one(listener);
    ASSERT_TRUE(wait_until([&] { return rec.ups() == 1; }));

    // Called from a thread that is not the loop thread, and joined so the call has returned before
    // the checks.
    std::thread([&] { rec.client().Disconnect(); }).join();
    EXPECT_TRUE(loopback::peer_closed(peer));
    EXPECT_TRUE(wait_until([&] { return rec.downs() == 1 && rec.client().conn() == nullptr; }));

    // After Disconnect no new attempt reaches the listener, though auto-reconnect was left on.
    EXPECT_FALSE(attempted_within_retries(rec, listener));
    close(peer);
    close(listener);
}

TEST(TCPClient, DestroyedWhileConnectedClosesWithoutCallingBack)
{
    int listener = loopback::listen_tcp();
    int peer = -1;
    std::atomic<int> events{0};
    {
        evpp::EventLoopThread thread;
        thread.Start(true);
        // Declared after thread, so it is destroyed first, while the loop is still running.
        evpp::TCPClient client(thread.loop(), "127.0.0.1:" + std::to_string(loopback::local_port(listener)), "gone");
        client.SetConnectionCallback([&](const evpp::TCPConnPtr&) { ++events; });
        client.Connect();
        peer = accept_one(listener);
        ASSERT_TRUE(wait_until([&] { return events.load() == 1; }));
        // Destroyed while its loop still runs: the teardown runs on the loop.
    }
    EXPECT_TRUE(loopback::peer_closed(peer));
    // Only the up callback was counted; destruction closes the socket without a down report.
    EXPECT_EQ(events.load(), 1);
    close(peer);
    close(listener);
}
