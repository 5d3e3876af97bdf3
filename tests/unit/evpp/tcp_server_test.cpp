#include "evpp/tcp_server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/child_process.h"
#include "common/loopback_peer.h"
#include "evpp/buffer.h"
#include "evpp/event_loop.h"
#include "evpp/event_loop_thread.h"
#include "evpp/tcp_conn.h"
#include "log/Logging.h"
#include "tcp_segments.h"

using loopback::wait_until;
using namespace std::chrono_literals;

namespace {

// A server that echoes every whole frame (4-byte big-endian length and
// body) and leaves a partial one in the input buffer, as the box's own
// servers frame their messages. It keeps the open connections for tests.
class FramedEchoServer {
public:
    FramedEchoServer()
    {
        thread_.Start(true);
        server_ = std::make_unique<evpp::TCPServer>(thread_.loop(), "127.0.0.1:0", "echo", 0);
        server_->SetConnectionCallback([this](const evpp::TCPConnPtr& conn) {
            std::lock_guard<std::mutex> guard(mu_);
            if (conn->IsConnected()) {
                conns_.insert(conn);
                ++ups_;
            } else {
                conns_.erase(conn);
                ++downs_;
            }
        });
        server_->SetMessageCallback([this](const evpp::TCPConnPtr& conn, evpp::Buffer* buf) {
            largest_seen_ = std::max(largest_seen_.load(), buf->length());
            while (buf->length() >= 4) {
                size_t whole = 4 + static_cast<uint32_t>(buf->PeekInt32());
                if (buf->length() < whole) break;
                conn->Send(buf->data(), whole);
                buf->Retrieve(whole);
                ++frames_;
            }
        });
        EXPECT_TRUE(server_->Init());
        EXPECT_TRUE(server_->Start());
        port_ = loopback::port_of(server_->listen_addr());
    }

    ~FramedEchoServer()
    {
        thread_.Stop(true);
        server_.reset();
    }

    int port() const { return port_; }
    evpp::EventLoop* loop() { return thread_.loop(); }
    evpp::TCPServer& server() { return *server_; }
    int ups() { return lock_read(ups_); }
    int downs() { return lock_read(downs_); }
    size_t open_count()
    {
        std::lock_guard<std::mutex> guard(mu_);
        return conns_.size();
    }
    // A new client and the server's side of its connection.
    evpp::TCPConnPtr connect(int* fd)
    {
        *fd = loopback::connect_tcp(port_);
        if (*fd < 0) return nullptr;
        const std::string peer = loopback::local_addr(*fd);
        evpp::TCPConnPtr found;
        wait_until([&] {
            std::lock_guard<std::mutex> guard(mu_);
            for (const auto& conn : conns_) {
                if (conn->remote_addr() == peer) found = conn;
            }
            return found != nullptr;
        });
        return found;
    }
    std::atomic<size_t> largest_seen_{0};
    std::atomic<int> frames_{0};

private:
    int lock_read(const int& value)
    {
        std::lock_guard<std::mutex> guard(mu_);
        return value;
    }

