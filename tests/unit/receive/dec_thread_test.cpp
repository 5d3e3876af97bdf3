// The decode thread: its thinning of a long queue, its turns, and its stop,
// which leaves the channel's queue empty and the decoder released.

#include <dirent.h>

#include <fstream>

#include "common/media_tools.h"
#include "mpp/Codec.h"
#include "mpp/mpp_buffer.h"
#include "unit/receive/receive_fixture.h"

using receive_test::log_count;

namespace {

FramePacket packet(const std::vector<uint8_t>& bytes, int ch = 0)
{
    std::shared_ptr<uint8_t[]> data(new uint8_t[bytes.size() ? bytes.size() : 1]);
    std::copy(bytes.begin(), bytes.end(), data.get());
    return FramePacket{ch, static_cast<int32_t>(bytes.size()), data};
}

// A packet whose first NAL unit has the header byte(s) given, after a start
// code of four bytes (or three).
std::vector<uint8_t> nal(std::vector<uint8_t> header, bool long_start = true)
{
    std::vector<uint8_t> bytes = long_start ? std::vector<uint8_t>{0, 0, 0, 1} : std::vector<uint8_t>{0, 0, 1};
    bytes.insert(bytes.end(), header.begin(), header.end());
    bytes.insert(bytes.end(), {0x88, 0x84, 0x21});
    return bytes;
}
std::vector<uint8_t> h264(int type, bool long_start = true)
{
    return nal({static_cast<uint8_t>(0x60 | type)}, long_start);
}
std::vector<uint8_t> h265(int type) { return nal({static_cast<uint8_t>(type << 1), 0x01}); }

// The first bytes of each packet left, for comparing.
std::vector<std::vector<uint8_t>> contents(const std::list<FramePacket>& list)
{
    std::vector<std::vector<uint8_t>> out;
    for (const FramePacket& p : list) out.emplace_back(p.data.get(), p.data.get() + p.length);
    return out;
}

bool thread_named(const std::string& name)
{
    DIR* dir = opendir("/proc/self/task");
    if (!dir) return false;
    bool found = false;
    while (dirent* e = readdir(dir)) {
        std::string comm;
        std::ifstream(std::string("/proc/self/task/") + e->d_name + "/comm") >> comm;
        found = found || comm == name;
    }
    closedir(dir);
    return found;
}

} // namespace

TEST(ThinFrameList, H264KeepsIdrSliceAndParameterSets)
{
    // SPS, PPS, IDR, then slices, SEI, delimiters; start codes of both sizes.
    std::vector<std::vector<uint8_t>> in = {h264(7), h264(8), h264(5), h264(1), h264(1, false), h264(9),
                                            h264(6), h264(8, false), h264(5, false), h264(1), h264(2)};
    std::list<FramePacket> list;
    for (const auto& b : in) list.push_back(packet(b));
    uint8_t last = 0;
    EXPECT_EQ(thin_frame_list(list, false, last), 6u);
    EXPECT_EQ(contents(list), (std::vector<std::vector<uint8_t>>{in[0], in[1], in[2], in[7], in[8]}));
    EXPECT_EQ(last, 0x62); // the header of the last packet examined
}

TEST(ThinFrameList, H265KeepsIrapPicturesAndParameterSets)
{
    std::list<FramePacket> list;
    std::vector<int> types = {32, 33, 34, 19, 20, 21, 0, 1, 16, 18, 35, 39, 40, 22, 31};
    for (int t : types) list.push_back(packet(h265(t)));
    uint8_t last = 0;
    EXPECT_EQ(thin_frame_list(list, true, last), 9u);
    std::vector<std::vector<uint8_t>> kept;
    for (int t : {32, 33, 34, 19, 20, 21}) kept.push_back(h265(t));
    EXPECT_EQ(contents(list), kept);
}

