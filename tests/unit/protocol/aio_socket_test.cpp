/*
 * Exercises the asynchronous socket and accept layers against real socket pairs, TCP loopback
 * connections and UDP sockets. Each test posts an operation, lets the worker threads finish it,
 * and waits on a Recorder, or on an Accepted record, where the callbacks leave their outcome.
 * Workers are started before any socket is created and stopped only after every socket has been
 * destroyed. Tests that change state for the whole process, such as the number of workers, the
 * descriptor limit or descriptor 0, run in a child through run_in_child and compare a single log
 * string that the child returns.
 */
#include "protocol/aio_accept.h"
#include "protocol/aio_socket.h"

#include "aio_fixture.h"
#include "common/child_process.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/resource.h>

#include <cstring>
#include <string>

namespace {

using namespace std::chrono_literals;

// Counts the process's threads as the entries of /proc/self/task, skipping "." and "..".
size_t thread_count()
{
    size_t n = 0;
    DIR* dir = opendir("/proc/self/task");
    while (dirent* entry = readdir(dir))
        if (entry->d_name[0] != '.') ++n;
    closedir(dir);
    return n;
}

// Callback for receives that are never expected to complete.
void ignore_recv(void*, int, size_t) {}

// Runs in a child because no worker exists to finish the receive, so nothing in the parent is left
// holding a pending operation.
TEST(AioWorkerInit, ZeroWorkersMakeTheEpollSetAndNoThread)
{
    // In a child: the receive posted here never completes.
    ChildRun run = run_in_child([] {
        size_t before = thread_count();
        // With zero workers, init still returns 0 and the before/after thread counts are expected
        // to differ by 0.
        int init = aio_worker_init(0);
        size_t after = thread_count();
        int fd[2];
        socketpair(AF_UNIX, SOCK_STREAM, 0, fd);
        aio_socket_t* s = aio_socket_create(fd[0], 1);
        char buffer[8];
        int first = aio_socket_recv(s, buffer, sizeof buffer, ignore_recv, nullptr);
        // A second receive while the first is still pending is expected to return 16 instead of 0.
        int second = aio_socket_recv(s, buffer, sizeof buffer, ignore_recv, nullptr);
        return "init=" + std::to_string(init) + " threads+" + std::to_string(after - before) +
               " post=" + std::to_string(first) + " again=" + std::to_string(second);
    });
    EXPECT_TRUE(run.ok);
    EXPECT_EQ("init=0 threads+0 post=0 again=16", run.output);
}

// Zero-filled so that "hello" (5 bytes) reads as a terminated string in first, and the untouched
// second stays empty.
struct Buffers {
    char first[32] = {};
    char second[32] = {};
};

TEST_F(AioWorkers, SecondReceiveIsRefusedAndTheFirstGetsTheData)
{
    StreamPair pair;
    ASSERT_TRUE(make_socketpair(pair));
    Recorder r;
    // take() hands descriptor [0] over with the own flag set to 1, so the StreamPair destructor no
    // longer closes it.
    aio_socket_t* s = aio_socket_create(pair.take(), 1);
    ASSERT_NE(nullptr, s);
    Buffers b;
    ASSERT_EQ(0, aio_socket_recv(s, b.first, sizeof b.first, record_recv, &r));
    EXPECT_EQ(16, aio_socket_recv(s, b.second, sizeof b.second, record_recv, &r));
    ASSERT_TRUE(loopback::write_all(pair.fd[1], "hello"));
    ASSERT_TRUE(r.wait_for(1));
    Completion c = r.all()[0];
    EXPECT_EQ(0, c.code);
    EXPECT_EQ(5u, c.bytes);
    EXPECT_STREQ("hello", b.first);
    EXPECT_STREQ("", b.second);

    // Exactly two completions, the receive and the destroy, show that the refused second receive
    // never completed.
    aio_socket_destroy(s, record_destroy, &r);
    ASSERT_TRUE(r.wait_for(2));
    EXPECT_EQ(2u, r.count());
    // The owned socket is closed: the peer sees the end of the stream.
    EXPECT_TRUE(loopback::peer_closed(pair.fd[1]));
}

// Both kinds of stream: a unix socket pair reports the peer's close as a
// hang-up, TCP as a read hang-up.
class PeerCloses : public AioWorkers, public ::testing::WithParamInterface<bool> {};

// The request is written and the peer is closed before the socket exists, so both the data and the
// end of stream are already waiting when receives are posted.
TEST_P(PeerCloses, DataSentBeforeTheCloseComesFirstThenTheEndOfStream)
{
    StreamPair pair;
    ASSERT_TRUE(GetParam() ? make_tcp_pair(pair) : make_socketpair(pair));
    const std::string request = "TEARDOWN rtsp://x/live RTSP/1.0\r\nCSeq: 5\r\n\r\n";
    ASSERT_TRUE(loopback::write_all(pair.fd[1], request));
    pair.close_peer();

    Recorder r;
    aio_socket_t* s = aio_socket_create(pair.take(), 1);
    std::string got(256, '\0');
    // The close is already known when the receive is posted.
    ASSERT_EQ(0, aio_socket_recv(s, got.data(), got.size(), record_recv, &r));
    ASSERT_TRUE(r.wait_for(1));
    EXPECT_EQ(0, r.all()[0].code);
    // The whole request fits into the 256-byte buffer, so a single completion carries all of it.
    ASSERT_EQ(request.size(), r.all()[0].bytes);
    EXPECT_EQ(request, got.substr(0, request.size()));

    // The second receive sees the end of stream: code 0 with 0 bytes.
    ASSERT_EQ(0, aio_socket_recv(s, got.data(), got.size(), record_recv, &r));
    ASSERT_TRUE(r.wait_for(2));
    EXPECT_EQ(0, r.all()[1].code);
    EXPECT_EQ(0u, r.all()[1].bytes);

    aio_socket_destroy(s, record_destroy, &r);
    ASSERT_TRUE(r.wait_for(3));
}

// false gives the "UnixPair" instance and true gives the "Tcp" instance.
INSTANTIATE_TEST_SUITE_P(Streams, PeerCloses, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Tcp" : "UnixPair"; });

// A TCP socket with a receive and a send pending: nothing comes in, and its
// send buffer is full.
struct BothPending {
    // The pair must be a TCP pair: both tests reset the connection with SO_LINGER, which needs
    // TCP.
    StreamPair pair;
    Recorder r;
    aio_socket_t* s = nullptr;
    char in[64];
    // 65536 bytes are more than the shrunken and already full send buffer can take, so this send
    // stays pending.
    std::string out = std::string(65536, 'x');

    // The ASSERTs here leave only start() when they fail, so callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE.
    void start()
    {
        ASSERT_TRUE(make_tcp_pair(pair));
        // Filled before the descriptor is handed over, while the test still owns [0].
        fill_send_buffer(pair.fd[0], pair.fd[1]);
        s = aio_socket_create(pair.take(), 1);
        ASSERT_EQ(0, aio_socket_recv(s, in, sizeof in, record_recv, &r));
        ASSERT_EQ(0, aio_socket_send(s, out.data(), out.size(), record_send, &r));
    }
};

TEST_F(AioWorkers, PeerResetWithReadAndWritePendingEndsBothWithBrokenPipe)
{
    BothPending p;
    ASSERT_NO_FATAL_FAILURE(p.start());
    // Waits 100 ms and expects no completion, which shows that both operations are really pending.
    EXPECT_FALSE(p.r.wait_for(1, 100ms)) << "nothing completes before the reset";

    // A linger of {1, 0} makes close() reset the connection instead of ending it in order.
    linger reset = {1, 0};
    setsockopt(p.pair.fd[1], SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    p.pair.close_peer();
    ASSERT_TRUE(p.r.wait_for(2));
    // Both pending operations are expected to end with code 32, and the send with 0 bytes
    // reported.
    EXPECT_EQ(32, p.r.find("recv").code);
    EXPECT_EQ(32, p.r.find("send").code);
    EXPECT_EQ(0u, p.r.find("send").bytes);

    aio_socket_destroy(p.s, record_destroy, &p.r);
    ASSERT_TRUE(p.r.wait_for(3));
}

TEST_F(AioWorkers, DestroyWithOperationsPendingCallsOndestroyOnceAfterThem)
{
    // Fifty rounds give the destroy many chances to race the workers that finish the pending
    // operations.
    for (int round = 0; round < 50; ++round) {
        BothPending p;
        ASSERT_NO_FATAL_FAILURE(p.start());
        aio_socket_destroy(p.s, record_destroy, &p.r);
        ASSERT_TRUE(p.r.wait_for(3));
        // Nothing more arrives once destroyed.
        EXPECT_FALSE(p.r.wait_for(4, 20ms));
        std::vector<Completion> all = p.r.all();
        ASSERT_EQ(3u, all.size());
        // The destroy callback is expected to come only after the receive and send callbacks.
        EXPECT_EQ("destroy", all[2].what);
        EXPECT_EQ(0u, p.r.find("send").bytes);
    }
}

// Adapts the connect callback, which has no byte count, to the Recorder by recording 0 bytes.
void record_connect(void* param, int code)
{
    static_cast<Recorder*>(param)->add("connect", code, 0);
}

TEST_F(AioWorkers, ConnectReportsTheOutcome)
{
    int listener = loopback::listen_tcp(0);
    ASSERT_GE(listener, 0);
    sockaddr_in open = loopback::address(loopback::local_port(listener));
    // A port that was just free: nobody listens there.
    int gone = loopback::listen_tcp(0);
    sockaddr_in closed = loopback::address(loopback::local_port(gone));
    close(gone);

    Recorder r;
    // Created without SOCK_NONBLOCK, so the flag check after the connect compares against a
    // blocking socket.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    aio_socket_t* s = aio_socket_create(fd, 1);
    ASSERT_EQ(0, aio_socket_connect(s, reinterpret_cast<sockaddr*>(&open), sizeof open, record_connect, &r));
    ASSERT_TRUE(r.wait_for(1));
    EXPECT_EQ(0, r.all()[0].code);
    // Still a blocking socket for its owner.
    EXPECT_FALSE(fcntl(fd, F_GETFL) & O_NONBLOCK);
    // No destroy callback is given here, so the next wait counts 2 for the refused connect, not 3.
    aio_socket_destroy(s, nullptr, nullptr);

    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    s = aio_socket_create(fd, 1);
    ASSERT_EQ(0, aio_socket_connect(s, reinterpret_cast<sockaddr*>(&closed), sizeof closed, record_connect, &r));
    ASSERT_TRUE(r.wait_for(2));
    EXPECT_EQ(ECONNREFUSED, r.all()[1].code);
    aio_socket_destroy(s, record_destroy, &r);
    ASSERT_TRUE(r.wait_for(3));
    close(listener);
}

TEST_F(AioWorkers, VectorsAreFilledAndSentInOrder)
{
    StreamPair pair;
    ASSERT_TRUE(make_socketpair(pair));
    Recorder r;
    aio_socket_t* s = aio_socket_create(pair.take(), 1);
    char a[] = "RTSP/1.0 ", b[] = "200 ", c[] = "OK";
    // 9 + 4 + 2 = 15 bytes, expected as one send completion and one contiguous string at the peer.
    iovec out[3] = {{a, 9}, {b, 4}, {c, 2}};
    ASSERT_EQ(0, aio_socket_send_v(s, out, 3, record_send, &r));
    ASSERT_TRUE(r.wait_for(1));
    EXPECT_EQ(15u, r.all()[0].bytes);
    EXPECT_EQ("RTSP/1.0 200 OK", loopback::read_exact(pair.fd[1], 15));

    char x[4] = {}, y[8] = {};
    iovec in[2] = {{x, 4}, {y, 8}};
    // The 8 bytes are written before the receive is posted; they fill x (4) first and then the
    // first 4 of y's 8.
    ASSERT_TRUE(loopback::write_all(pair.fd[1], "CSeq: 12"));
    ASSERT_EQ(0, aio_socket_recv_v(s, in, 2, record_recv, &r));
    ASSERT_TRUE(r.wait_for(2));
    EXPECT_EQ(8u, r.all()[1].bytes);
    EXPECT_EQ("CSeq", std::string(x, 4));
    EXPECT_EQ(": 12", std::string(y, 4));
    aio_socket_destroy(s, record_destroy, &r);
    ASSERT_TRUE(r.wait_for(3));
}

// --- Datagrams --------------------------------------------------------------

struct Datagram {
    // Shared by the datagram callbacks, which run on worker threads; the mutex guards peer and
    // local, which the test reads after the completions.
    Recorder* r;
    std::mutex mutex;
    std::string peer, local;
};

// Formats an IPv4 address as "ip:port" with the port in host order; a null or non-IPv4 address
// gives "-".
std::string text_of(const sockaddr* addr)
{
    if (!addr || addr->sa_family != AF_INET) return "-";
    auto* in = reinterpret_cast<const sockaddr_in*>(addr);
    char ip[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &in->sin_addr, ip, sizeof ip);
    return std::string(ip) + ":" + std::to_string(ntohs(in->sin_port));
}

void record_recvfrom(void* param, int code, size_t bytes, const sockaddr* addr, socklen_t)
{
    auto* d = static_cast<Datagram*>(param);
    {
        std::lock_guard<std::mutex> guard(d->mutex);
        // Stored before the Recorder entry, so once the test sees the completion counted, the
        // address text is already set.
        d->peer = text_of(addr);
    }
    d->r->add("recvfrom", code, bytes);
}

void record_recvmsg(void* param, int code, size_t bytes, const sockaddr* peer, socklen_t, const sockaddr* local,
                    socklen_t)
{
    auto* d = static_cast<Datagram*>(param);
    {
        std::lock_guard<std::mutex> guard(d->mutex);
        d->peer = text_of(peer);
        d->local = local ? text_of(local) : "-";
    }
    d->r->add("recvmsg", code, bytes);
}

// Binds a UDP socket to loopback port 0 and reads back the chosen port into addr.
int bound_udp(sockaddr_in* addr)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    *addr = loopback::address(0);
    bind(fd, reinterpret_cast<sockaddr*>(addr), sizeof *addr);
    socklen_t len = sizeof *addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(addr), &len);
    return fd;
}

TEST_F(AioWorkers, DatagramsCarryTheirAddresses)
{
    sockaddr_in a_addr, b_addr;
    int a = bound_udp(&a_addr);
    int b = bound_udp(&b_addr);
    int on = 1;
    // IP_PKTINFO on b lets recvmsg report the local address that a datagram arrived at.
    setsockopt(b, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
    Recorder r;
    Datagram d{&r, {}, {}, {}};
    aio_socket_t* sa = aio_socket_create(a, 1);
    aio_socket_t* sb = aio_socket_create(b, 1);

    char in[64] = {};
    ASSERT_EQ(0, aio_socket_recvmsg(sb, in, sizeof in, record_recvmsg, &d));
    const char ping[] = "ping";
    ASSERT_EQ(0, aio_socket_sendto(sa, reinterpret_cast<sockaddr*>(&b_addr), sizeof b_addr, ping, 4, record_send,
                                   &r));
    // Two completions: the send from a and the recvmsg on b.
    ASSERT_TRUE(r.wait_for(2));
    EXPECT_EQ(4u, r.find("send").bytes);
    EXPECT_EQ(4u, r.find("recvmsg").bytes);
    EXPECT_STREQ("ping", in);
    {
        std::lock_guard<std::mutex> guard(d.mutex);
        EXPECT_EQ(text_of(reinterpret_cast<sockaddr*>(&a_addr)), d.peer);
        // The expected local address is loopback with port 0.
        EXPECT_EQ("127.0.0.1:0", d.local);
    }

    char back[64] = {};
    ASSERT_EQ(0, aio_socket_recvfrom(sa, back, sizeof back, record_recvfrom, &d));
    sockaddr_in local = loopback::address(0);
    // b replies through sendmsg, giving loopback with port 0 as the local source address.
    ASSERT_EQ(0, aio_socket_sendmsg(sb, reinterpret_cast<sockaddr*>(&a_addr), sizeof a_addr,
                                    reinterpret_cast<sockaddr*>(&local), sizeof local, "pong!", 5, record_send, &r));
    ASSERT_TRUE(r.wait_for(4));
    EXPECT_EQ(5u, r.find("recvfrom").bytes);
    EXPECT_STREQ("pong!", back);
    {
        std::lock_guard<std::mutex> guard(d.mutex);
        EXPECT_EQ(text_of(reinterpret_cast<sockaddr*>(&b_addr)), d.peer);
    }
    aio_socket_destroy(sa, record_destroy, &r);
    aio_socket_destroy(sb, record_destroy, &r);
    // Six entries in all: four transfers and two destroys.
    ASSERT_TRUE(r.wait_for(6));
}

// --- Accept -----------------------------------------------------------------

struct Accepted {
    std::mutex mutex;
    // codes holds every accept outcome, sockets only those that succeeded, and destroyed counts
    // stop completions.
    std::vector<int> codes;
    std::vector<int> sockets;
    std::atomic<int> destroyed{0};

    size_t accepted()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return sockets.size();
    }
    bool saw(int code)
    {
        std::lock_guard<std::mutex> guard(mutex);
        return std::find(codes.begin(), codes.end(), code) != codes.end();
    }
};

void on_accepted(void* param, int code, int socket, const sockaddr*, socklen_t)
{
    auto* a = static_cast<Accepted*>(param);
    std::lock_guard<std::mutex> guard(a->mutex);
    a->codes.push_back(code);
    if (code == 0) a->sockets.push_back(socket);
}

void on_accept_destroyed(void* param)
{
    static_cast<Accepted*>(param)->destroyed++;
}

// Runs in a child because it lowers the process-wide descriptor limit.
TEST(AioAccept, AcceptingGoesOnAfterDescriptorsRanOut)
{
    ChildRun run = run_in_child([] {
        std::string log;
        aio_worker_init(2);
        int listener = loopback::listen_tcp(0);
        int port = loopback::local_port(listener);
        Accepted a;
        aio_accept_t* handle = aio_accept_start(listener, on_accepted, &a);
        if (!handle) return std::string("no accept");
        // Both client sockets are created before the limit is lowered; later they can no longer be
        // opened.
        int first = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int second = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);

        rlimit old;
        getrlimit(RLIMIT_NOFILE, &old);
        rlimit none = old;
        // With the soft limit equal to the lowest free descriptor number, every new descriptor
        // would be at or above the limit, so accept fails with EMFILE.
        none.rlim_cur = static_cast<rlim_t>(lowest_free_descriptor());
        setrlimit(RLIMIT_NOFILE, &none);
        sockaddr_in to = loopback::address(port);
        // The connection completes into the listen backlog even though accept cannot take it yet.
        connect(first, reinterpret_cast<sockaddr*>(&to), sizeof to);
        bool refused = wait_until([&] { return a.saw(EMFILE); });
        // More than one failure: the accept was posted again after each.
        bool retried = wait_until([&] {
            std::lock_guard<std::mutex> guard(a.mutex);
            return std::count(a.codes.begin(), a.codes.end(), EMFILE) >= 2;
        });
        setrlimit(RLIMIT_NOFILE, &old);
        // Once the limit is restored, the connection that waited in the backlog is expected to be
        // accepted.
        bool first_in = wait_until([&] { return a.accepted() == 1; });
        connect(second, reinterpret_cast<sockaddr*>(&to), sizeof to);
        bool second_in = wait_until([&] { return a.accepted() == 2; });

        aio_accept_stop(handle, on_accept_destroyed, &a);
        bool destroyed = wait_until([&] { return a.destroyed.load() == 1; });
        // Workers are cleaned only after the stop has been confirmed by its destroy callback.
        aio_worker_clean(2);
        for (int fd : a.sockets) close(fd);
        close(first);
        close(second);
        log += std::string("refused=") + (refused ? "yes" : "no") + " retried=" + (retried ? "yes" : "no") +
               " first=" + (first_in ? "yes" : "no") + " second=" + (second_in ? "yes" : "no") +
               " destroyed=" + (destroyed ? "yes" : "no");
        return log;
    });
    EXPECT_TRUE(run.ok);
    EXPECT_EQ("refused=yes retried=yes first=yes second=yes destroyed=yes", run.output);
}