    evpp::EventLoopThread thread_;
    std::unique_ptr<evpp::TCPServer> server_;
    int port_ = 0;
    std::mutex mu_;
    std::set<evpp::TCPConnPtr> conns_;
    int ups_ = 0;
    int downs_ = 0;
};

std::string pattern(size_t len, int seed)
{
    std::string s(len, '\0');
    for (size_t i = 0; i < len; ++i) s[i] = static_cast<char>((i * 31 + static_cast<size_t>(seed) * 7) & 0xff);
    return s;
}

// The kernel then takes little of what is sent: the rest waits in the
// connection's output buffer.
void shrink_send_buffer(const evpp::TCPConnPtr& conn, int size = 4096)
{
    setsockopt(conn->fd(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
}

} // namespace

TEST(TCPServer, EchoesFramedMessagesToTwoHundredClientsAtOnce)
{
    FramedEchoServer echo;
    constexpr int kClients = 200;
    constexpr int kThreads = 8;
    constexpr int kMessages = 10;
    std::vector<int> fds(kClients);
    for (int& fd : fds) {
        fd = loopback::connect_tcp(echo.port());
        ASSERT_GE(fd, 0);
    }
    ASSERT_TRUE(wait_until([&] { return echo.ups() == kClients; }));

    // Each thread drives its share of clients: all send first, then all
    // read back, so every connection is busy at the same time.
    std::atomic<int> mismatches{0};
    std::vector<std::thread> drivers;
    for (int t = 0; t < kThreads; ++t) {
        drivers.emplace_back([&, t] {
            std::vector<std::string> expected(kClients);
            for (int c = t; c < kClients; c += kThreads) {
                for (int m = 0; m < kMessages; ++m) {
                    std::string msg = loopback::frame(pattern(100 + static_cast<size_t>(c * 37 + m * 911) % 5000, c + m));
                    expected[c] += msg;
                    if (!loopback::write_all(fds[c], msg)) ++mismatches;
                }
            }
            for (int c = t; c < kClients; c += kThreads) {
                if (loopback::read_exact(fds[c], expected[c].size()) != expected[c]) ++mismatches;
            }
        });
    }
    for (auto& d : drivers) d.join();
    EXPECT_EQ(mismatches.load(), 0);
    EXPECT_EQ(echo.frames_.load(), kClients * kMessages);

    for (int fd : fds) close(fd);
    EXPECT_TRUE(wait_until([&] { return echo.downs() == kClients && echo.open_count() == 0; }));
}

TEST(TCPServer, MessageSplitOverManyWritesIsFramedOnceWhole)
{
    FramedEchoServer echo;
    int fd = loopback::connect_tcp(echo.port());
    ASSERT_GE(fd, 0);
    std::string msg = loopback::frame("split into single bytes");
    // One byte at a time, each seen by the server before the next is sent:
    // the input buffer grows until the frame is whole.
    for (size_t i = 0; i + 1 < msg.size(); ++i) {
        ASSERT_TRUE(loopback::write_all(fd, &msg[i], 1));
        ASSERT_TRUE(wait_until([&] { return echo.largest_seen_.load() == i + 1; })) << "byte " << i;
    }
    EXPECT_EQ(echo.frames_.load(), 0);
    ASSERT_TRUE(loopback::write_all(fd, &msg.back(), 1));
    EXPECT_EQ(loopback::read_exact(fd, msg.size()), msg);
    EXPECT_TRUE(wait_until([&] { return echo.frames_.load() == 1; }));
    close(fd);
}

TEST(TCPServer, ManyMessagesInOneWriteAreEachFramed)
{
    FramedEchoServer echo;
    int fd = loopback::connect_tcp(echo.port());
    ASSERT_GE(fd, 0);
    std::string burst;
    for (int m = 0; m < 50; ++m) burst += loopback::frame(pattern(static_cast<size_t>(m) * 13, m));
    burst += loopback::frame("").substr(0, 2); // and half a length field
    ASSERT_TRUE(loopback::write_all(fd, burst));
    std::string whole = burst.substr(0, burst.size() - 2);
    EXPECT_EQ(loopback::read_exact(fd, whole.size()), whole);
    EXPECT_TRUE(wait_until([&] { return echo.frames_.load() == 50; }));
    close(fd);
}

TEST(TCPServer, SendFromEightThreadsKeepsEachMessageWholeAndInOrder)
{
    FramedEchoServer echo;
    int fd;
    evpp::TCPConnPtr conn = echo.connect(&fd);
    ASSERT_NE(conn, nullptr);
    shrink_send_buffer(conn);

    // Records of 1 KiB: thread id, sequence, then a fill derived from both.
    constexpr int kThreads = 8;
    constexpr int kRecords = 200;
    constexpr size_t kRecord = 1024;
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; ++t) {
        senders.emplace_back([&, t] {
            for (int i = 0; i < kRecords; ++i) {
                std::string rec = pattern(kRecord, t * 1000 + i);
                rec[0] = static_cast<char>(t);
                rec[1] = static_cast<char>(i & 0xff);
                rec[2] = static_cast<char>(i >> 8);
                conn->Send(rec.data(), rec.size());
            }
        });
    }
    for (auto& s : senders) s.join();

    std::vector<int> next(kThreads, 0);
    int bad = 0;
    for (int r = 0; r < kThreads * kRecords; ++r) {
        std::string rec = loopback::read_exact(fd, kRecord);
        ASSERT_EQ(rec.size(), kRecord) << "record " << r;
        int t = rec[0];
        int i = static_cast<unsigned char>(rec[1]) | (static_cast<unsigned char>(rec[2]) << 8);
        ASSERT_TRUE(t >= 0 && t < kThreads);
        std::string want = pattern(kRecord, t * 1000 + i);
        if (rec.compare(3, std::string::npos, want, 3) != 0 || i != next[t]) ++bad;
        next[t] = i + 1;
    }
    EXPECT_EQ(bad, 0);
    close(fd);
}

TEST(TCPServer, PeerThatStopsReadingIsResetWithoutBlockingOthers)
{
    FramedEchoServer echo;
    int stalled;
    evpp::TCPConnPtr stalled_conn = echo.connect(&stalled);
    ASSERT_NE(stalled_conn, nullptr);
    shrink_send_buffer(stalled_conn);

    int active = loopback::connect_tcp(echo.port());
    ASSERT_GE(active, 0);
    std::string ping = loopback::frame("still served");

    // Push far more than the peer takes: the rest waits in the output
    // buffer, the loop goes on serving the other client, and once the
    // bound is passed the stalled connection is reset.
    std::string chunk(64 * 1024, 'x');
    size_t pushed = 0;
    while (stalled_conn->IsConnected() && pushed < 4 * evpp::TCPConn::kMaxOutputBuffer) {
        stalled_conn->Send(chunk);
        pushed += chunk.size();
        if (pushed % (1024 * 1024) == 0) {
            ASSERT_TRUE(loopback::write_all(active, ping));
            ASSERT_EQ(loopback::read_exact(active, ping.size()), ping);
        }
    }
    EXPECT_TRUE(wait_until([&] { return stalled_conn->IsDisconnected(); }));
    EXPECT_TRUE(wait_until([&] { return echo.downs() == 1; }));
    EXPECT_TRUE(loopback::peer_closed(stalled));

    ASSERT_TRUE(loopback::write_all(active, ping));
    EXPECT_EQ(loopback::read_exact(active, ping.size()), ping);
    close(stalled);
    close(active);
}

TEST(TCPServer, SlowReaderGetsEveryByte)
{
    FramedEchoServer echo;
    int fd;
    evpp::TCPConnPtr conn = echo.connect(&fd);
    ASSERT_NE(conn, nullptr);
    shrink_send_buffer(conn);
    std::string data = pattern(2 * 1024 * 1024, 5);
    conn->Send(data);
    std::string got;
    while (got.size() < data.size()) {
        std::string piece = loopback::read_exact(fd, std::min<size_t>(1000, data.size() - got.size()));
        if (piece.empty()) break;
        got += piece;
    }
    EXPECT_TRUE(got == data);
    close(fd);
}

TEST(TCPServer, CloseFromAnotherThreadMarksItAtOnceAndReportsTheConnectionDown)
{
    FramedEchoServer echo;
    int fd;
    evpp::TCPConnPtr conn = echo.connect(&fd);
    ASSERT_NE(conn, nullptr);
    EXPECT_TRUE(conn->IsConnected());
    EXPECT_EQ(conn->remote_addr(), "127.0.0.1:" + std::to_string(loopback::local_port(fd)));

    // The loop is busy: the close cannot have been carried out yet, but the
    // caller already sees the connection going down.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    echo.loop()->QueueInLoop([released] { released.wait(); });
    std::thread([conn] { conn->Close(); }).join();
    EXPECT_FALSE(conn->IsConnected());
    EXPECT_EQ(conn->status(), evpp::TCPConn::kDisconnecting);
    conn->Send("after close"); // dropped, no fault
    release.set_value();

    EXPECT_TRUE(loopback::peer_closed(fd));
    EXPECT_TRUE(wait_until([&] { return echo.downs() == 1 && echo.open_count() == 0; }));
    EXPECT_TRUE(conn->IsDisconnected());
    close(fd);
}

TEST(TCPServer, OneSendLargerThanTheOutputLimitReachesAHealthyPeer)
{
    // Larger than the limit on pending output, followed by a small send:
    // a peer that reads gets all of it, from a message callback and from
    // another thread alike.
    const std::string big = pattern(evpp::TCPConn::kMaxOutputBuffer + 2 * 1024 * 1024, 9);
    const std::string tail = "tail";
    evpp::EventLoopThread thread;
    thread.Start(true);
    evpp::TCPServer server(thread.loop(), "127.0.0.1:0", "big", 0);
    std::mutex mu;
    evpp::TCPConnPtr server_side;
    server.SetConnectionCallback([&](const evpp::TCPConnPtr& conn) {
        if (!conn->IsConnected()) return;
        // Far less than one call: most of it waits in the output buffer.
        shrink_send_buffer(conn, 256 * 1024);
        std::lock_guard<std::mutex> guard(mu);
        server_side = conn;
    });
    server.SetMessageCallback([&](const evpp::TCPConnPtr& conn, evpp::Buffer* buf) {
        buf->RetrieveAll();
        conn->Send(big);
        conn->Send(tail);
    });
    ASSERT_TRUE(server.Init());
    ASSERT_TRUE(server.Start());
    int fd = loopback::connect_tcp(loopback::port_of(server.listen_addr()));
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(wait_until([&] {
        std::lock_guard<std::mutex> guard(mu);
        return server_side != nullptr;
    }));

    ASSERT_TRUE(loopback::write_all(fd, "go")); // answered from the callback
    EXPECT_TRUE(loopback::read_exact(fd, big.size()) == big);
    EXPECT_EQ(loopback::read_exact(fd, tail.size()), tail);

    server_side->Send(big); // from this thread
    server_side->Send(tail);
    EXPECT_TRUE(loopback::read_exact(fd, big.size()) == big);
    EXPECT_EQ(loopback::read_exact(fd, tail.size()), tail);
    EXPECT_TRUE(server_side->IsConnected());
    close(fd);
    thread.Stop(true);
}

TEST(TCPServer, RepliesSentInsideTheMessageCallbackLeaveInOneWrite)
{
    FramedEchoServer echo;
    int fd;
    evpp::TCPConnPtr conn = echo.connect(&fd);
    ASSERT_NE(conn, nullptr);
    // Without delay every write of its own would leave as its own segment.
    conn->SetTCPNoDelay(true);
    std::string burst;
    for (int m = 0; m < 32; ++m) burst += loopback::frame(pattern(64, m));
    const int64_t before = loopback::data_segments_sent(conn->fd());
    ASSERT_GE(before, 0);
    // One write, so the 32 frames reach one message callback together.
    ASSERT_TRUE(loopback::write_all(fd, burst));
    EXPECT_EQ(loopback::read_exact(fd, burst.size()), burst);
    EXPECT_EQ(echo.frames_.load(), 32);
    EXPECT_LE(loopback::data_segments_sent(conn->fd()) - before, 2);
    close(fd);
}

TEST(TCPServer, ConnectionContextHoldsAnyValueAcrossCallbacks)
{
    struct Record {
        int messages = 0;
    };
    evpp::EventLoopThread thread;
    thread.Start(true);
    evpp::TCPServer server(thread.loop(), "127.0.0.1:0", "ctx", 0);
    std::promise<int> at_down;
    server.SetConnectionCallback([&](const evpp::TCPConnPtr& conn) {
        if (conn->IsConnected()) {
            EXPECT_TRUE(conn->context().IsEmpty());
            conn->set_context(evpp::Any(std::make_shared<Record>()));
        } else {
            auto record = evpp::any_cast<std::shared_ptr<Record>>(conn->context());
            at_down.set_value(record ? record->messages : -1);
        }
    });
    server.SetMessageCallback([](const evpp::TCPConnPtr& conn, evpp::Buffer* buf) {
        // A cast to the wrong type gives an empty value, never a throw.
        EXPECT_EQ(evpp::any_cast<std::shared_ptr<int>>(conn->context()), nullptr);
        EXPECT_EQ(conn->context().type(), typeid(std::shared_ptr<Record>));
        auto record = evpp::any_cast<std::shared_ptr<Record>>(conn->context());
        record->messages += static_cast<int>(buf->length());
        buf->RetrieveAll();
    });
    ASSERT_TRUE(server.Init());
    ASSERT_TRUE(server.Start());
    int fd = loopback::connect_tcp(loopback::port_of(server.listen_addr()));
    ASSERT_TRUE(loopback::write_all(fd, "12345"));
    ASSERT_TRUE(loopback::write_all(fd, "678"));
    shutdown(fd, SHUT_WR);
    auto result = at_down.get_future();
    ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(result.get(), 8);
    close(fd);
    thread.Stop(true);
}

TEST(TCPServer, StopClosesEveryConnectionAndTheListener)
{
    FramedEchoServer echo;
    std::vector<int> fds;
    for (int i = 0; i < 5; ++i) fds.push_back(loopback::connect_tcp(echo.port()));
    ASSERT_TRUE(wait_until([&] { return echo.ups() == 5; }));
    echo.server().Stop();
    for (int fd : fds) EXPECT_TRUE(loopback::peer_closed(fd));
    EXPECT_TRUE(wait_until([&] { return echo.downs() == 5; }));
    EXPECT_EQ(loopback::connect_tcp(echo.port()), -1);
    for (int fd : fds) close(fd);
}

TEST(TCPServer, StoppingTheLoopWithPendingWorkAndOpenConnectionsReturnsPromptly)
{
    auto echo = std::make_unique<FramedEchoServer>();
    std::vector<int> fds;
    for (int i = 0; i < 20; ++i) fds.push_back(loopback::connect_tcp(echo->port()));
    ASSERT_TRUE(wait_until([&] { return echo->ups() == 20; }));
    std::atomic<int> ran{0};
    for (int i = 0; i < 1000; ++i) echo->loop()->QueueInLoop([&] { ++ran; });
    auto asked = loopback::Clock::now();
    echo.reset(); // stops the loop, waits for its thread, then frees the server
    EXPECT_LT(loopback::Clock::now() - asked, 2s);
    EXPECT_EQ(ran.load(), 1000);
    for (int fd : fds) {
        EXPECT_TRUE(loopback::peer_closed(fd));
        close(fd);
    }
}

TEST(TCPServer, InitRefusesWhatItCannotServe)
{
    evpp::EventLoop loop;
    evpp::TCPServer first(&loop, "127.0.0.1:0", "first", 0);
    ASSERT_TRUE(first.Init());
    evpp::TCPServer same_port(&loop, first.listen_addr(), "same", 0);
    EXPECT_FALSE(same_port.Init());
    evpp::TCPServer bad_address(&loop, "no-address", "bad", 0);
    EXPECT_FALSE(bad_address.Init());
    evpp::TCPServer workers(&loop, "127.0.0.1:0", "workers", 2);
    EXPECT_FALSE(workers.Init());
    EXPECT_FALSE(workers.Start());
}

TEST(TCPServer, StopAndInitAgainLeaveNoDescriptorBehind)
{
    evpp::EventLoopThread thread;
    thread.Start(true);
    evpp::TCPServer server(thread.loop(), "127.0.0.1:0", "again", 0);
    auto settle = [&] {
        std::promise<void> ran;
        thread.loop()->QueueInLoop([&] { ran.set_value(); });
        ran.get_future().wait();
    };
    const size_t before = loopback::open_descriptors();
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(server.Init()) << "round " << round;
        ASSERT_TRUE(server.Start());
        settle();
        int fd = loopback::connect_tcp(loopback::port_of(server.listen_addr()));
        EXPECT_GE(fd, 0) << "round " << round;
        close(fd);
        server.Stop();
        settle(); // the stop, then the close of the connection it made
        settle();
        EXPECT_EQ(loopback::open_descriptors(), before) << "round " << round;
    }
    thread.Stop(true);
}

