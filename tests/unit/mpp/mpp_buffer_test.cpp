#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <vector>

#include "mpp/mpp_buffer.h"

namespace {

class BufferGroupTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        alive_before_ = mpp_buffer_count_alive();
        ASSERT_EQ(mpp_buffer_group_get(&group_, MPP_BUFFER_TYPE_DRM, MPP_BUFFER_INTERNAL, nullptr, "test"), MPP_OK);
    }
    void TearDown() override
    {
        if (group_) mpp_buffer_group_put(group_);
        EXPECT_EQ(mpp_buffer_count_alive(), alive_before_) << "buffers left behind";
    }
    MppBuffer get(size_t size, MPP_RET expect = MPP_OK)
    {
        MppBuffer buffer = nullptr;
        EXPECT_EQ(mpp_buffer_get(group_, &buffer, size), expect);
        return buffer;
    }

    MppBufferGroup group_ = nullptr;
    int alive_before_ = 0;
};

// The descriptor is a mappable file of the buffer's size, and the pointer
// maps the same bytes.
TEST_F(BufferGroupTest, BufferIsAMappedFileOfItsSize)
{
    MppBuffer b = get(4096 * 3 + 100);
    ASSERT_NE(b, nullptr);
    int fd = mpp_buffer_get_fd(b);
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_EQ(static_cast<size_t>(st.st_size), mpp_buffer_get_size(b));
    EXPECT_GE(mpp_buffer_get_size(b), 4096u * 3 + 100);
    auto* p = static_cast<uint8_t*>(mpp_buffer_get_ptr(b));
    ASSERT_NE(p, nullptr);
    std::memset(p, 0xab, 100);
    uint8_t back[100] = {};
    ASSERT_EQ(pread(fd, back, sizeof back, 0), 100);
    EXPECT_EQ(back[0], 0xab);
    EXPECT_EQ(back[99], 0xab);
    mpp_buffer_put(b);
}

// A limited group gives `count` buffers of its size and no more until one
// comes back, and then hands out that same one again.
TEST_F(BufferGroupTest, LimitHoldsUntilABufferReturns)
{
    ASSERT_EQ(mpp_buffer_group_limit_config(group_, 1000, 3), MPP_OK);
    std::vector<MppBuffer> held;
    for (int i = 0; i < 3; ++i) held.push_back(get(1000));
    get(1000, MPP_ERR_BUFFER_FULL);
    get(2000, MPP_ERR_VALUE); // larger than the group's buffers
    EXPECT_EQ(mpp_buffer_count_alive(), alive_before_ + 3);

    int fd = mpp_buffer_get_fd(held[1]);
    mpp_buffer_put(held[1]);
    held[1] = get(500);
    EXPECT_EQ(mpp_buffer_get_fd(held[1]), fd);
    EXPECT_EQ(mpp_buffer_get_size(held[1]), 1000u);
    EXPECT_EQ(mpp_buffer_count_alive(), alive_before_ + 3);
    for (MppBuffer b : held) mpp_buffer_put(b);
}

// A buffer held twice goes back only when both holders let go.
TEST_F(BufferGroupTest, ReferencesCount)
{
    ASSERT_EQ(mpp_buffer_group_limit_config(group_, 64, 1), MPP_OK);
    MppBuffer b = get(64);
    mpp_buffer_inc_ref(b);
    mpp_buffer_put(b);
    get(64, MPP_ERR_BUFFER_FULL);
    mpp_buffer_put(b);
    MppBuffer again = get(64);
    EXPECT_EQ(again, b);
    mpp_buffer_put(again);
}

// Clearing the group, and even releasing it, never frees a buffer still in
// use: it stays readable and is freed when its holder lets go.
TEST_F(BufferGroupTest, ClearAndReleaseLeaveHeldBuffersAlone)
{
    ASSERT_EQ(mpp_buffer_group_limit_config(group_, 4096, 2), MPP_OK);
    MppBuffer held = get(4096);
    MppBuffer idle = get(4096);
    mpp_buffer_put(idle);
    std::memset(mpp_buffer_get_ptr(held), 0x5a, 4096);
    EXPECT_EQ(mpp_buffer_count_alive(), alive_before_ + 2);

    ASSERT_EQ(mpp_buffer_group_clear(group_), MPP_OK);
    EXPECT_EQ(mpp_buffer_count_alive(), alive_before_ + 1); // the idle one is gone
    // The cleared group counts afresh: two new buffers besides the held one.
    MppBuffer a = get(4096), b = get(4096);
    mpp_buffer_put(a);
    mpp_buffer_put(b);

    ASSERT_EQ(mpp_buffer_group_put(group_), MPP_OK);
    group_ = nullptr;
    EXPECT_EQ(mpp_buffer_count_alive(), alive_before_ + 1);
    EXPECT_EQ(static_cast<uint8_t*>(mpp_buffer_get_ptr(held))[4095], 0x5a);
    mpp_buffer_put(held);
}

TEST_F(BufferGroupTest, BadArgumentsAreRefused)
{
    MppBuffer b = nullptr;
    EXPECT_EQ(mpp_buffer_get(nullptr, &b, 10), MPP_ERR_NULL_PTR);
    EXPECT_EQ(mpp_buffer_group_limit_config(group_, 10, -1), MPP_ERR_VALUE);
    EXPECT_EQ(mpp_buffer_put(nullptr), MPP_ERR_NULL_PTR);
    EXPECT_EQ(mpp_buffer_get_ptr(nullptr), nullptr);
    EXPECT_EQ(mpp_buffer_get_fd(nullptr), -1);
    MppBufferGroup other = nullptr;
    EXPECT_EQ(mpp_buffer_group_get(&other, MPP_BUFFER_TYPE_DRM, MPP_BUFFER_EXTERNAL, nullptr, "test"), MPP_ERR_VALUE);
    EXPECT_EQ(other, nullptr);
}

} // namespace
