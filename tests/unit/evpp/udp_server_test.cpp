/*
 * Tests the multi-slot UDP server: each slot is started on a socket the caller made, with a
 * context, and the handler gets the slot index, the datagram bytes and that context. UdpFixture
 * builds the server, one loopback socket per slot and a sender socket. The handler forwards to the
 * virtual OnMessage, which subclasses override to rebind, stop or quit the server, or to read the
 * source address, from inside the handler. OnMessage runs on the server's own thread and appends
 * to received_ under mu_, while tests poll count() and received() from the test thread.
 * still_queued reads a socket directly to show that the server left a datagram unread.
 */
#include "evpp/udp/udp_server.h"

#include <gtest/gtest.h>


#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "evpp/sockets.h"
#include "common/loopback_peer.h"

using loopback::wait_until;

namespace {

// One handled datagram as OnMessage records it: slot is the index passed to the handler, and data
// is a copy of the handler's bytes.
struct Received {
    int slot;
    std::string data;
    std::string ctx; // the name held by the slot's context
};

// A server with n slots whose handler records every datagram, and n UDP
// sockets on free loopback ports to start the slots on.
class UdpFixture : public ::testing::Test {
protected:
    // Each test calls this first, because socket_count has to be set before Init. The handler
    // captures the raw server pointer, so OnMessage can call Start, Stop, Quit or remote_addr on
    // the server it came from.
    void SetUpServer(int slots, const std::string& name = "udptest")
    {
        server_ = std::make_shared<evpp::udp::UdpServer>();
        server_->socket_count = slots;
        evpp::udp::UdpServer* raw = server_.get();
        server_->SetMessageHandler(
            [this, raw](int slot, unsigned char* data, long len, std::shared_ptr<evpp::Any> ctx) {
                OnMessage(raw, slot, data, len, std::move(ctx));
            });
        ASSERT_TRUE(server_->Init(name));
        for (int i = 0; i < slots; ++i) {
            // Port 0 lets the kernel pick a port, and local_port reads back the one actually bound
            // so that senders can reach it.
            int fd = evpp::sock::CreateUDPServer(0); // any free port
            ASSERT_GE(fd, 0);
            fds_.push_back(fd);
            ports_.push_back(loopback::local_port(fd));
        }
        // This one unbound socket sends every datagram of send_to, so all of them come from the
        // same ephemeral source port.
        sender_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    }

    void TearDown() override
    {
        // The server is released first, then the slot sockets and the sender are closed.
        server_.reset();
        for (int fd : fds_) close(fd);
        if (sender_ >= 0) close(sender_);
    }

    virtual void OnMessage(evpp::udp::UdpServer*, int slot, unsigned char* data, long len,
                           std::shared_ptr<evpp::Any> ctx)
    {
        std::string name = "<none>";
        if (ctx && ctx->type() == typeid(std::shared_ptr<std::string>)) {
            name = *evpp::any_cast<std::shared_ptr<std::string>>(*ctx);
        }
        std::lock_guard<std::mutex> guard(mu_);
        received_.push_back({slot, std::string(reinterpret_cast<char*>(data), static_cast<size_t>(len)), name});
    }

    static std::shared_ptr<evpp::Any> context(const std::string& name)
    {
        // This wraps the name in the exact type that OnMessage checks for, so it comes back as the
        // ctx field.
        return std::make_shared<evpp::Any>(std::make_shared<std::string>(name));
    }

    void send_to(int port, const std::string& data)
    {
        sockaddr_in addr = loopback::address(port);
        ASSERT_EQ(sendto(sender_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr),
                  static_cast<ssize_t>(data.size()));
    }

    // The next datagram waiting on a socket (nobody else read it), or "".
    static std::string still_queued(int fd)
    {
        char buf[64];
        loopback::set_timeouts(fd, 5);
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        // A timeout or error leaves n at zero or below, which gives an empty string. A datagram
        // longer than 64 bytes is cut to 64.
        return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
    }

    size_t count()
    {
        std::lock_guard<std::mutex> guard(mu_);
        return received_.size();
    }

    std::vector<Received> received()
    {
        std::lock_guard<std::mutex> guard(mu_);
        // This returns a copy, so callers can iterate over it while the handler keeps appending.
        return received_;
    }