namespace {

// Lines the log has written that name the server of the episode below.
std::atomic<int> g_server_lines{0};
void count_server_lines(const char* text, size_t len)
{
    if (std::string(text, len).find("fdlimit") != std::string::npos) ++g_server_lines;
    fwrite(text, 1, len, stdout);
}

// In a child process: a peer connects while the process has no descriptor
// left for it, then descriptors come back. Reports what the log said and
// what the peer got, as "key=value" lines.
std::string out_of_descriptors_episode()
{
    struct rlimit limit;
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 256);
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return "error=setrlimit\n";
    Logger::setOutput(count_server_lines);

    evpp::EventLoopThread thread;
    thread.Start(true);
    auto echo = [](const evpp::TCPConnPtr& conn, evpp::Buffer* buf) { conn->Send(buf->NextAllString()); };
    {
        // One round with descriptors to spare: the undefined-behaviour
        // checker needs a free descriptor the first time it meets a class,
        // so it meets those of the accept and connection paths here.
        evpp::TCPServer warm_up(thread.loop(), "127.0.0.1:0", "warmup", 0);
        warm_up.SetMessageCallback(echo);
        if (!warm_up.Init() || !warm_up.Start()) return "error=warm-up server\n";
        int fd = loopback::connect_tcp(loopback::port_of(warm_up.listen_addr()));
        bool echoed = loopback::write_all(fd, "warm") && loopback::read_exact(fd, 4) == "warm";
        close(fd);
        if (!echoed) return "error=warm-up echo\n";
    }
    // The loop frees the warm-up's last work before the next call runs.
    std::promise<void> settled;
    thread.loop()->QueueInLoop([&] { settled.set_value(); });
    settled.get_future().wait();

