/*
 * Tests the socket helpers on real loopback, UDP and socketpair sockets. Small helpers at the top
 * read options back with getsockopt and fcntl. The tests cover address building, the options set
 * at creation, blocking mode and timeouts, buffer sizes, the peer address, the readn and writen
 * loops, and the error message format.
 */
#include "netutil/netutil.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "common/log_capture.h"

namespace {

int int_option(int fd, int level, int name)
{
    // Starts at -1 so a failed getsockopt shows as a wrong value as well as a recorded failure.
    int value = -1;
    socklen_t length = sizeof(value);
    EXPECT_EQ(getsockopt(fd, level, name, &value, &length), 0);
    return value;
}

linger linger_option(int fd)
{
    linger value{-1, -1};
    socklen_t length = sizeof(value);
    EXPECT_EQ(getsockopt(fd, SOL_SOCKET, SO_LINGER, &value, &length), 0);
    return value;
}

bool is_nonblocking(int fd) { return fcntl(fd, F_GETFL) & O_NONBLOCK; }
bool closes_on_exec(int fd) { return fcntl(fd, F_GETFD) & FD_CLOEXEC; }

TEST(MakeSockAddr, FillsPortAndAddressFromText)
{
    // Addresses are in host order; text that does not parse gives all ones, and a null text gives
    // the any-address.
    struct Case {
        const char* text;
        int port;
        uint32_t address;  // host order
    } cases[] = {{"192.168.118.1", 10000, 0xC0A87601},
                 {nullptr, 59999, INADDR_ANY},
                 {"127.0.0.1", 0, INADDR_LOOPBACK},
                 {"not an address", 1, 0xFFFFFFFF},
                 {"1.2.3.256", 2, 0xFFFFFFFF}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "null");
        sockaddr_in address;
        // Filled with 0xAB so any field the function leaves unset, including sin_zero, fails a
        // check; 16 is the size of sockaddr_in.
        memset(&address, 0xAB, sizeof(address));
        EXPECT_EQ(hh_make_sockAddr(&address, c.text, c.port), 16);
        EXPECT_EQ(address.sin_family, AF_INET);
        EXPECT_EQ(ntohs(address.sin_port), c.port);
        EXPECT_EQ(ntohl(address.sin_addr.s_addr), c.address);
        EXPECT_EQ(address.sin_zero[0], 0);
    }
}

TEST(SocketCreat, BindsANonBlockingUdpSocket)
{
    // Kind 1 is UDP and kind 0 is TCP; port 0 lets the kernel choose, and hh_socket_getPort reads
    // the choice back.
    int fd = hh_socket_creat(1, 0, "127.0.0.1");
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(is_nonblocking(fd));
    EXPECT_TRUE(closes_on_exec(fd));
    EXPECT_EQ(int_option(fd, SOL_SOCKET, SO_REUSEADDR), 1);
    int port = hh_socket_getPort(fd);
    EXPECT_GT(port, 0);
    sockaddr_in bound;
    socklen_t length = sizeof(bound);
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length), 0);
    EXPECT_EQ(ntohl(bound.sin_addr.s_addr), INADDR_LOOPBACK);
    hh_socket_close(fd);
    // Closing -1 must just return.
    hh_socket_close(-1);
}

TEST(SocketCreat, TcpHasNoDelayNoKeepAliveAndNoLinger)
{
    int fd = hh_socket_creat(0, 0, nullptr);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(is_nonblocking(fd));
    EXPECT_TRUE(closes_on_exec(fd));
    EXPECT_EQ(int_option(fd, IPPROTO_TCP, TCP_NODELAY), 1);
    EXPECT_EQ(int_option(fd, SOL_SOCKET, SO_KEEPALIVE), 0);
    linger value = linger_option(fd);
    // Linger on with zero time makes a close reset the connection at once instead of waiting to
    // drain.
    EXPECT_EQ(value.l_onoff, 1);
    EXPECT_EQ(value.l_linger, 0);
    hh_socket_close(fd);
}

TEST(SocketCreat, FailsOnABusyPortAForeignAddressOrAnUnknownKind)
{
    int listener = hh_socket_creat(0, 0, "127.0.0.1");
    ASSERT_GE(listener, 0);
    ASSERT_EQ(listen(listener, 1), 0);
    int port = hh_socket_getPort(listener);
    // The port is still held by the listener, so a second bind to it fails.
    EXPECT_EQ(hh_socket_creat(0, port, "127.0.0.1"), -1);
    // An address this machine does not have (a documentation network).
    EXPECT_EQ(hh_socket_creat(1, 0, "198.51.100.77"), -1);
    EXPECT_EQ(hh_socket_creat(2, 0, nullptr), -1);
    hh_socket_close(listener);
}