    std::shared_ptr<evpp::udp::UdpServer> server_;
    std::vector<int> fds_;
    std::vector<int> ports_;
    int sender_ = -1;
    std::mutex mu_;
    std::vector<Received> received_;
};


} // namespace

TEST_F(UdpFixture, DatagramsReachTheirSlotWithItsContext)
{
    SetUpServer(3);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(server_->Start(i, fds_[i], ports_[i], context("src" + std::to_string(i))));
    for (int round = 0; round < 5; ++round) {
        // Each round sends to the slots in reverse order. Only the order within a slot is checked:
        // slot 2, for example, must see r0s2, r1s2 and so on through r4s2, in that order.
        for (int i = 2; i >= 0; --i) send_to(ports_[i], "r" + std::to_string(round) + "s" + std::to_string(i));
    }
    ASSERT_TRUE(wait_until([&] { return count() == 15; }));
    std::vector<int> next_round(3, 0);
    for (const Received& r : received()) {
        ASSERT_TRUE(r.slot >= 0 && r.slot < 3);
        EXPECT_EQ(r.ctx, "src" + std::to_string(r.slot));
        // Per socket, datagrams keep their order.
        EXPECT_EQ(r.data, "r" + std::to_string(next_round[r.slot]++) + "s" + std::to_string(r.slot));
    }
}

TEST_F(UdpFixture, StoppedSlotReceivesNothingAndLeavesItsSocketAlone)
{
    SetUpServer(2);
    server_->Start(0, fds_[0], ports_[0], context("a"));
    server_->Start(1, fds_[1], ports_[1], context("b"));
    send_to(ports_[1], "before stop");
    ASSERT_TRUE(wait_until([&] { return count() == 1; }));

    server_->Stop(1);
    send_to(ports_[1], "after stop");
    // The marker to slot 0 goes after the datagram to the stopped slot. Once the marker is
    // handled, still_queued must find "after stop" unread in socket 1, so Stop neither drained nor
    // closed that socket.
    send_to(ports_[0], "marker");
    ASSERT_TRUE(wait_until([&] { return count() == 2; }));
    EXPECT_EQ(received().back().data, "marker");
    EXPECT_EQ(still_queued(fds_[1]), "after stop");
    EXPECT_EQ(count(), 2u);

    // Started again, with another context, it receives again.
    server_->Start(1, fds_[1], ports_[1], context("b2"));
    send_to(ports_[1], "restarted");
    ASSERT_TRUE(wait_until([&] { return count() == 3; }));
    EXPECT_EQ(received().back().ctx, "b2");
    EXPECT_EQ(received().back().slot, 1);
}