    evpp::TCPServer server(thread.loop(), "127.0.0.1:0", "fdlimit", 0);
    server.SetMessageCallback(echo);
    int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    loopback::set_timeouts(client, 10);

    // Take every free descriptor but one: the listener gets it, and the
    // server is left with no spare to give up.
    std::vector<int> taken;
    for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken.push_back(fd);
    const bool exhausted = errno == EMFILE && !taken.empty();
    if (exhausted) {
        close(taken.back());
        taken.pop_back();
    }
    const bool listening = exhausted && server.Init() && server.Start();
    // The kernel completes the connect; the server cannot take it.
    sockaddr_in addr = loopback::address(loopback::port_of(server.listen_addr()));
    const bool connected = listening && connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    const bool logged = connected && wait_until([] { return g_server_lines.load() >= 1; });
    // A listener that kept trying would log at every turn of the loop.
    if (logged) wait_until([] { return g_server_lines.load() > 1; }, 500ms);
    const int lines_while_starved = g_server_lines.load();

    // Descriptors come back: the waiting peer is taken and served.
    for (int fd : taken) close(fd);
    if (!exhausted || !listening || !connected) return "error=setting up the episode\n";
    std::string reply;
    if (loopback::write_all(client, "still there?")) reply = loopback::read_exact(client, 12);
    close(client);
    server.Stop();
    thread.Stop(true);
    return "lines_while_starved=" + std::to_string(lines_while_starved) + "\nreply=" + reply +
           "\nlines=" + std::to_string(g_server_lines.load()) + "\n";
}

} // namespace

