#include "msgcli/msg_client.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/loopback_peer.h"
#include "evpp/event_loop_thread.h"
#include "main.h"
#include "services/service_hooks.h"
#include "services/service_threads.h"
#include "thread_util.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The frame as the supervising process expects it, written out byte by byte.
std::string expected_frame(uint32_t pid)
{
    std::string frame = {0x00, 0x00, 0x00, 0x0E, static_cast<char>(0xAE), 0x00, 0x00, 0x00};
    for (int i = 0; i < 4; ++i) frame += static_cast<char>((pid >> (8 * i)) & 0xFF);
    return frame + "VKT305";
}

// Accepts one connection within `timeout`; -1 when none came.
int accept_within(int listener, std::chrono::milliseconds timeout)
{
    pollfd fd = {listener, POLLIN, 0};
    if (poll(&fd, 1, static_cast<int>(timeout.count())) != 1) return -1;
    int conn = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn >= 0) loopback::set_timeouts(conn, 10);
    return conn;
}

// Frames arriving on `conn`, with their arrival times.
struct Arrivals {
    std::vector<std::string> frames;
    std::vector<Clock::time_point> times;
};

Arrivals read_frames(int conn, size_t count)
{
    Arrivals got;
    for (size_t i = 0; i < count; ++i) {
        std::string frame = loopback::read_exact(conn, 18);
        if (frame.size() != 18) break;
        got.frames.push_back(frame);
        got.times.push_back(Clock::now());
    }
    return got;
}

class HeartbeatThread : public ::testing::Test {
protected:
    void SetUp() override
    {
        ctx_ = std::make_shared<CMirrorCtrl>();
        spMirrorCtrlPtr = ctx_;
        ServiceHooks& hooks = service_hooks();
        hooks.start_heartbeat = start_heartbeat_client;
        hooks.heartbeat_write = heartbeat_client_write;
        hooks.stop_heartbeat = stop_heartbeat_client;
    }
    void TearDown() override
    {
        if (thread_.joinable()) {
            ctx_->quit_flag = 1;
            wake_sleepers();
            thread_.join();
        }
        service_hooks() = ServiceHooks{};
        spMirrorCtrlPtr.reset();
    }
    std::shared_ptr<CMirrorCtrl> ctx_;
    std::thread thread_;
};

TEST_F(HeartbeatThread, FramesEvery500msFrom8sOnReconnectingAfterThePeerRestarts)
{
    int listener = loopback::listen_tcp(65000);
    ASSERT_GE(listener, 0);
    const Clock::time_point started = Clock::now();
    thread_ = std::thread(msg_cli_thread);

    int conn = accept_within(listener, 20s);
    ASSERT_GE(conn, 0);
    Arrivals first = read_frames(conn, 6);
    ASSERT_EQ(first.frames.size(), 6u);
    EXPECT_GE(first.times[0] - started, 7900ms);
    for (const std::string& frame : first.frames) EXPECT_EQ(frame, expected_frame(static_cast<uint32_t>(getpid())));
    // Five pauses of 500 ms at least between the first and the sixth.
    EXPECT_GE(first.times[5] - first.times[0], 2400ms);
    EXPECT_LT(first.times[5] - first.times[0], 8000ms);

    // The peer goes away: nothing is kept for it meanwhile.
    close(conn);
    close(listener);
    // Two seconds without a peer: the thread writes on, into nothing.
    std::this_thread::sleep_for(2s);
    listener = loopback::listen_tcp(65000);
    ASSERT_GE(listener, 0);
    conn = accept_within(listener, 15s);
    ASSERT_GE(conn, 0);
    const Clock::time_point reconnected = Clock::now();
    // Whatever arrives in the first 1.2 s is at most what that time makes
    // (3 frames), not a backlog of the seconds without a peer.
    std::string early;
    loopback::set_timeouts(conn, 1);
    while (Clock::now() - reconnected < 1200ms) {
        char buffer[256];
        ssize_t got = read(conn, buffer, sizeof buffer);
        if (got > 0) early.append(buffer, static_cast<size_t>(got));
    }
    EXPECT_GE(early.size(), 18u);
    EXPECT_LE(early.size(), 4 * 18u);
    EXPECT_EQ(early.size() % 18, 0u);
    EXPECT_EQ(early.substr(0, 18), expected_frame(static_cast<uint32_t>(getpid())));
    close(conn);
    close(listener);
}

// A client on its own loop, with a peer of the test's.
class Client : public ::testing::Test {
protected:
    void SetUp() override
    {
        loop_.set_name("client-test");
        loop_.Start(true);
        listener_ = loopback::listen_tcp(0);
        ASSERT_GE(listener_, 0);
        port_ = loopback::local_port(listener_);
    }
    void TearDown() override
    {
        loop_.Stop(true);
        clients_.clear();
        for (int fd : conns_) close(fd);
        close(listener_);
    }
    MsgClient* make(bool with_check)
    {
        clients_.push_back(
            std::make_unique<MsgClient>(loop_.loop(), "127.0.0.1:" + std::to_string(port_), "client"));
        MsgClient* client = clients_.back().get();
        if (with_check)
            client->Start();
        else
            client->Connect();
        int conn = accept_within(listener_, 10s);
        EXPECT_GE(conn, 0);
        conns_.push_back(conn);
        return client;
    }
    evpp::EventLoopThread loop_;
    int listener_ = -1;
    int port_ = 0;
    std::vector<std::unique_ptr<MsgClient>> clients_;
    std::vector<int> conns_;
};

TEST_F(Client, SilenceCheckClosesOnlyStartedClientsWithoutReplies)
{
    make(true);  // conns_[0]: started, the peer says nothing
    make(true);  // conns_[1]: started, the peer answers every second
    make(false); // conns_[2]: connected alone, the peer says nothing
    // The answer: a header of an impossible length (skipped), an empty
    // frame and a heartbeat reply.
    const std::string reply("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\x00\x00\x00\x01\xAF", 13);
    const Clock::time_point start = Clock::now();
    bool silent_closed = false;
    while (Clock::now() - start < 13s) {
        ASSERT_TRUE(loopback::write_all(conns_[1], reply));
        pollfd fd = {conns_[0], POLLIN, 0};
        if (!silent_closed && poll(&fd, 1, 1000) == 1) {
            char byte;
            silent_closed = read(conns_[0], &byte, 1) == 0;
            EXPECT_GE(Clock::now() - start, 7s);
        } else if (silent_closed) {
            std::this_thread::sleep_for(1s);
        }
    }
    EXPECT_TRUE(silent_closed);
    for (int i : {1, 2}) {
        pollfd fd = {conns_[i], POLLIN, 0};
        EXPECT_EQ(poll(&fd, 1, 0), 0) << "connection " << i << " was closed";
    }
}

TEST_F(Client, WritesReachTheConnectedPeerOnlyWhole)
{
    MsgClient* client = make(false);
    ASSERT_TRUE(wait_until([&] { return client->last_sign_of_life() != 0; }));
    client->Write("abc", 3);
    client->Write(nullptr, 3);
    client->Write("def", 0);
    client->Write("ghij", 4);
    EXPECT_EQ(loopback::read_exact(conns_[0], 7), "abcghij");
}

} // namespace
