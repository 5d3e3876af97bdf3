/*
 * Exercises the transport and the socket layer beneath it on socket pairs and TCP pairs. It covers
 * time-out ranges, receives racing their own time-outs, send and receive time-outs acting on each
 * other, whole sends that refuse a second one, destroying with operations pending, and
 * receive-all. Each transport reports to a TransportOwner through kHandler's callbacks, which run
 * on worker threads. So the test thread reads the owner's Recorder and time list only after
 * waiting for the number of reports it expects. Elapsed times are taken from a point just before
 * the operation is posted, so lower bounds hold however late the worker runs.
 */
#include "protocol/aio_timeout.h"
#include "protocol/aio_transport.h"

#include "aio_fixture.h"

#include <memory>
#include <random>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A transport's callbacks, recorded with the time they came.
struct TransportOwner {
    // Holds every callback in arrival order; tests wait on it for a count before reading.
    Recorder r;
    std::mutex mutex;
    // Written by workers while the test thread reads, hence guarded by mutex.
    std::vector<Clock::time_point> recv_times;
};

// Stamps the time before recording the report, so a test that has already seen the report through
// the Recorder also finds its time in recv_times.
void owner_recv(void* param, int code, size_t bytes)
{
    auto* o = static_cast<TransportOwner*>(param);
    {
        std::lock_guard<std::mutex> guard(o->mutex);
        o->recv_times.push_back(Clock::now());
    }
    o->r.add("recv", code, bytes);
}
void owner_send(void* param, int code, size_t bytes)
{
    static_cast<TransportOwner*>(param)->r.add("send", code, bytes);
}
// Recorded with code 0 and 0 bytes, so only its what tells it apart.
void owner_destroy(void* param)
{
    static_cast<TransportOwner*>(param)->r.add("destroy", 0, 0);
}

// Slots in order: destroy, recv, a third left null, send. Every callback's param is the
// TransportOwner given to aio_transport_create.
const aio_transport_handler_t kHandler = {owner_destroy, owner_recv, nullptr, owner_send};

// The transport over the workers (a suite of its own beside the socket's).
class AioTransport : public AioWorkers {};

TEST_F(AioTransport, TransportTimeoutsAreHeldToTheirRange)
{
    StreamPair pair;
    ASSERT_TRUE(make_socketpair(pair));
    TransportOwner o;
    aio_transport_t* t = aio_transport_create(pair.take(), &kHandler, &o);
    ASSERT_NE(nullptr, t);
    int recv_ms = -1, send_ms = -1;
    // Defaults before any setting: 240000 ms to receive, 120000 ms to send.
    aio_transport_get_timeout(t, &recv_ms, &send_ms);
    EXPECT_EQ(240000, recv_ms);
    EXPECT_EQ(120000, send_ms);
    // Zero stays zero and a negative becomes zero; anything else is held to 100..7200000. So 50
    // reads back as 100 and 9000000 as 7200000, and 99 and 7200001 probe one past each bound.
    struct {
        int recv, send, want_recv, want_send;
    } cases[] = {{50, 9000000, 100, 7200000}, {0, -5, 0, 0}, {100, 7200000, 100, 7200000},
                 {99, 7200001, 100, 7200000}, {65000, 10000, 65000, 10000}};
    for (const auto& c : cases) {
        aio_transport_set_timeout(t, c.recv, c.send);
        aio_transport_get_timeout(t, &recv_ms, &send_ms);
        EXPECT_EQ(c.want_recv, recv_ms) << c.recv;
        EXPECT_EQ(c.want_send, send_ms) << c.send;
    }
    aio_transport_destroy(t);
    ASSERT_TRUE(o.r.wait_for(1));
    EXPECT_EQ("destroy", o.r.all()[0].what);
}

