// The hand-off of frames and audio: a channel's queue takes an exact copy
// and one semaphore post per frame and stops growing when nobody drains it;
// the audio buffer drops its oldest blocks and keeps its bound.

#include <thread>

#include "unit/receive/receive_fixture.h"

class FrameQueue : public ReceiveFixture {};

TEST_F(FrameQueue, EachFrameIsAnExactCopyWithOnePost)
{
    std::string a = std::string("\0\0\0\1\x65", 5) + "first", b = std::string("\0\0\1\x41", 4) + "second";
    ASSERT_EQ(push_frame_packet(*ctx_, 2, reinterpret_cast<const uint8_t*>(a.data()), int(a.size())), 0);
    a[5] = 'X'; // the queue holds its own copy
    ASSERT_EQ(push_frame_packet(*ctx_, 2, reinterpret_cast<const uint8_t*>(b.data()), int(b.size())), 0);
    EXPECT_EQ(sem_count(ctx_->ch_sem[2]), 2);
    EXPECT_EQ(take_queue(2), (std::vector<std::string>{std::string("\0\0\0\1\x65", 5) + "first", b}));
    for (int ch : {0, 1, 3, 4, 5, 6, 7, 8}) EXPECT_EQ(sem_count(ctx_->ch_sem[ch]), 0) << ch;
}

TEST_F(FrameQueue, RefusesBadChannelsAndLengths)
{
    uint8_t byte = 1;
    EXPECT_EQ(push_frame_packet(*ctx_, -1, &byte, 1), -1);
    EXPECT_EQ(push_frame_packet(*ctx_, kMaxChannels, &byte, 1), -1);
    EXPECT_EQ(push_frame_packet(*ctx_, 0, &byte, 0), -1);
    EXPECT_EQ(push_frame_packet(*ctx_, 0, &byte, -5), -1);
    EXPECT_EQ(push_frame_packet(*ctx_, 0, nullptr, 1), -1);
    for (int ch = 0; ch < kMaxChannels; ++ch) EXPECT_EQ(queue_size(ch), 0u);
}

TEST_F(FrameQueue, QueueNobodyDrainsStopsGrowing)
{
    std::vector<uint8_t> small(100, 0x41);
    size_t taken = 0;
    for (int i = 0; i < 1000; ++i) taken += push_frame_packet(*ctx_, 0, small.data(), int(small.size())) == 0;
    EXPECT_EQ(taken, kMaxQueuedFrames);
    EXPECT_EQ(sem_count(ctx_->ch_sem[0]), int(kMaxQueuedFrames));
    take_queue(0);

    // Large frames stop it at its byte bound first.
    std::vector<uint8_t> large(kFrameBufSize, 0x65);
    taken = 0;
    for (int i = 0; i < 40; ++i) taken += push_frame_packet(*ctx_, 1, large.data(), int(large.size())) == 0;
    EXPECT_EQ(taken, kMaxQueuedBytes / kFrameBufSize);
    take_queue(1);
}

// The buffer holds about a second (92 blocks) before an append: a burst of
// sound waits whole, and the speaker skips what came too long ago.
TEST_F(FrameQueue, AudioBufferDropsItsOldestBlocksFirst)
{
    constexpr size_t kSecond = 92 * 1920;
    struct Case {
        size_t held, block, after;
    } cases[] = {
        {0, 1920, 1920},
        {17281, 1920, 19201}, // ten blocks and more wait whole
        {kSecond, 1920, kSecond + 1920}, // not more than a second: nothing dropped
        {kSecond + 1, 1920, kSecond + 1}, // one block dropped first
        {kSecond + 1920, 1920, kSecond + 1920},
        {kSecond + 1, 8192, kSecond + 1 - 1920 + 8192},
        {kSecond + 40000, 1920, kSecond + 40000 - 21 * 1920 + 1920}, // back under the bound in one append
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.held) + " + " + std::to_string(c.block));
        std::vector<uint8_t> held(c.held);
        for (size_t i = 0; i < held.size(); ++i) held[i] = static_cast<uint8_t>(i / 1920); // block number
        {
            MutexLockGuard guard(ctx_->pcm_lock);
            *ctx_->pcm_buf = held;
        }
        std::vector<uint8_t> block(c.block, 0xEE);
        pcm_append(*ctx_, block.data(), block.size());
        std::string now = pcm();
        ASSERT_EQ(now.size(), c.after);
        // What is kept is the newest audio, in order, ending with the block.
        const size_t dropped = c.held + c.block - c.after;
        EXPECT_EQ(now.substr(0, c.held - dropped),
                  std::string(held.begin() + static_cast<long>(dropped), held.end()));
        EXPECT_EQ(now.substr(c.held - dropped), std::string(c.block, '\xEE'));
    }
    EXPECT_EQ(sem_count(ctx_->pcm_sem), 7);
}

TEST_F(FrameQueue, MonoSamplesAreWrittenTwice)
{
    const uint8_t mono[] = {0x01, 0x02, 0xFF, 0x7F, 0x00, 0x80};
    uint8_t stereo[12] = {};
    EXPECT_EQ(Single2Stereo(stereo, mono, sizeof mono), stereo);
    const uint8_t expected[] = {0x01, 0x02, 0x01, 0x02, 0xFF, 0x7F, 0xFF, 0x7F, 0x00, 0x80, 0x00, 0x80};
    EXPECT_EQ(std::vector<uint8_t>(stereo, stereo + 12), std::vector<uint8_t>(expected, expected + 12));
}

TEST_F(FrameQueue, ProducersOnSeveralThreadsLoseNothing)
{
    constexpr int kPerThread = 50;
    std::vector<std::thread> producers;
    for (int t = 0; t < 4; ++t) {
        producers.emplace_back([this, t] {
            for (int i = 0; i < kPerThread; ++i) {
                uint8_t frame[2] = {static_cast<uint8_t>(t), static_cast<uint8_t>(i)};
                push_frame_packet(*ctx_, t % 2, frame, 2);
                uint8_t pcm_block[4] = {1, 2, 3, 4};
                pcm_append(*ctx_, pcm_block, 4);
            }
        });
    }
    for (auto& p : producers) p.join();
    for (int ch = 0; ch < 2; ++ch) {
        std::vector<std::string> frames = take_queue(ch);
        EXPECT_EQ(frames.size(), 2u * kPerThread);
        // Each producer's frames keep their order.
        std::vector<int> next(4, 0);
        for (const std::string& f : frames) {
            int t = f[0], i = f[1];
            EXPECT_EQ(t % 2, ch);
            EXPECT_EQ(i, next[t]++);
        }
    }
    EXPECT_EQ(pcm().size(), 4u * 4 * kPerThread);
    EXPECT_EQ(sem_count(ctx_->pcm_sem), 4 * kPerThread);
}