TEST(ThinFrameList, HeaderFoundAfterStartCodeOrTakenFromThePacketBefore)
{
    struct Case {
        const char* name;
        std::vector<std::vector<uint8_t>> packets;
        bool h265;
        std::vector<bool> kept;
    } cases[] = {
        // FF FF FF FF after the start code counts as 0x41: an H.265 VPS, an
        // H.264 non-IDR slice.
        {"all ones, H.265", {{0, 0, 1, 0xFF, 0xFF, 0xFF, 0xFF}}, true, {true}},
        {"all ones, H.264", {{0, 0, 1, 0xFF, 0xFF, 0xFF, 0xFF}}, false, {false}},
        // Three ones only: the byte stands (0xFF: H.264 type 31, H.265 type 63).
        {"short run of ones", {{0, 0, 1, 0xFF, 0xFF, 0xFF}}, false, {false}},
        // Without a start code a packet is judged by the header before it.
        {"no start code after a key", {h264(7), {0x12, 0x34, 0x56}}, false, {true, true}},
        {"no start code after a slice", {h264(1), {0x65, 0x34, 0x56}}, false, {false, false}},
        {"no start code first", {{0x65, 0x34}}, false, {false}},
        // Too short to hold a header after its start code.
        {"bare start codes", {h264(5), {0, 0, 1}, {0, 0, 0, 1}, {0}, {}}, false, {true, true, true, true, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::list<FramePacket> list;
        for (const auto& b : c.packets) list.push_back(packet(b));
        uint8_t last = 0;
        thin_frame_list(list, c.h265, last);
        std::vector<std::vector<uint8_t>> expected;
        for (size_t i = 0; i < c.packets.size(); ++i)
            if (c.kept[i]) expected.push_back(c.packets[i]);
        EXPECT_EQ(contents(list), expected);
    }
}

class DecThread : public ReceiveFixture {
protected:
    void TearDown() override
    {
        if (conn_) stop_dec_thread(0, *conn_);
        ReceiveFixture::TearDown();
    }
    void queue(const std::vector<uint8_t>& bytes, int ch = 0)
    {
        MutexLockGuard guard(ctx_->ch_lock[ch]);
        ctx_->ch_frame_list[ch].push_back(packet(bytes, ch));
    }
    std::shared_ptr<CConnInfo> conn_;
};

TEST_F(DecThread, FiftyNineQueuedFramesGiveADecodeSixtyAThinning)
{
    conn_ = sender(0); // no decoder: a decoded packet just leaves the queue
    for (int i = 0; i < 59; ++i) queue(h264(i % 2 ? 1 : 5));
    ASSERT_EQ(start_dec_thread(0, conn_), 0);
    sem_post(&ctx_->ch_sem[0]); // one turn
    ASSERT_TRUE(wait_until([&] { return queue_size(0) == 58; }));

    queue(h264(1));
    queue(h264(1));
    ASSERT_EQ(queue_size(0), 60u);
    sem_post(&ctx_->ch_sem[0]);
    ASSERT_TRUE(wait_until([&] { return log_count("ch 0 listlen 60 ==>frame drop trigger!!!") == 1; }));
    // Thinned to the IDR slices, none of them decoded in that turn.
    ASSERT_TRUE(wait_until([&] { return queue_size(0) == 29; }));
    std::list<FramePacket> left;
    {
        MutexLockGuard guard(ctx_->ch_lock[0]);
        left = ctx_->ch_frame_list[0];
    }
    for (const FramePacket& p : left) EXPECT_EQ(p.data[4], 0x65);
}

TEST_F(DecThread, StopEmptiesTheQueueAndReleasesTheDecoder)
{
    make_display();
    ctx_->display.store(display_);
    const int buffers_before = mpp_buffer_count_alive();
    conn_ = sender(0);
    conn_->codec = std::make_shared<Codec>();
    ASSERT_EQ(conn_->codec->init(MPP_VIDEO_CodingAVC, 640, 360, get_drm_fd(), conn_), 0);
    std::weak_ptr<Codec> codec = conn_->codec;
    ASSERT_EQ(start_dec_thread(0, conn_), 0);
    ASSERT_TRUE(wait_until([] { return thread_named("decthread0"); }));
    for (int i = 0; i < 5; ++i) queue(h264(1)); // waiting, not posted

    stop_dec_thread(0, *conn_);
    EXPECT_EQ(queue_size(0), 0u);
    EXPECT_TRUE(codec.expired());
    EXPECT_EQ(conn_->codec, nullptr);
    EXPECT_FALSE(thread_named("decthread0"));
    EXPECT_EQ(mpp_buffer_count_alive(), buffers_before);
    // A line as it starts and one as it stops, whatever it had queued.
    EXPECT_EQ(log_count("0 starting...", "dec_thread.cpp"), 1);
    EXPECT_EQ(log_count("0 quit..., 5 frames cleared", "dec_thread.cpp"), 1);
    EXPECT_EQ(log_count(" - dec_thread.cpp:", "dec_thread.cpp"), 2);
    conn_.reset();
}

TEST_F(DecThread, ChannelTakesOneThreadAtATime)
{
    conn_ = sender(0);
    ASSERT_EQ(start_dec_thread(0, conn_), 0);
    auto other = sender(0);
    EXPECT_EQ(start_dec_thread(0, other), -1); // the first was not stopped
    EXPECT_EQ(start_dec_thread(-1, other), -1);
    EXPECT_EQ(start_dec_thread(kMaxChannels, other), -1);
    stop_dec_thread(0, *conn_);
    // Once it has ended the channel takes the next source, whose frames the
    // old thread never touches.
    queue(h264(5));
    EXPECT_EQ(queue_size(0), 1u);
    other->dec_quit = 0;
    ASSERT_EQ(start_dec_thread(0, other), 0);
    sem_post(&ctx_->ch_sem[0]);
    ASSERT_TRUE(wait_until([&] { return queue_size(0) == 0; }));
    stop_dec_thread(0, *other);
}

TEST_F(DecThread, EndsWhenTheBoxQuits)
{
    conn_ = sender(0);
    ASSERT_EQ(start_dec_thread(0, conn_), 0);
    ASSERT_TRUE(wait_until([] { return thread_named("decthread0"); }));
    ctx_->quit_flag = 1;
    sem_post(&ctx_->ch_sem[0]);
    ASSERT_TRUE(wait_until([] { return !thread_named("decthread0"); }));
    // A thread that ended with the box is reaped by the next start.
    ctx_->quit_flag = 0;
    ASSERT_EQ(start_dec_thread(0, conn_), 0);
}