// Many receives whose 1 ms time-out and whose data come at about the same
// moment: each reports once, as its data or as the time-out, and the
// completion that lost the race is dropped.
TEST_F(AioTransport, TimeoutRacingDataReportsOnce)
{
    constexpr int kPairs = 32;
    // Fixed seed, so every run spreads the writes the same way.
    std::mt19937 random(7);
    for (int round = 0; round < 8; ++round) {
        StreamPair pairs[kPairs];
        aio_socket_t* sockets[kPairs];
        auto ops = std::make_unique<aio_recv_t[]>(kPairs);
        Recorder reports[kPairs];
        Recorder destroyed;
        // Zeroed and longer than the 4 bytes written, so a received "data" stays NUL-terminated
        // for EXPECT_STREQ.
        char buffers[kPairs][8] = {};
        for (int i = 0; i < kPairs; ++i) {
            ASSERT_TRUE(make_socketpair(pairs[i]));
            sockets[i] = aio_socket_create(pairs[i].take(), 1);
            // Every receive is posted, with its 1 ms time-out, before any data is written.
            ASSERT_EQ(0, aio_recv(&ops[i], 1, sockets[i], buffers[i], sizeof buffers[i], record_recv, &reports[i]));
        }
        // Worker 0 fires time-outs at most 64 ms apart: spread the data over that.
        for (int i = 0; i < kPairs; ++i) {
            // Up to 4 ms between writes, about 2 ms on average, so about 64 ms over the 32 pairs.
            std::this_thread::sleep_for(std::chrono::microseconds(random() % 4000));
            ASSERT_TRUE(loopback::write_all(pairs[i].fd[1], "data"));
        }
        for (int i = 0; i < kPairs; ++i) ASSERT_TRUE(reports[i].wait_for(1)) << i;
        // Waiting for all kPairs destroy reports gives any second report a chance to arrive before
        // the counts are checked.
        for (int i = 0; i < kPairs; ++i) aio_socket_destroy(sockets[i], record_destroy, &destroyed);
        ASSERT_TRUE(destroyed.wait_for(kPairs));
        for (int i = 0; i < kPairs; ++i) {
            std::vector<Completion> all = reports[i].all();
            // Exactly one report: the completion that lost the race must have been dropped.
            ASSERT_EQ(1u, all.size()) << i;
            if (all[0].code == 0) {
                EXPECT_EQ(4u, all[0].bytes);
                EXPECT_STREQ("data", buffers[i]);
            } else {
                EXPECT_EQ(110, all[0].code);
                EXPECT_EQ(0u, all[0].bytes);
            }
        }
    }
}

TEST_F(AioTransport, SilentPeerEndsTheReceiveWithATimeoutOnlyOnce)
{
    StreamPair pair;
    ASSERT_TRUE(make_socketpair(pair));
    TransportOwner o;
    aio_transport_t* t = aio_transport_create(pair.take(), &kHandler, &o);
    // 200 ms each way so the time-out comes quickly.
    aio_transport_set_timeout(t, 200, 200);
    char buffer[16];
    Clock::time_point posted = Clock::now();
    ASSERT_EQ(0, aio_transport_recv(t, buffer, sizeof buffer));
    ASSERT_TRUE(o.r.wait_for(1));
    EXPECT_EQ(110, o.r.all()[0].code);
    {
        std::lock_guard<std::mutex> guard(o.mutex);
        // One ms under 200, as the time-out clock counts whole ms.
        EXPECT_GE(o.recv_times[0] - posted, 199ms);
    }
    // The receive is still posted: data now is dropped, not reported again.
    ASSERT_TRUE(loopback::write_all(pair.fd[1], "late"));
    aio_transport_destroy(t);
    ASSERT_TRUE(o.r.wait_for(2));
    // Two reports, time-out then destroy; a third within 50 ms would be the late data reported
    // again.
    EXPECT_FALSE(o.r.wait_for(3, 50ms));
    EXPECT_EQ("destroy", o.r.all()[1].what);
}

TEST_F(AioTransport, ReceiveKeepsWaitingWhileSendsGoOut)
{
    constexpr auto kTimeout = 2000ms;
    // Up to three attempts, each with a fresh pair, since a judgment needs this thread to run on
    // time.
    for (int attempt = 0; attempt < 3; ++attempt) {
        StreamPair pair;
        ASSERT_TRUE(make_socketpair(pair));
        TransportOwner o;
        aio_transport_t* t = aio_transport_create(pair.take(), &kHandler, &o);
        aio_transport_set_timeout(t, static_cast<int>(kTimeout.count()), 1000);
        char buffer[16];
        Clock::time_point posted = Clock::now();
        ASSERT_EQ(0, aio_transport_recv(t, buffer, sizeof buffer));
        // The send goes out about halfway through the receive's 2000 ms wait.
        std::this_thread::sleep_for(kTimeout / 2);
        // The send completes, and is counted, between these two times.
        Clock::time_point sending = Clock::now();
        ASSERT_EQ(0, aio_transport_send(t, "ping", 4));
        ASSERT_TRUE(o.r.wait_for(1));
        Clock::time_point sent = Clock::now();
        // Judged only if the send reported first and at least 200 ms before the receive's first
        // deadline. Only then can a receive time-out coming later be laid to a clock restarted by
        // the send.
        bool judged = o.r.all()[0].what == "send" && sent < posted + kTimeout - 200ms;
        // Up to 10 s for the receive, which ends about 2000 ms after the send.
        ASSERT_TRUE(o.r.wait_for(2, 10s));
        aio_transport_destroy(t);
        ASSERT_TRUE(o.r.wait_for(3));
        // A stall of this thread past the first time-out leaves nothing to judge.
        if (!judged) continue;
        EXPECT_EQ(110, o.r.find("recv").code);
        std::lock_guard<std::mutex> guard(o.mutex);
        // The time-out clock counts whole ms.
        EXPECT_GE(o.recv_times[0] - sending, kTimeout - 2ms);
        return;
    }
    ADD_FAILURE() << "this thread never ran in time";
}

