/*
 * Tests the async message channel: a descriptor pair from async_channel_open, messages written
 * with async_send_msg and read back one at a time with async_channel_read. The fixture opens a
 * fresh pair for each test and closes whichever ends are still open afterwards.
 */
#include "async_msg.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

namespace {

class AsyncChannel : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(async_channel_open(&read_fd_, &write_fd_), 0); }
    void TearDown() override
    {
        if (read_fd_ >= 0) close(read_fd_);
        if (write_fd_ >= 0) close(write_fd_);
    }
    int read_fd_ = -1;
    int write_fd_ = -1;
};

TEST_F(AsyncChannel, MessagesWrittenBeforeTheReaderWakesArriveOneByOneInOrder)
{
    // Two reboots and a network switch, all written before anything is read.
    ASSERT_EQ(async_send_msg(write_fd_, {IPC_MSG_REBOOT, 1000}), 0);
    ASSERT_EQ(async_send_msg(write_fd_, {IPC_MSG_REBOOT, 1000}), 0);
    ASSERT_EQ(async_send_msg(write_fd_, {IPC_MSG_ETH0_DISABLE, 0}), 0);
    ASSERT_EQ(async_send_msg(write_fd_, {IPC_MSG_QUIT, 0}), 0);
    // These numbers are the values of the message constants sent above, so renumbering those
    // constants breaks this test.
    const AsyncIPCMsg expected[] = {{18, 1000}, {18, 1000}, {16, 0}, {10, 0}};
    for (const AsyncIPCMsg& want : expected) {
        AsyncIPCMsg got;
        ASSERT_EQ(async_channel_read(read_fd_, &got), 1);
        EXPECT_EQ(got.id, want.id);
        EXPECT_EQ(got.delay, want.delay);
    }
}

TEST_F(AsyncChannel, IdIsTheLowWordAndDelayTheHighWordOfOneValue)
{
    ASSERT_EQ(async_send_msg(write_fd_, {IPC_MSG_ETH0_DHCP, 1000}), 0);
    uint64_t value = 0;
    ASSERT_EQ(read(read_fd_, &value, sizeof(value)), 8);
    // The delay of 1000 lands above bit 32 and the id below it, in one 8-byte value.
    EXPECT_EQ(value, (uint64_t{1000} << 32) | 14);
}

TEST_F(AsyncChannel, ClosedWriteEndEndsTheReaderAfterTheLastMessage)
{
    ASSERT_EQ(async_send_msg(write_fd_, {IPC_MSG_AP_STOP, 0}), 0);
    close(write_fd_);
    // Set to -1 so TearDown does not close this end a second time.
    write_fd_ = -1;
    AsyncIPCMsg got;
    EXPECT_EQ(async_channel_read(read_fd_, &got), 1);
    EXPECT_EQ(got.id, 12u);
    // Once the last message is drained, the closed write end makes the read return 0 instead of
    // waiting.
    EXPECT_EQ(async_channel_read(read_fd_, &got), 0);
}

TEST_F(AsyncChannel, AReaderWaitsForTheNextMessage)
{
    AsyncIPCMsg got;
    int result = -2;
    std::thread reader([&] { result = async_channel_read(read_fd_, &got); });
    ASSERT_EQ(async_send_msg(write_fd_, {IPC_MSG_AP_START, 5}), 0);
    reader.join();
    EXPECT_EQ(result, 1);
    EXPECT_EQ(got.id, 11u);
    EXPECT_EQ(got.delay, 5u);
}

TEST_F(AsyncChannel, AFullChannelRefusesWithoutWaiting)
{
    int sent = 0;
    while (async_send_msg(write_fd_, {IPC_MSG_AP_START, 0}) == 0) ++sent;
    // Thousands fit; then the sender is told at once.
    EXPECT_GT(sent, 1000);
    // Room again once the reader has taken some.
    AsyncIPCMsg got;
    // Draining 1024 messages makes room again, which shows the refused sends meant a full channel.
    for (int i = 0; i < 1024; ++i) ASSERT_EQ(async_channel_read(read_fd_, &got), 1);
    EXPECT_EQ(async_send_msg(write_fd_, {IPC_MSG_AP_STOP, 0}), 0);
}

TEST(AsyncSendMsg, StandardDescriptorsAreNoChannel)
{
    for (int fd : {0, 1, 2}) EXPECT_EQ(async_send_msg(fd, {IPC_MSG_REBOOT, 0}), -1) << fd;
}

} // namespace
