/*
 * Tests the three TCP connect helpers against a loopback listener and a port that is bound but not
 * listening. expect_connected proves a connection: the listener accepts it and four bytes written
 * on it arrive. Timing checks tell the paused failure of tcp_connect apart from the immediate
 * failures of the quick and short variants.
 */
#include "netutil/netutil.h"

#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>

namespace {

using Clock = std::chrono::steady_clock;

// A loopback listener on an ephemeral port.
class Listener : public ::testing::Test {
protected:
    void SetUp() override
    {
        listener = hh_socket_creat(0, 0, "127.0.0.1");
        ASSERT_GE(listener, 0);
        ASSERT_EQ(listen(listener, 4), 0);
        port = hh_socket_getPort(listener);
        // Bound but not listening: connecting to it is refused.
        closed = hh_socket_creat(0, 0, "127.0.0.1");
        ASSERT_GE(closed, 0);
        closed_port = hh_socket_getPort(closed);
    }
    void TearDown() override
    {
        hh_socket_close(listener);
        hh_socket_close(closed);
    }

    // The listener sees the connection, and bytes flow over it.
    void expect_connected(int fd)
    {
        ASSERT_GE(fd, 0);
        pollfd entry{listener, POLLIN, 0};
        // Waits up to 2 s because the returned socket may still be connecting in non-blocking
        // mode.
        ASSERT_EQ(poll(&entry, 1, 2000), 1);
        int accepted = accept(listener, nullptr, nullptr);
        ASSERT_GE(accepted, 0);
        EXPECT_STREQ(hh_socket_getPeerIp(accepted), "127.0.0.1");
        pollfd writable{fd, POLLOUT, 0};
        // The client may be non-blocking, so the test waits until it is writable before writing.
        ASSERT_EQ(poll(&writable, 1, 2000), 1);
        EXPECT_EQ(write(fd, "ping", 4), 4);
        char buffer[4];
        EXPECT_EQ(readn(accepted, buffer, 4), 4);
        EXPECT_EQ(std::string(buffer, 4), "ping");
        close(accepted);
    }

    int listener = -1;
    int port = 0;
    int closed = -1;
    int closed_port = 0;
};

TEST_F(Listener, TcpConnectReachesAListenerWithItsOptions)
{
    int fd = tcp_connect("127.0.0.1", port);
    expect_connected(fd);
    EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    int nodelay = 0;
    socklen_t length = sizeof(nodelay);
    getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, &length);
    EXPECT_EQ(nodelay, 1);
    linger value{};
    length = sizeof(value);
    getsockopt(fd, SOL_SOCKET, SO_LINGER, &value, &length);
    EXPECT_EQ(value.l_onoff, 1);
    EXPECT_EQ(value.l_linger, 0);
    close(fd);
}

TEST_F(Listener, TcpConnectToAClosedPortFailsAfterItsPause)
{
    auto start = Clock::now();
    EXPECT_EQ(tcp_connect("127.0.0.1", closed_port), -1);
    // 900 ms gives slack under a pause of about one second before tcp_connect reports failure.
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(900));
}

TEST_F(Listener, QuickConnectFailsAtOnceOnAClosedPort)
{
    auto start = Clock::now();
    EXPECT_EQ(tcp_connect_quick("127.0.0.1", closed_port), -1);
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(500));
}

TEST_F(Listener, ShortConnectWaitsForTheConnection)
{
    // Arguments are the local port, the host, the remote port and a wait in milliseconds.
    expect_connected(short_tcp_connect(0, "127.0.0.1", port, 1000));
    // A local port above 65535 just means any port.
    int fd = short_tcp_connect(70000, "127.0.0.1", port, 1000);
    expect_connected(fd);
    // 70000 & 0xFFFF is 4464 (70000 - 65536), so the bound port must not be that truncated value.
    EXPECT_NE(hh_socket_getPort(fd), 70000 & 0xFFFF);
    close(fd);
}

TEST_F(Listener, ShortConnectRefusesBadPortsAndFailsWithoutPause)
{
    // Remote ports outside 0 to 65535 are rejected.
    EXPECT_EQ(short_tcp_connect(0, "127.0.0.1", 70000, 100), -1);
    EXPECT_EQ(short_tcp_connect(0, "127.0.0.1", -1, 100), -1);
    auto start = Clock::now();
    EXPECT_EQ(short_tcp_connect(0, "127.0.0.1", closed_port, 1000), -1);
    // A negative wait still fails straight away on a refused port.
    EXPECT_EQ(short_tcp_connect(0, "127.0.0.1", closed_port, -5), -1);
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(500));
    // Nothing was accepted on the listener by the refused attempts.
    pollfd entry{listener, POLLIN, 0};
    // A zero poll timeout only checks that nothing is waiting to be accepted.
    EXPECT_EQ(poll(&entry, 1, 0), 0);
}

} // namespace