// A receive with a deadline ends there even while sends keep going out
// (which would otherwise keep it waiting), and only then.
TEST_F(AioTransport, ReceiveDeadlineHoldsWhileSendsGoOut)
{
    StreamPair pair;
    ASSERT_TRUE(make_socketpair(pair));
    TransportOwner o;
    aio_transport_t* t = aio_transport_create(pair.take(), &kHandler, &o);
    // A 60 s receive time-out, far past the deadline, so within the 10 s checked below only the
    // deadline can end the receive.
    aio_transport_set_timeout(t, 60000, 1000);
    const Clock::time_point posted = Clock::now();
    // An absolute deadline on the time-out clock, 500 ms from now.
    aio_transport_set_recv_deadline(t, aio_timeout_clock() + 500);
    char buffer[16];
    ASSERT_EQ(0, aio_transport_recv(t, buffer, sizeof buffer));
    // A send every 50 ms until the receive ends.
    const auto received = [&] { return o.r.find("recv").code != -1000; };
    int sends = 0;
    while (!received() && Clock::now() - posted < 20s) {
        // Only accepted sends are counted, since the final wait expects one report per counted
        // send.
        if (aio_transport_send(t, "ping", 4) == 0) ++sends;
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(received());
    EXPECT_EQ(110, o.r.find("recv").code);
    {
        std::lock_guard<std::mutex> guard(o.mutex);
        EXPECT_GE(o.recv_times[0] - posted, 499ms);
        EXPECT_LT(o.recv_times[0] - posted, 10s);
    }
    // Several sends went out during the wait, each of which would have pushed back a plain
    // time-out.
    EXPECT_GT(sends, 2);
    aio_transport_destroy(t);
    // One report per counted send, plus the receive and destroy.
    ASSERT_TRUE(o.r.wait_for(static_cast<size_t>(sends) + 2));
}

std::string random_bytes(size_t n)
{
    // Fixed seed, so the data is the same each run; the cast keeps the low byte of each value.
    std::mt19937 random(11);
    std::string out(n, '\0');
    for (char& c : out) c = static_cast<char>(random());
    return out;
}

TEST_F(AioTransport, SendGoesOutWholeAndOneAtATime)
{
    StreamPair pair;
    ASSERT_TRUE(make_tcp_pair(pair));
    TransportOwner o;
    int peer = pair.fd[1];
    aio_transport_t* t = aio_transport_create(pair.take(), &kHandler, &o);
    const std::string data = random_bytes(8 << 20);
    ASSERT_EQ(0, aio_transport_send(t, data.data(), data.size()));
    // Too large for the socket buffers: still going while nobody reads.
    EXPECT_EQ(-11, aio_transport_send(t, "x", 1));
    std::string got;
    std::thread reader([&] { got = loopback::read_exact(peer, data.size()); });
    reader.join();
    ASSERT_TRUE(o.r.wait_for(1));
    EXPECT_EQ(0, o.r.all()[0].code);
    // The single report covers all 8 MiB, not just the first piece written.
    EXPECT_EQ(data.size(), o.r.all()[0].bytes);
    EXPECT_TRUE(got == data);
    // The next send is free again.
    ASSERT_EQ(0, aio_transport_send(t, "end", 3));
    ASSERT_TRUE(o.r.wait_for(2));
    EXPECT_EQ("end", loopback::read_exact(peer, 3));
    aio_transport_destroy(t);
    ASSERT_TRUE(o.r.wait_for(3));
}

TEST_F(AioTransport, SendToAPeerThatDoesNotReadTimesOut)
{
    StreamPair pair;
    ASSERT_TRUE(make_tcp_pair(pair));
    TransportOwner o;
    aio_transport_t* t = aio_transport_create(pair.take(), &kHandler, &o);
    // A second is long enough for the socket buffers to fill first, even on
    // a busy machine: the time-out then finds a piece posted, not a gap
    // between two pieces.
    aio_transport_set_timeout(t, 0, 1000);
    const std::string data(8 << 20, 'v');
    Clock::time_point started = Clock::now();
    ASSERT_EQ(0, aio_transport_send(t, data.data(), data.size()));
    ASSERT_TRUE(o.r.wait_for(1));
    Completion c = o.r.all()[0];
    EXPECT_EQ(110, c.code);
    // The report carries the bytes that went out before the time-out, fewer than the total.
    EXPECT_LT(c.bytes, data.size());
    EXPECT_GE(Clock::now() - started, 999ms);
    // Its last piece is still posted on the socket.
    EXPECT_EQ(16, aio_transport_send(t, "x", 1));
    aio_transport_destroy(t);
    ASSERT_TRUE(o.r.wait_for(2));
    EXPECT_FALSE(o.r.wait_for(3, 50ms));
    EXPECT_EQ("destroy", o.r.all()[1].what);
}

TEST_F(AioTransport, TransportDestroyedWithBothSidesPendingDeliversThemThenOndestroy)
{
    // Fifty rounds, so destroy meets the workers at differing moments.
    for (int round = 0; round < 50; ++round) {
        StreamPair pair;
        ASSERT_TRUE(make_tcp_pair(pair));
        fill_send_buffer(pair.fd[0], pair.fd[1]);
        TransportOwner o;
        aio_transport_t* t = aio_transport_create(pair.take(), &kHandler, &o);
        char buffer[64];
        std::string data(65536, 'p');
        ASSERT_EQ(0, aio_transport_recv(t, buffer, sizeof buffer));
        ASSERT_EQ(0, aio_transport_send(t, data.data(), data.size()));
        aio_transport_destroy(t);
        // Receive, send and destroy each report once, destroy last, and nothing follows within 20
        // ms.
        ASSERT_TRUE(o.r.wait_for(3));
        EXPECT_FALSE(o.r.wait_for(4, 20ms));
        std::vector<Completion> all = o.r.all();
        ASSERT_EQ(3u, all.size());
        EXPECT_EQ("destroy", all[2].what);
    }
}

TEST_F(AioTransport, ReceiveAllWaitsForEveryByteOrTheEndOfStream)
{
    StreamPair pair;
    ASSERT_TRUE(make_socketpair(pair));
    Recorder r;
    aio_socket_t* s = aio_socket_create(pair.take(), 1);
    aio_socket_all_t all{};
    char buffer[10] = {};
    ASSERT_EQ(0, aio_socket_recv_all(&all, 5000, s, buffer, sizeof buffer, record_recv, &r));
    // A second receive-all on the socket while the first is pending is refused with 16.
    EXPECT_EQ(16, aio_socket_recv_all(&all, 5000, s, buffer, sizeof buffer, record_recv, &r));
    for (const char* piece : {"012", "3456", "789"}) {
        // No report before all ten bytes are in: after each piece the buffer is still short.
        EXPECT_FALSE(r.wait_for(1, 10ms));
        ASSERT_TRUE(loopback::write_all(pair.fd[1], piece));
    }
    ASSERT_TRUE(r.wait_for(1));
    EXPECT_EQ(0, r.all()[0].code);
    EXPECT_EQ(10u, r.all()[0].bytes);
    EXPECT_EQ("0123456789", std::string(buffer, 10));

    ASSERT_EQ(0, aio_socket_recv_all(&all, 5000, s, buffer, sizeof buffer, record_recv, &r));
    ASSERT_TRUE(loopback::write_all(pair.fd[1], "ab"));
    // Closing the peer after 2 of 10 bytes ends the receive with code 0 and the 2 bytes it got.
    pair.close_peer();
    ASSERT_TRUE(r.wait_for(2));
    EXPECT_EQ(0, r.all()[1].code);
    EXPECT_EQ(2u, r.all()[1].bytes);
    aio_socket_destroy(s, record_destroy, &r);
    ASSERT_TRUE(r.wait_for(3));
}

TEST(AioTimeout, RetryOnlyAfterATimeout)
{
    aio_recv_t idle{};
    // A zeroed receive that never timed out cannot be retried: both retry calls give -1.
    EXPECT_EQ(-1, aio_recv_retry(&idle, 100));
    EXPECT_EQ(-1, aio_recvfrom_retry(&idle, 100));
}

} // namespace