TEST(TCPServer, OutOfDescriptorsTheListenerPausesAndLogsOnceInsteadOfSpinning)
{
    // The descriptor limit is lowered in a child process, never here.
    ChildRun run = run_in_child(out_of_descriptors_episode);
    ASSERT_TRUE(run.ok) << run.output;
    std::map<std::string, std::string> facts = key_values(run.output);
    EXPECT_EQ(facts["error"], "");
    EXPECT_EQ(facts["lines_while_starved"], "1");
    EXPECT_EQ(facts["reply"], "still there?");
    EXPECT_EQ(facts["lines"], "1");
}

TEST(TCPServer, LoopThreadMembersCalledFromAnotherThreadAbortInCheckedBuilds)
{
#if defined(NDEBUG) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the thread checks are built into debug and sanitizer builds only";
#else
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* member;
        std::function<void(const evpp::TCPConnPtr&)> call;
    };
    const Case cases[] = {
        {"context", [](const evpp::TCPConnPtr& conn) { (void)conn->context(); }},
        {"set_context", [](const evpp::TCPConnPtr& conn) { conn->set_context(evpp::Any(1)); }},
        {"Abandon", [](const evpp::TCPConnPtr& conn) { conn->Abandon(); }},
    };
    for (const Case& c : cases) {
        EXPECT_DEATH(
            {
                Logger::setOutput([](const char* text, size_t len) { fwrite(text, 1, len, stderr); });
                FramedEchoServer echo;
                int fd;
                evpp::TCPConnPtr conn = echo.connect(&fd);
                if (conn) c.call(conn); // on this thread, while the loop runs on its own
            },
            std::string(c.member) + ".* called off its loop thread")
            << c.member;
    }
#endif
}