TEST(Socket, TcpGetsKeepAliveTiming)
{
    int fd = hh_socket(0);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(is_nonblocking(fd));
    EXPECT_TRUE(closes_on_exec(fd));
    EXPECT_EQ(int_option(fd, SOL_SOCKET, SO_REUSEADDR), 1);
    EXPECT_EQ(int_option(fd, IPPROTO_TCP, TCP_NODELAY), 1);
    EXPECT_EQ(int_option(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
    // Idle 4 s, then probes 1 s apart, 3 of them: a silent peer is dropped after about 4 + 3 * 1 =
    // 7 s.
    EXPECT_EQ(int_option(fd, IPPROTO_TCP, TCP_KEEPIDLE), 4);
    EXPECT_EQ(int_option(fd, IPPROTO_TCP, TCP_KEEPINTVL), 1);
    EXPECT_EQ(int_option(fd, IPPROTO_TCP, TCP_KEEPCNT), 3);
    EXPECT_EQ(linger_option(fd).l_onoff, 1);
    hh_socket_close(fd);

    int udp = hh_socket(1);
    ASSERT_GE(udp, 0);
    EXPECT_EQ(int_option(udp, SOL_SOCKET, SO_TYPE), SOCK_DGRAM);
    hh_socket_close(udp);
    EXPECT_EQ(hh_socket(5), -1);
}

TEST(SetSocket, ReuseNoDelayAndNoLinger)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(hh_set_socket(fd), 0);
    EXPECT_EQ(int_option(fd, SOL_SOCKET, SO_REUSEADDR), 1);
    EXPECT_EQ(int_option(fd, IPPROTO_TCP, TCP_NODELAY), 1);
    EXPECT_EQ(linger_option(fd).l_linger, 0);
    close(fd);
    // A UDP socket refuses TCP_NODELAY.
    int udp = socket(AF_INET, SOCK_DGRAM, 0);
    // -1 because setting TCP_NODELAY on UDP fails.
    EXPECT_EQ(hh_set_socket(udp), -1);
    close(udp);
}

TEST(SocketFlags, NonBlockAndTimeouts)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(hh_socket_nonblock(fd, 1), 0);
    EXPECT_TRUE(is_nonblocking(fd));
    EXPECT_EQ(hh_socket_nonblock(fd, 0), 0);
    EXPECT_FALSE(is_nonblocking(fd));
    // A bad descriptor gives -1 rather than changing anything.
    EXPECT_EQ(hh_socket_nonblock(-1, 1), -1);

    // Timeouts are given in milliseconds.
    EXPECT_EQ(SetSocketRtimeout(fd, 1500), 0);
    EXPECT_EQ(SetSocketStimeout(fd, 250), 0);
    timeval value{};
    socklen_t length = sizeof(value);
    getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &value, &length);
    // The kernel keeps timeouts in clock ticks.
    EXPECT_NEAR(value.tv_sec * 1000 + value.tv_usec / 1000, 1500, 10);
    getsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &value, &length);
    EXPECT_NEAR(value.tv_sec * 1000 + value.tv_usec / 1000, 250, 10);
    EXPECT_EQ(SetSocketStimeout(-1, 10), -1);
    close(fd);
}

TEST(BufferSizes, SetReturnsWhatTheKernelThenReports)
{
    int fd = hh_socket_creat(1, 0, nullptr);
    ASSERT_GE(fd, 0);
    // Linux doubles the requested size to allow for bookkeeping, so the result is at least the
    // request and equals what the getter then reports.
    int received = hh_setReceiveBufferTo(fd, 65536);
    EXPECT_GE(received, 65536);
    EXPECT_EQ(received, getReceiveBufferSize(fd));
    int sent = hh_setSendBufferTo(fd, 32768);
    EXPECT_GE(sent, 32768);
    EXPECT_EQ(sent, getSendBufferSize(fd));
    // A larger request gives a larger buffer.
    EXPECT_GT(hh_setReceiveBufferTo(fd, 131072), received);

    // These setters return 1 on success and 0 on failure, unlike the -1 convention used elsewhere.
    EXPECT_EQ(hh_set_socket_recvBUf(fd, 40000), 1);
    EXPECT_EQ(hh_set_socket_sendBUf(fd, 40000), 1);
    EXPECT_EQ(hh_set_socket_recvBUf(-1, 40000), 0);
    EXPECT_EQ(hh_set_socket_sendBUf(-1, 40000), 0);
    hh_socket_close(fd);

    EXPECT_EQ(getReceiveBufferSize(-1), 0);
    EXPECT_EQ(getSendBufferSize(-1), 0);
    EXPECT_EQ(hh_setReceiveBufferTo(-1, 65536), 0);
}