TEST_F(UdpFixture, LargestDatagramArrivesWhole)
{
    SetUpServer(1);
    int size = 256 * 1024;
    // 65507 bytes is the largest IPv4 UDP payload (65535 less 20 bytes of IP header and 8 of UDP).
    // The receive buffer is raised to 256 KiB so that it holds the datagram.
    setsockopt(fds_[0], SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    server_->Start(0, fds_[0], ports_[0], context("big"));
    std::string big(65507, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 251);
    send_to(ports_[0], big);
    send_to(ports_[0], ""); // an empty datagram is delivered too, with length 0
    ASSERT_TRUE(wait_until([&] { return count() == 2; }));
    EXPECT_EQ(received()[0].data.size(), 65507u);
    EXPECT_TRUE(received()[0].data == big);
    EXPECT_EQ(received()[1].data.size(), 0u);
}

TEST_F(UdpFixture, SocketMovedToAnotherSlotLeavesTheFirst)
{
    SetUpServer(2);
    server_->Start(0, fds_[0], ports_[0], context("first"));
    // Starting slot 1 on the socket already given to slot 0 moves it: the datagram is handled by
    // slot 1, with the "second" context.
    server_->Start(1, fds_[0], ports_[0], context("second"));
    send_to(ports_[0], "x");
    ASSERT_TRUE(wait_until([&] { return count() == 1; }));
    EXPECT_EQ(received()[0].slot, 1);
    EXPECT_EQ(received()[0].ctx, "second");
}

TEST_F(UdpFixture, RefusesSlotsOutsideItsCountAndBadSockets)
{
    SetUpServer(2);
    // With socket_count 2, only slots 0 and 1 are valid. Index 2, index -1 and fd -1 are each
    // refused.
    EXPECT_FALSE(server_->Start(2, fds_[0], ports_[0], context("x")));
    EXPECT_FALSE(server_->Start(-1, fds_[0], ports_[0], context("x")));
    EXPECT_FALSE(server_->Start(0, -1, ports_[0], context("x")));
    server_->Stop(7); // ignored

    // socket_count is never set here, and both Init and Start refuse.
    evpp::udp::UdpServer no_slots;
    EXPECT_FALSE(no_slots.Init("noslots"));
    EXPECT_FALSE(no_slots.Start(0, fds_[0], ports_[0], context("x")));
}

// The handler itself rebinds slots, as the box's receive path does when it
// moves the audio slot to another source.
class RebindingUdp : public UdpFixture {
protected:
    void OnMessage(evpp::udp::UdpServer* server, int slot, unsigned char* data, long len,
                   std::shared_ptr<evpp::Any> ctx) override
    {
        UdpFixture::OnMessage(server, slot, data, len, ctx);
        std::string text(reinterpret_cast<char*>(data), static_cast<size_t>(len));
        // The handler restarts its own slot on the same socket with port 0 and a new context.
        // "stop" stops the slot from inside the handler instead.
        if (text == "rebind") server->Start(slot, fds_[static_cast<size_t>(slot)], 0, context("rebound"));
        if (text == "stop") server->Stop(slot);
    }
};

TEST_F(RebindingUdp, HandlerMayRestartOrStopItsOwnSlot)
{
    SetUpServer(1);
    server_->Start(0, fds_[0], ports_[0], context("orig"));
    send_to(ports_[0], "rebind");
    // The two sends are back to back, so "after rebind" may already be waiting when "rebind" is
    // handled. It must still carry the new context.
    send_to(ports_[0], "after rebind");
    ASSERT_TRUE(wait_until([&] { return count() == 2; }));
    EXPECT_EQ(received()[1].ctx, "rebound");

    send_to(ports_[0], "stop");
    send_to(ports_[0], "not handled");
    ASSERT_TRUE(wait_until([&] { return count() == 3; }));
    // "not handled" must still be in the socket, unread, after the handler stopped its own slot.
    EXPECT_EQ(still_queued(fds_[0]), "not handled");
    EXPECT_EQ(count(), 3u);
}

// The handler learns where each datagram came from (the box takes a
// sender's media only from its address).
class SourceRecordingUdp : public UdpFixture {
protected:
    void OnMessage(evpp::udp::UdpServer* server, int slot, unsigned char* data, long len,
                   std::shared_ptr<evpp::Any> ctx) override
    {
        // remote_addr is read inside the handler, for the datagram being handled. Any family other
        // than AF_INET is recorded as "?".
        const sockaddr_storage& from = server->remote_addr();
        std::string source = "?";
        if (from.ss_family == AF_INET) {
            const auto* in = reinterpret_cast<const sockaddr_in*>(&from);
            char ip[INET_ADDRSTRLEN] = {};
            inet_ntop(AF_INET, &in->sin_addr, ip, sizeof ip);
            source = std::string(ip) + ":" + std::to_string(ntohs(in->sin_port));
        }
        // The source text takes the place of the slot's context, so each Received's ctx holds the
        // sender as ip:port.
        UdpFixture::OnMessage(server, slot, data, len, std::make_shared<evpp::Any>(std::make_shared<std::string>(source)));
    }
};

TEST_F(SourceRecordingUdp, HandlerSeesTheSourceOfEachDatagram)
{
    SetUpServer(1);
    server_->Start(0, fds_[0], ports_[0], context("src"));
    // Two senders on different loopback addresses, each on a port of its own.
    std::vector<std::string> expected;
    for (const char* ip : {"127.0.0.2", "127.0.0.1", "127.0.0.2"}) {
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in local = {};
        local.sin_family = AF_INET;
        inet_pton(AF_INET, ip, &local.sin_addr);
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
        sockaddr_in to = loopback::address(ports_[0]);
        ASSERT_EQ(sendto(fd, "m", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 1);
        expected.push_back(std::string(ip) + ":" + std::to_string(loopback::local_port(fd)));
        // Waiting for each datagram before sending the next keeps the received order the same as
        // expected.
        ASSERT_TRUE(wait_until([&] { return count() == expected.size(); }));
        close(fd);
    }
    std::vector<Received> got = received();
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].ctx, expected[i]);
}

