// Frame pools and queues: bounded, first in first out, every block home
// exactly once, and a producer and a consumer on two threads.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "rtsp/frame_pool.h"

namespace {

using SmallPool = MemoryPool<64, 100>;

TEST(FramePool, HundredBlocksThenEmptyThenTheFirstGivenBack)
{
    SmallPool pool;
    std::vector<DataPacket> out;
    std::set<MemoryBlockBase*> distinct;
    for (int i = 0; i < 100; ++i) {
        out.push_back(pool.acquire());
        ASSERT_NE(out.back().block, nullptr) << i;
        EXPECT_TRUE(out.back().block->in_use);
        EXPECT_EQ(out.back().block->capacity(), 64u);
        distinct.insert(out.back().block);
    }
    EXPECT_EQ(distinct.size(), 100u);
    // With all 100 blocks out, acquire returns a packet whose block is null instead of waiting for
    // one to come back.
    EXPECT_EQ(pool.acquire().block, nullptr) << "the 101st";

    // Blocks 37 and 5 are given back in that order, and the next two acquires return them in that
    // same order, so the free list hands out first in, first out.
    MemoryBlockBase* first_back = out[37].block;
    MemoryBlockBase* second_back = out[5].block;
    out[37].release();
    out[5].release();
    EXPECT_FALSE(first_back->in_use);
    // Release clears the block's size, so a reused block never carries the length of its previous
    // frame.
    EXPECT_EQ(first_back->size, 0u);
    EXPECT_EQ(pool.acquire().block, first_back);
    EXPECT_EQ(pool.acquire().block, second_back);
}

TEST(FramePool, EveryBlockGoesHomeExactlyOnce)
{
    SmallPool pool;
    {
        // The packet leaves scope without release(), yet the count returns to 100: the destructor
        // sends the block home.
        DataPacket dropped = pool.acquire(); // destroyed without release()
        ASSERT_NE(dropped.block, nullptr);
    }
    EXPECT_EQ(pool.free_count(), 100u);

    DataPacket twice = pool.acquire();
    twice.release();
    // The first release already set block to null, so the second does nothing and the count stays
    // at 100 instead of reaching 101.
    twice.release();
    EXPECT_EQ(twice.block, nullptr);
    EXPECT_EQ(pool.free_count(), 100u);

    // Moving into a packet that holds a block sends that block home first.
    DataPacket a = pool.acquire(), b = pool.acquire();
    MemoryBlockBase* kept = b.block;
    EXPECT_EQ(pool.free_count(), 98u);
    // Move assignment returns a's old block before it takes b's, which moves the free count from
    // 98 to 99.
    a = std::move(b);
    EXPECT_EQ(a.block, kept);
    EXPECT_EQ(b.block, nullptr);
    EXPECT_EQ(pool.free_count(), 99u);
}

TEST(FramePool, BusyFreeListGivesAnEmptyPacketAtOnce)
{
    SmallPool pool;
    std::atomic<int> step{0};
    std::thread holder([&] {
        // The holder thread keeps the free-list mutex until step becomes 2. If acquire blocked on
        // that mutex, this test would hang, because step is set to 2 only after acquire returns.
        std::lock_guard<std::mutex> busy(pool.free_list_mutex());
        step = 1;
        while (step.load() != 2) std::this_thread::yield();
    });
    while (step.load() != 1) std::this_thread::yield();
    EXPECT_EQ(pool.acquire().block, nullptr) << "free blocks exist, but the list is busy";
    step = 2;
    holder.join();
    EXPECT_NE(pool.acquire().block, nullptr);
}

TEST(FrameQueue, HundredSlotsHoldNinetyNine)
{
    SmallPool pool;
    LockFreeQueue<DataPacket, 100> queue;
    const char frame[] = "frame";
    // The queue is built with 100 slots but takes only 99 frames, and each queued frame holds one
    // block, leaving 1 free.
    for (int i = 0; i < 99; ++i) ASSERT_TRUE(queue_frame(pool, queue, frame, sizeof frame)) << i;
    EXPECT_EQ(pool.free_count(), 1u);
    // The 100th is dropped and its block is home at once; the queued stay.
    EXPECT_FALSE(queue_frame(pool, queue, frame, sizeof frame));
    // The rejected frame's block is back in the pool at once, so the count is still 1.
    EXPECT_EQ(pool.free_count(), 1u);
    DataPacket got;
    int popped = 0;
    while (queue.pop(got)) {
        ASSERT_NE(got.block, nullptr);
        EXPECT_EQ(got.block->size, sizeof frame);
        EXPECT_EQ(memcmp(got.block->data(), frame, sizeof frame), 0);
        ++popped;
    }
    EXPECT_EQ(popped, 99);
    // After one release the count is 100, so the 98 earlier blocks went home as each later pop
    // overwrote got.
    got.release();
    EXPECT_EQ(pool.free_count(), 100u);
}

TEST(FrameQueue, FrameLongerThanABlockIsDroppedNotCut)
{
    SmallPool pool;
    LockFreeQueue<DataPacket, 4> queue;
    std::vector<uint8_t> big(65, 1);
    // A 65-byte frame does not fit a 64-byte block, so it is refused whole; exactly 64 bytes is
    // accepted.
    EXPECT_FALSE(queue_frame(pool, queue, big.data(), big.size()));
    EXPECT_TRUE(queue_frame(pool, queue, big.data(), 64));
    DataPacket got;
    ASSERT_TRUE(queue.pop(got));
    EXPECT_EQ(got.block->size, 64u);
    EXPECT_FALSE(queue.pop(got)) << "nothing else was queued";
}

TEST(FrameQueue, PacketsLeftInAQueueGoHomeWhenItGoes)
{
    SmallPool pool;
    {
        LockFreeQueue<DataPacket, 10> queue;
        for (int i = 0; i < 9; ++i) ASSERT_TRUE(queue_frame(pool, queue, "x", 1));
        EXPECT_EQ(pool.free_count(), 91u);
    }
    // Destroying the queue releases the 9 packets it still held, taking the count from 91 back to
    // 100.
    EXPECT_EQ(pool.free_count(), 100u);
}

TEST(FrameQueue, TheBoxsHandOffsHaveTheirSizes)
{
    // Each temporary packet is destroyed at the end of its statement, so the global pools below
    // are full again: 100, 100 and 60 blocks.
    EXPECT_EQ(create_pcm_packet().block->capacity(), 1920u);
    EXPECT_EQ(create_aac_packet().block->capacity(), 1024u);
    EXPECT_EQ(create_h264_packet().block->capacity(), 1048576u);
    EXPECT_EQ(g_rtsp_pcm_pool.free_count(), 100u);
    EXPECT_EQ(g_rtsp_aac_pool.free_count(), 100u);
    EXPECT_EQ(g_rtsp_h264_pool.free_count(), 60u);
}

// A producer and a consumer at full speed: every frame arrives whole and in
// order or is dropped whole, and no block is lost.
TEST(FrameQueue, ProducerAndConsumerOnTwoThreads)
{
    MemoryPool<256, 16> pool;
    LockFreeQueue<DataPacket, 8> queue;
    constexpr uint32_t kFrames = 200000;
    std::atomic<bool> produced{false};
    uint32_t dropped = 0;
    std::thread producer([&] {
        uint8_t frame[256];
        for (uint32_t n = 0; n < kFrames; ++n) {
            // Frame n carries n in its first 4 bytes, then bytes equal to n & 0xff. For n = 201
            // that is 4 + 1 bytes, the last one 201.
            const size_t bytes = 4 + n % 200;
            memcpy(frame, &n, 4);
            memset(frame + 4, static_cast<int>(n & 0xff), bytes - 4);
            if (!queue_frame(pool, queue, frame, bytes)) ++dropped;
        }
        produced = true;
    });
    uint32_t received = 0, last = 0;
    bool first = true, whole = true, ordered = true;
    DataPacket got;
    for (;;) {
        if (!queue.pop(got)) {
            if (!produced.load()) {
                std::this_thread::yield();
                continue;
            }
            // The producer may queue a frame between the failed pop and the flag load, so one more
            // pop is needed before stopping.
            if (!queue.pop(got)) break; // the producer is done and the queue empty
        }
        uint32_t n;
        memcpy(&n, got.block->data(), 4);
        whole = whole && got.block->size == 4 + n % 200;
        for (size_t i = 4; i < got.block->size; ++i) whole = whole && got.block->data()[i] == (n & 0xff);
        // Strictly rising numbers show first-in, first-out order with no duplicates; dropped
        // frames only leave gaps.
        ordered = ordered && (first || n > last);
        first = false;
        last = n;
        ++received;
        got.release();
    }
    producer.join();
    EXPECT_TRUE(whole);
    EXPECT_TRUE(ordered);
    EXPECT_EQ(received + dropped, kFrames);
    EXPECT_GT(received, 0u);
    EXPECT_EQ(pool.free_count(), 16u);
}

} // namespace