TEST(BufferSizes, IncreaseOnlyGrows)
{
    int fd = hh_socket_creat(1, 0, nullptr);
    ASSERT_GE(fd, 0);
    int current = getReceiveBufferSize(fd);
    // When growing, the result is the requested size, not the kernel's doubled figure, which
    // getReceiveBufferSize then shows as grown.
    EXPECT_EQ(hh_increaseReceiveBufferTo(fd, current + 100000), current + 100000);
    int grown = getReceiveBufferSize(fd);
    EXPECT_GT(grown, current);
    // Asking for less than it has leaves the buffer as it is.
    EXPECT_EQ(hh_increaseReceiveBufferTo(fd, 1024), grown);
    EXPECT_EQ(getReceiveBufferSize(fd), grown);
    int send_now = getSendBufferSize(fd);
    EXPECT_EQ(hh_increaseSendBufferTo(fd, 1024), send_now);
    hh_socket_close(fd);
}

TEST(PeerIp, ConnectedPeerOrNull)
{
    int listener = hh_socket_creat(0, 0, "127.0.0.1");
    ASSERT_GE(listener, 0);
    ASSERT_EQ(listen(listener, 1), 0);
    int client = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to;
    hh_make_sockAddr(&to, "127.0.0.1", hh_socket_getPort(listener));
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 0);
    // Returns text owned by the library, not by the caller.
    const char* mine = hh_socket_getPeerIp(client);
    ASSERT_NE(mine, nullptr);
    EXPECT_STREQ(mine, "127.0.0.1");
    // Each thread has its own text, so another thread cannot overwrite it.
    const char* other = nullptr;
    std::thread([&] { other = hh_socket_getPeerIp(client); }).join();
    // A different pointer from another thread shows the text is kept per thread.
    EXPECT_NE(other, mine);
    // A listening socket has no peer, so the result is null.
    EXPECT_EQ(hh_socket_getPeerIp(listener), nullptr);
    EXPECT_EQ(hh_socket_getPeerIp(-1), nullptr);
    EXPECT_EQ(hh_socket_getPort(-1), 0);
    close(client);
    hh_socket_close(listener);
}

TEST(Streams, WritenAndReadnMoveEveryByte)
{
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    // More than the socket buffer holds, so both sides loop.
    std::vector<char> out(1 << 20);
    // The multiplier makes the bytes vary, so data moved to the wrong offset shows up in the
    // comparison.
    for (size_t i = 0; i < out.size(); i++) out[i] = static_cast<char>(i * 7);
    std::vector<char> in(out.size());
    ssize_t got = 0;
    std::thread reader([&] { got = readn(pair[1], in.data(), in.size()); });
    EXPECT_EQ(writen(pair[0], out.data(), out.size()), static_cast<ssize_t>(out.size()));
    reader.join();
    EXPECT_EQ(got, static_cast<ssize_t>(out.size()));
    EXPECT_EQ(in, out);

    // At end of file readn gives what arrived.
    EXPECT_EQ(writen(pair[0], "hello", 5), 5);
    // Closing the write side gives the reader end of file after 5 of the 16 bytes it asked for.
    shutdown(pair[0], SHUT_WR);
    char buffer[16];
    EXPECT_EQ(readn(pair[1], buffer, sizeof(buffer)), 5);
    EXPECT_EQ(std::string(buffer, 5), "hello");
    close(pair[0]);
    close(pair[1]);
    EXPECT_EQ(readn(-1, buffer, 1), -1);
}

TEST(Streams, WritenToAClosedPeerFails)
{
    // The box ignores SIGPIPE; a write to a closed peer is an error.
    signal(SIGPIPE, SIG_IGN);
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    close(pair[1]);
    EXPECT_EQ(writen(pair[0], "x", 1), -1);
    close(pair[0]);
    EXPECT_EQ(writen(-1, "x", 1), -1);
}

TEST(NetworkError, Prints)
{
    // Captures every logged line at debug level.
    LogCapture log(Logger::DEBUG, LogCapture::kEveryLine);
    errno = ECONNREFUSED;
    hh_network_error("connect");
    // Format: six '=' signs, the given name, " error: ", then the text of errno.
    EXPECT_EQ(log.messages(), "======connect error: Connection refused\n");
}

} // namespace