void echo_back(void* param, int code, size_t bytes);

struct Echo {
    aio_socket_t* s = nullptr;
    char buffer[64];
    Recorder r;
};

// Records the receive, then writes the data straight back on descriptor 0, the accepted socket in
// the test below.
void echo_back(void* param, int code, size_t bytes)
{
    auto* e = static_cast<Echo*>(param);
    e->r.add("recv", code, bytes);
    if (code == 0 && bytes > 0) send(0, e->buffer, bytes, MSG_NOSIGNAL);
}

// Runs in a child because it closes descriptor 0 of the process.
TEST(AioAccept, DescriptorZeroIsAnAcceptedSocketLikeAnyOther)
{
    ChildRun run = run_in_child([] {
        aio_worker_init(2);
        int listener = loopback::listen_tcp(0);
        Accepted a;
        aio_accept_t* handle = aio_accept_start(listener, on_accepted, &a);
        int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Descriptor 0 is now the lowest free number, so the accepted connection is expected to
        // receive it.
        close(0); // the next descriptor is 0
        sockaddr_in to = loopback::address(loopback::local_port(listener));
        connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to);
        loopback::set_timeouts(client, 10);
        bool in = wait_until([&] { return a.accepted() == 1; });
        std::string log = std::string("accepted=") + (in ? "yes" : "no");
        if (in) {
            std::lock_guard<std::mutex> guard(a.mutex);
            log += " fd=" + std::to_string(a.sockets[0]);
        }
        Echo e;
        // Wraps descriptor 0 with the own flag set, so the destroy below also closes the accepted
        // socket.
        e.s = aio_socket_create(0, 1);
        aio_socket_recv(e.s, e.buffer, sizeof e.buffer, echo_back, &e);
        loopback::write_all(client, "abc");
        // "abc" is expected to come back unchanged through echo_back.
        log += " echo=" + loopback::read_exact(client, 3);
        aio_socket_destroy(e.s, nullptr, nullptr);
        aio_accept_stop(handle, on_accept_destroyed, &a);
        wait_until([&] { return a.destroyed.load() == 1; });
        aio_worker_clean(2);
        close(client);
        return log;
    });
    EXPECT_TRUE(run.ok);
    EXPECT_EQ("accepted=yes fd=0 echo=abc", run.output);
}

TEST_F(AioWorkers, AcceptStopEndsWithOneDestroyAndClosesTheListener)
{
    int listener = loopback::listen_tcp(0);
    int port = loopback::local_port(listener);
    Accepted a;
    aio_accept_t* handle = aio_accept_start(listener, on_accepted, &a);
    ASSERT_NE(nullptr, handle);
    int clients[3];
    for (int& c : clients) c = loopback::connect_tcp(port);
    ASSERT_TRUE(wait_until([&] { return a.accepted() == 3; }));
    aio_accept_stop(handle, on_accept_destroyed, &a);
    ASSERT_TRUE(wait_until([&] { return a.destroyed.load() == 1; }));
    // A 50 ms wait that must fail shows that the destroy callback is not called a second time.
    EXPECT_FALSE(wait_until([&] { return a.destroyed.load() > 1; }, 50ms));
    // The stop is expected to close the listener as well, so nothing accepts on its port
    // afterwards.
    EXPECT_TRUE(loopback::nobody_listens(port));
    for (int fd : a.sockets) close(fd);
    for (int c : clients) close(c);
}

} // namespace
