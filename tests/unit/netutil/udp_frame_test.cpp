/*
 * Tests the UDP send and receive helpers between two bound loopback sockets, and the encoding of a
 * frame length into header bytes. UdpPair binds a receiver and a sender, each on a kernel-chosen
 * port, and aims `to` at the receiver. The tests check one-datagram transfers, size limits with
 * nothing sent on refusal, a blocking read and a gathering read.
 */
#include "netutil/netutil.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

namespace {

// Two bound loopback UDP sockets and the address of the receiver.
class UdpPair : public ::testing::Test {
protected:
    void SetUp() override
    {
        receiver = hh_socket_creat(1, 0, "127.0.0.1");
        sender = hh_socket_creat(1, 0, "127.0.0.1");
        ASSERT_GE(receiver, 0);
        ASSERT_GE(sender, 0);
        // The receiver's port is chosen by the kernel, so the destination must be built after
        // binding.
        hh_make_sockAddr(&to, "127.0.0.1", hh_socket_getPort(receiver));
    }
    void TearDown() override
    {
        hh_socket_close(receiver);
        hh_socket_close(sender);
    }

    std::vector<char> pattern(size_t size)
    {
        std::vector<char> data(size);
        // The multiplier and offset wrap within char, so bytes delivered at the wrong place
        // differ.
        for (size_t i = 0; i < size; i++) data[i] = static_cast<char>(i * 31 + 5);
        return data;
    }

    int receiver = -1;
    int sender = -1;
    sockaddr_in to{};
};

TEST_F(UdpPair, WriteAndReadOneDatagram)
{
    std::vector<char> data = pattern(1400);
    EXPECT_EQ(hh_udp_write(sender, data.data(), data.size(), &to), 1400);
    std::vector<char> buffer(2000);
    sockaddr_in from{};
    ASSERT_EQ(hh_udp_socket_read(receiver, buffer.data(), buffer.size(), &from), 1400);
    buffer.resize(1400);
    EXPECT_EQ(buffer, data);
    EXPECT_EQ(ntohs(from.sin_port), hh_socket_getPort(sender));
    EXPECT_EQ(ntohl(from.sin_addr.s_addr), INADDR_LOOPBACK);
}

TEST_F(UdpPair, WriteBoundsAndNothingSentOnRefusal)
{
    // Enlarged so a 65507-byte datagram is not dropped by a full receive buffer.
    hh_setReceiveBufferTo(receiver, 1 << 20);
    std::vector<char> data = pattern(70000);
    EXPECT_EQ(hh_udp_write(sender, data.data(), 0, &to), 0);
    // The largest IPv4 UDP payload goes through whole.
    ASSERT_EQ(hh_udp_write(sender, data.data(), 65507, &to), 65507);
    std::vector<char> buffer(70000);
    sockaddr_in from{};
    ASSERT_EQ(hh_udp_socket_read(receiver, buffer.data(), buffer.size(), &from), 65507);
    EXPECT_TRUE(std::equal(data.begin(), data.begin() + 65507, buffer.begin()));

    // Lengths past any datagram, and a negative length, give -1.
    for (int length : {65536, 70000, 131072 + 100, -1}) {
        SCOPED_TRACE(length);
        EXPECT_EQ(hh_udp_write(sender, data.data(), length, &to), -1);
    }
    // Too big for one datagram: an error, and no datagram on the way.
    EXPECT_EQ(hh_udp_write(sender, data.data(), 65508, &to), -1);

    // The next datagram the receiver sees is the marker, so the refused
    // writes sent nothing (not even a cut-down datagram).
    EXPECT_EQ(hh_udp_write(sender, "M", 1, &to), 1);
    // The marker arriving first proves none of the refused writes sent anything.
    EXPECT_EQ(hh_udp_socket_read(receiver, buffer.data(), buffer.size(), &from), 1);
    EXPECT_EQ(buffer[0], 'M');
}

TEST_F(UdpPair, WriteToABadDescriptorFails)
{
    EXPECT_EQ(hh_udp_write(-1, "x", 1, &to), -1);
    char buffer[8];
    sockaddr_in from{};
    EXPECT_EQ(hh_udp_socket_read(-1, buffer, sizeof(buffer), &from), -1);
}

TEST_F(UdpPair, ReadKeepsWaitingUntilADatagramArrives)
{
    auto reading = std::async(std::launch::async, [&] {
        char buffer[64];
        sockaddr_in from{};
        int got = hh_udp_socket_read(receiver, buffer, sizeof(buffer), &from);
        // The guard turns a failed read into an empty string instead of a negative length.
        return std::string(buffer, got > 0 ? got : 0);
    });
    // Several 100 ms periods pass without data and the read is still waiting.
    EXPECT_EQ(reading.wait_for(std::chrono::milliseconds(350)), std::future_status::timeout);
    EXPECT_EQ(hh_udp_write(sender, "late", 4, &to), 4);
    ASSERT_EQ(reading.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(reading.get(), "late");
}

TEST_F(UdpPair, ReadExGathersDatagramsUntilTheSizeOrNoMore)
{
    char buffer[32];
    sockaddr_in from{};
    // A size of zero returns 0 without waiting.
    EXPECT_EQ(hh_udp_socket_readEx(receiver, buffer, 0, &from), 0);
    hh_udp_write(sender, "0123456789", 10, &to);
    hh_udp_write(sender, "abcdefghij", 10, &to);
    EXPECT_EQ(hh_udp_socket_readEx(receiver, buffer, 20, &from), 20);
    // Datagrams are joined in arrival order.
    EXPECT_EQ(std::string(buffer, 20), "0123456789abcdefghij");
    // Only 5 bytes wait; the next receive finds nothing and the gathering stops.
    hh_udp_write(sender, "vwxyz", 5, &to);
    // Stops at the first receive that finds nothing, even though the buffer has room left.
    EXPECT_EQ(hh_udp_socket_readEx(receiver, buffer, sizeof(buffer), &from), 5);
    EXPECT_EQ(std::string(buffer, 5), "vwxyz");
}

// The length is stored big-endian in header bytes 5 to 8; the 0xEE bytes at index 4 and 9 show
// nothing outside them is written. For example, 4096 is 0x1000, giving the bytes 0, 0, 0x10, 0.
TEST(FrameLength, BigEndianInBytesFiveToEight)
{
    struct Case {
        int length;
        unsigned char bytes[4];
    } cases[] = {{0, {0, 0, 0, 0}},
                 {4096, {0, 0, 0x10, 0}},
                 {0x12345678, {0x12, 0x34, 0x56, 0x78}},
                 {255, {0, 0, 0, 0xFF}},
                 {0x7FFFFFFF, {0x7F, 0xFF, 0xFF, 0xFF}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        unsigned char header[10];
        memset(header, 0xEE, sizeof(header));
        frameLen_to_char(header, c.length);
        EXPECT_EQ(header[4], 0xEE);
        EXPECT_EQ(memcmp(header + 5, c.bytes, 4), 0);
        EXPECT_EQ(header[9], 0xEE);
        int length = -1;
        char_to_frameLen(header, &length);
        EXPECT_EQ(length, c.length);
    }
}

} // namespace