TEST_F(UdpFixture, QuitEndsTheThreadAndNothingIsHandledAfter)
{
    SetUpServer(1, "udpquit");
    server_->Start(0, fds_[0], ports_[0], context("q"));
    ASSERT_TRUE(wait_until([] { return loopback::thread_named("udpquit"); }));
    server_->Quit();
    // This is checked at once, with no wait, so the thread must already be gone when Quit returns.
    EXPECT_FALSE(loopback::thread_named("udpquit"));
    send_to(ports_[0], "late");
    EXPECT_EQ(still_queued(fds_[0]), "late");
    EXPECT_EQ(count(), 0u);
    // Stop and a second Quit are both called after the thread has ended.
    server_->Stop(0); // after Quit: no wait, no fault
    server_->Quit();
}

TEST_F(UdpFixture, StopRightAfterInitAndStartLeavesTheSlotStopped)
{
    // Start is queued for a loop that may not be running yet; the Stop that
    // follows must still come after it, so nothing reaches the slot.
    for (int round = 0; round < 30; ++round) {
        // Each round rebuilds the fixture by hand, as TearDown would. In the first round server_
        // is null, fds_ is empty and sender_ is -1, so nothing is closed.
        server_.reset();
        for (int fd : fds_) close(fd);
        fds_.clear();
        ports_.clear();
        if (sender_ >= 0) close(sender_);
        SetUpServer(2, "udpquick");
        ASSERT_TRUE(server_->Start(0, fds_[0], ports_[0], context("stopped")));
        server_->Stop(0);
        ASSERT_TRUE(server_->Start(1, fds_[1], ports_[1], context("marker")));
        send_to(ports_[0], "to a stopped slot");
        send_to(ports_[1], "marker");
        // Only the marker may be handled. The datagram to the stopped slot 0 has to stay queued,
        // round after round.
        ASSERT_TRUE(wait_until([&] { return count() == 1; })) << "round " << round;
        EXPECT_EQ(received().back().ctx, "marker") << "round " << round;
        EXPECT_EQ(still_queued(fds_[0]), "to a stopped slot") << "round " << round;
        // The guard holds until the end of the round's body while received_ is cleared for the
        // next round.
        std::lock_guard<std::mutex> guard(mu_);
        received_.clear();
    }
}

// A handler that quits the server at a given datagram.
class QuittingUdp : public UdpFixture {
protected:
    void OnMessage(evpp::udp::UdpServer* server, int slot, unsigned char* data, long len,
                   std::shared_ptr<evpp::Any> ctx) override
    {
        UdpFixture::OnMessage(server, slot, data, len, ctx);
        // Quit is called from inside the handler, on the server's own thread, right after "quit"
        // is recorded.
        if (std::string(reinterpret_cast<char*>(data), static_cast<size_t>(len)) == "quit") server->Quit();
    }
};

TEST_F(QuittingUdp, QuitFromTheHandlerHandlesNothingAfterIt)
{
    SetUpServer(2, "udpselfquit");
    // Queued before the slots start, so they arrive in one batch.
    send_to(ports_[0], "first");
    send_to(ports_[0], "quit");
    for (int i = 0; i < 5; ++i) send_to(ports_[0], "after " + std::to_string(i));
    send_to(ports_[1], "other slot");
    server_->Start(1, fds_[1], ports_[1], context("b"));
    server_->Start(0, fds_[0], ports_[0], context("a"));
    // The thread named at Init going away shows that the Quit from the handler has taken effect.
    ASSERT_TRUE(wait_until([] { return !loopback::thread_named("udpselfquit"); }));
    // Slot 1 may have had its turn before the quit, never after it; of
    // slot 0 nothing after "quit" is handled.
    std::vector<Received> all = received();
    ASSERT_FALSE(all.empty());
    // Whatever slot 1 handled came before "quit", since "quit" is the last datagram recorded.
    EXPECT_EQ(all.back().data, "quit");
    std::vector<std::string> slot0;
    for (const Received& r : all) {
        if (r.slot == 0) slot0.push_back(r.data);
    }
    EXPECT_EQ(slot0, (std::vector<std::string>{"first", "quit"}));
    // "after 0", the first datagram after "quit", is still the next one waiting in socket 0.
    EXPECT_EQ(still_queued(fds_[0]), "after 0");
}
