// The screen sender's two decisions that need no display: the encoding size
// for an output size, and where an encoded access unit goes for each
// multishow type.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "main.h"
#include "multicast/multicast_stats.h"
#include "rtsp/frame_pool.h"
#include "rtsp/rtsp_server.h"
#include "sharing/writeback.h"
#include "unicast/unicast_stats.h"

namespace {

// Each row is an output size and the encoding size expected for it: 2560 x 1600 halves to 1280 x
// 800 and 1920 x 1200 to 960 x 600, while 1920 x 1080 stays as it is and 1280 x 1100 keeps its
// width but drops to 1080 rows.
TEST(WbEncodeSize, FollowsTheOutputSizeTable)
{
    struct Row {
        int out_w, out_h, enc_w, enc_h;
    };
    const Row rows[] = {
        {3840, 2160, 1920, 1080}, {4096, 2160, 1920, 1080}, {2560, 1600, 1280, 800}, {2560, 1440, 1280, 720},
        {1920, 1200, 960, 600},   {1920, 1080, 1920, 1080}, {1280, 720, 1280, 720},  {1024, 768, 1024, 768},
        {1280, 1024, 1280, 1024}, {1600, 1200, 800, 600},   {1280, 1100, 1280, 1080},
    };
    for (const Row& r : rows) {
        // Zero to begin with, so a size the function leaves unset fails the checks below.
        int w = 0, h = 0;
        wb_encode_size(r.out_w, r.out_h, w, h);
        EXPECT_EQ(w, r.enc_w) << r.out_w << "x" << r.out_h;
        EXPECT_EQ(h, r.enc_h) << r.out_w << "x" << r.out_h;
    }
}

// An access unit as the encoder gives it: SPS, PPS, then an IDR slice.
std::vector<unsigned char> unit_with_headers()
{
    return {0, 0, 0, 1, 0x67, 0x64, 0x00, 0x29, 0xac, 0, 0, 0, 1, 0x68, 0xee, 0x3c, 0xb0, 0, 0, 0, 1, 0x65, 0x88, 0x84};
}

// Sets the context up as a sender with multishow on. The stats and the RTSP queue are shared by
// every test, so they are cleared before each one and the queue is drained after it.
class WbOutputSend : public ::testing::Test {
protected:
    void SetUp() override
    {
        ctx.multishow_on = 1;
        ctx.multishow_mode = 1;
        multicast_reset_stats();
        unicast_reset_stats();
        drain();
    }
    void TearDown() override
    {
        // Without this a later test would find a client still playing and see its units queued.
        g_rtsp_server_start_play = 0;
        drain();
    }
    // Pops every queued unit and copies its bytes out. The copy comes before release(), which
    // gives the block back to the pool, so free_count() is back at the full count afterwards.
    static std::vector<std::vector<unsigned char>> drain()
    {
        std::vector<std::vector<unsigned char>> units;
        DataPacket packet;
        while (g_rtsp_h264_queue.pop(packet)) {
            units.emplace_back(packet.block->data(), packet.block->data() + packet.block->size);
            packet.release();
        }
        return units;
    }
    CMirrorCtrl ctx;
};

// The unit is 24 bytes, so each library is counted once with 20 bytes. The short lengths after it
// add neither a frame nor a byte.
TEST_F(WbOutputSend, TheCastingLibrariesGetTheUnitWithoutItsStartCode)
{
    std::vector<unsigned char> unit = unit_with_headers();
    ctx.multishow_type = 0;
    EXPECT_EQ(wboutput_send(ctx, unit.data(), static_cast<int>(unit.size())), WbOutput::sent);
    ctx.multishow_type = 1;
    EXPECT_EQ(wboutput_send(ctx, unit.data(), static_cast<int>(unit.size())), WbOutput::sent);
    // Four bytes or fewer hold no unit at all: nothing reaches a library.
    for (int type : {0, 1}) {
        ctx.multishow_type = type;
        for (int len : {0, 3, 4}) EXPECT_EQ(wboutput_send(ctx, unit.data(), len), WbOutput::dropped) << len;
    }
    EXPECT_EQ(multicast_stats().video_frames, 1u);
    EXPECT_EQ(multicast_stats().video_bytes, unit.size() - 4);
    EXPECT_EQ(unicast_stats().video_frames, 1u);
    EXPECT_EQ(unicast_stats().video_bytes, unit.size() - 4);
    // Types 0 and 1 never touch the RTSP queue.
    EXPECT_TRUE(drain().empty());
}

// Mode 0 is a receiver. Every type is dropped, even with a client playing, and the headers are not
// stored.
TEST_F(WbOutputSend, AReceiverSendsNothing)
{
    std::vector<unsigned char> unit = unit_with_headers();
    ctx.multishow_mode = 0;
    g_rtsp_server_start_play = 1;
    for (int type : {0, 1, 2}) {
        ctx.multishow_type = type;
        EXPECT_EQ(wboutput_send(ctx, unit.data(), static_cast<int>(unit.size())), WbOutput::dropped);
    }
    EXPECT_EQ(multicast_stats().video_frames + unicast_stats().video_frames, 0u);
    EXPECT_TRUE(drain().empty());
    EXPECT_EQ(ctx.stream_headers.sps_length(), 0);
}

// Type 2 stores the headers whether or not anyone plays, but it queues only while
// g_rtsp_server_start_play is set.
TEST_F(WbOutputSend, RtspTypeTakesTheHeadersAlwaysAndQueuesOnlyWhileAClientPlays)
{
    ctx.multishow_type = 2;
    std::vector<unsigned char> slice = {0, 0, 0, 1, 0x41, 0x9a, 0x02};
    std::vector<unsigned char> unit = unit_with_headers();

    // A unit without SPS leaves the store empty; nobody plays: nothing queued.
    EXPECT_EQ(wboutput_send(ctx, slice.data(), static_cast<int>(slice.size())), WbOutput::not_playing);
    EXPECT_EQ(ctx.stream_headers.sps_length(), 0);
    // Not queued, yet the SPS and PPS are kept: 5 and 4 bytes, each without its start code.
    EXPECT_EQ(wboutput_send(ctx, unit.data(), static_cast<int>(unit.size())), WbOutput::not_playing);
    unsigned char sps[256], pps[128];
    int sps_len = 0, pps_len = 0;
    // Buffers large enough for the short headers used here.
    ctx.stream_headers.snapshot(sps, sps_len, pps, pps_len);
    EXPECT_EQ(std::vector<unsigned char>(sps, sps + sps_len),
              (std::vector<unsigned char>{0x67, 0x64, 0x00, 0x29, 0xac}));
    EXPECT_EQ(std::vector<unsigned char>(pps, pps + pps_len), (std::vector<unsigned char>{0x68, 0xee, 0x3c, 0xb0}));
    EXPECT_TRUE(drain().empty());

    // While a client plays each unit is queued whole, start code included.
    g_rtsp_server_start_play = 1;
    EXPECT_EQ(wboutput_send(ctx, unit.data(), static_cast<int>(unit.size())), WbOutput::sent);
    EXPECT_EQ(wboutput_send(ctx, slice.data(), static_cast<int>(slice.size())), WbOutput::sent);
    std::vector<std::vector<unsigned char>> queued = drain();
    ASSERT_EQ(queued.size(), 2u);
    EXPECT_EQ(queued[0], unit);
    EXPECT_EQ(queued[1], slice);
    EXPECT_EQ(multicast_stats().video_frames + unicast_stats().video_frames, 0u);
}

TEST_F(WbOutputSend, RtspTypeDropsAUnitLargerThanABlockAndWhenTheQueueIsFull)
{
    ctx.multishow_type = 2;
    g_rtsp_server_start_play = 1;
    // One byte over a block, so it cannot be copied into one. The free count shows that no block
    // was kept for it.
    std::vector<unsigned char> big(H264Pool::block_size + 1, 0x11);
    memcpy(big.data(), "\0\0\0\1\x41", 5);
    EXPECT_EQ(wboutput_send(ctx, big.data(), static_cast<int>(big.size())), WbOutput::dropped);
    const size_t free_blocks = g_rtsp_h264_pool.free_count();
    EXPECT_EQ(free_blocks, H264Pool::block_count);

    // The queue holds 59 units; the 60th is dropped and its block goes home.
    std::vector<unsigned char> slice = {0, 0, 0, 1, 0x41, 0x9a, 0x02};
    // One slot short of slot_count: the queue accepts slot_count - 1 units before it is full.
    for (size_t i = 0; i + 1 < H264Queue::slot_count; ++i)
        ASSERT_EQ(wboutput_send(ctx, slice.data(), static_cast<int>(slice.size())), WbOutput::sent) << i;
    EXPECT_EQ(wboutput_send(ctx, slice.data(), static_cast<int>(slice.size())), WbOutput::dropped);
    // Exactly one block is out for each queued unit, so the dropped unit's block was returned.
    EXPECT_EQ(g_rtsp_h264_pool.free_count(), H264Pool::block_count - (H264Queue::slot_count - 1));
    EXPECT_EQ(drain().size(), H264Queue::slot_count - 1);
}

} // namespace
