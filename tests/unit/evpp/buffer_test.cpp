/*
 * Tests evpp::Buffer as a byte queue. Integers go in and come back in big-endian order, and peeks
 * and reads return 0 when too few bytes remain. Many appends and partial takes keep their order
 * while the storage grows and is reused. A socket read can take more than the buffer's free space.
 */
#include "evpp/buffer.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

TEST(Buffer, ReadsBigEndianIntegersAndRefusesShortPeeks)
{
    evpp::Buffer buf;
    buf.AppendInt32(0x0000000E);
    buf.AppendInt16(-2);
    buf.AppendInt8(0x66);
    EXPECT_EQ(buf.length(), 7u);
    EXPECT_EQ(std::string(buf.data(), 4), std::string("\x00\x00\x00\x0E", 4));
    EXPECT_EQ(buf.PeekInt32(), 14);
    EXPECT_EQ(buf.ReadInt32(), 14);
    EXPECT_EQ(buf.ReadInt16(), -2);
    // After the 4- and 2-byte reads only the int8 is left, so a 4-byte peek yields 0; it consumes
    // nothing, since ReadInt8 still returns 0x66.
    EXPECT_EQ(buf.PeekInt32(), 0) << "one byte left: no 4-byte peek";
    EXPECT_EQ(buf.ReadInt8(), 0x66);
    EXPECT_TRUE(buf.empty());
    EXPECT_EQ(buf.ReadInt8(), 0);

    buf.Append(std::string("\xff\xff\xff\xf0", 4));
    EXPECT_EQ(buf.PeekInt32(), -16) << "top bit set reads negative";
}

TEST(Buffer, KeepsBytesInOrderThroughGrowthAndReuse)
{
    evpp::Buffer buf(16);
    std::string expected;
    for (int round = 0; round < 200; ++round) {
        // Round 8, for example, appends 8*13%97 = 7 bytes of 'i' and takes 8*7%61 = 56, which can
        // exceed what is held; NextString is then expected to return only what there is.
        std::string piece(static_cast<size_t>(round * 13 % 97), static_cast<char>('a' + round % 26));
        buf.Append(piece);
        expected += piece;
        size_t take = static_cast<size_t>(round * 7 % 61);
        EXPECT_EQ(buf.NextString(take), expected.substr(0, take));
        expected.erase(0, std::min(take, expected.size()));
        ASSERT_EQ(buf.ToString(), expected) << "round " << round;
    }
    buf.Retrieve(buf.length() + 100);
    EXPECT_TRUE(buf.empty());
    buf.Append("x");
    buf.Reset();
    EXPECT_EQ(buf.length(), 0u);
}

TEST(Buffer, ReadFromFDTakesMoreThanTheFreeSpace)
{
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    std::string data(40000, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i % 253);
    ASSERT_EQ(write(pair[0], data.data(), data.size()), static_cast<ssize_t>(data.size()));
    // The 64-byte buffer already holds 4 bytes and 40000 are waiting; each call only has to make
    // progress, and in the end the head must be followed by the whole stream.
    evpp::Buffer buf(64);
    buf.Append("head");
    size_t got = 0;
    int err = 0;
    while (got < data.size()) {
        ssize_t n = buf.ReadFromFD(pair[1], &err);
        ASSERT_GT(n, 0);
        got += static_cast<size_t>(n);
    }
    EXPECT_EQ(buf.ToString(), "head" + data);
    close(pair[0]);
    EXPECT_EQ(buf.ReadFromFD(pair[1], &err), 0) << "end of stream";
    close(pair[1]);
    EXPECT_EQ(buf.ReadFromFD(pair[1], &err), -1);
    EXPECT_EQ(err, EBADF);
}
