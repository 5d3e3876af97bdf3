// The screen sender's writeback loop before a stand-in of the display whose
// writeback fence the test controls, with the real encoder: the first frame
// after a pause is a key frame, a fence that errs or never signals costs one
// frame and no descriptor, and a new output size hands the encoder over
// through reinit_wait.
#include "sharing/writeback_loop.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <atomic>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "common/loopback_peer.h"
#include "common/temp_dir.h"
#include "common/wait_until.h"
#include "main.h"
#include "mpp/mpi_enc.h"
#include "mpp/mpp_buffer.h"
#include "thread_util.h"

namespace {

using namespace std::chrono_literals;

enum class Fence { signalled, never, error, none };

// The display as the loop sees it: an output size, a pause switch, and a
// writeback that paints a picture of its own into the encoder's frame and
// hands back a fence of the kind the test asks for.
class FakeScreen : public WritebackScreen {
public:
    explicit FakeScreen(std::shared_ptr<MppEncoder> encoder) : encoder_(std::move(encoder)) {}

    void output_size(int& width, int& height) override
    {
        std::lock_guard<std::mutex> guard(lock_);
        width = width_;
        height = height_;
    }
    bool paused() override { return paused_.load(); }
    int start(int fb_id) override
    {
        std::lock_guard<std::mutex> guard(lock_);
        fb_ids_.insert(fb_id);
        for (const MppEncoder::InputFrame& f : encoder_->frames) {
            if (static_cast<int>(f.fb_id) != fb_id || !f.buffer) continue;
            // A picture that moves a little every frame.
            auto* p = static_cast<uint8_t*>(mpp_buffer_get_ptr(f.buffer));
            const size_t luma = static_cast<size_t>(encoder_->hor_stride) * encoder_->ver_stride;
            for (size_t i = 0; i < luma; ++i) p[i] = static_cast<uint8_t>((i % encoder_->hor_stride) / 4 + frame_);
            memset(p + luma, 128, luma / 2);
        }
        ++frame_;
        return 0;
    }
    int fence() override
    {
        switch (fence_.load()) {
        case Fence::signalled: return eventfd(1, EFD_CLOEXEC);
        case Fence::never: return eventfd(0, EFD_CLOEXEC);
        case Fence::error: {
            // The write end of a pipe nobody reads: poll reports an error.
            int ends[2];
            if (pipe2(ends, O_CLOEXEC) != 0) return -1;
            close(ends[0]);
            return ends[1];
        }
        case Fence::none: return -1;
        }
        return -1;
    }
    // Both sides at once: the loop never sees a size the test did not set.
    void set_output_size(int width, int height)
    {
        std::lock_guard<std::mutex> guard(lock_);
        width_ = width;
        height_ = height;
    }
    std::set<int> fb_ids()
    {
        std::lock_guard<std::mutex> guard(lock_);
        return fb_ids_;
    }

    std::atomic<bool> paused_{false};
    std::atomic<Fence> fence_{Fence::signalled};

private:
    std::shared_ptr<MppEncoder> encoder_;
    std::mutex lock_;
    std::set<int> fb_ids_;
    int width_ = 640, height_ = 360;
    int frame_ = 0;
};

// The NAL unit types of an Annex-B packet, in order.
std::vector<int> nal_types(const std::vector<uint8_t>& packet)
{
    std::vector<int> types;
    for (size_t i = 0; i + 3 < packet.size(); ++i)
        if (packet[i] == 0 && packet[i + 1] == 0 && packet[i + 2] == 1) types.push_back(packet[i + 3] & 0x1F);
    return types;
}

constexpr int kIdr = 5, kSlice = 1, kSps = 7, kPps = 8;

class WritebackLoopTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ctx_.multishow_on = 1;
        ctx_.multishow_mode = 1;
        ctx_.multishow_type = 0;
        ctx_.media_num = 1; // a source is on the screen
        loop_ = std::make_unique<WritebackLoop>(ctx_, screen_, encoder_);
        ASSERT_EQ(loop_->first_init(), 0);
    }
    void TearDown() override
    {
        ctx_.quit_flag = 1;
        loop_.reset();
        encoder_->deinit();
    }

    // Every packet the encoder has made so far.
    std::vector<std::vector<uint8_t>> packets()
    {
        std::vector<std::vector<uint8_t>> out;
        std::vector<uint8_t> buf(MppEncoder::kPacketCapacity);
        int len = 0;
        while (encoder_->get_packet(buf.data(), &len) == 0) out.emplace_back(buf.begin(), buf.begin() + len);
        return out;
    }
    // The NAL types of the one packet that `passes` passes made.
    std::vector<int> one_frame(int passes = 1)
    {
        for (int i = 0; i < passes; ++i) loop_->pass();
        std::vector<std::vector<uint8_t>> made = packets();
        EXPECT_EQ(made.size(), 1u);
        return made.empty() ? std::vector<int>{} : nal_types(made.back());
    }
    static bool has(const std::vector<int>& types, int type)
    {
        return std::find(types.begin(), types.end(), type) != types.end();
    }

    TempDir dir_;
    ScopedEnv root_{"BOX_ROOT", dir_.path()};
    CMirrorCtrl ctx_;
    std::shared_ptr<MppEncoder> encoder_ = std::make_shared<MppEncoder>(-1);
    FakeScreen screen_{encoder_};
    std::unique_ptr<WritebackLoop> loop_;
};

TEST_F(WritebackLoopTest, TheFirstFrameAfterAPauseIsAKeyFrameWithItsParameterSets)
{
    std::vector<int> first = one_frame();
    EXPECT_TRUE(has(first, kSps) && has(first, kPps) && has(first, kIdr));
    for (int i = 0; i < 3; ++i) {
        std::vector<int> next = one_frame();
        EXPECT_TRUE(has(next, kSlice) && !has(next, kIdr)) << i;
    }
    // Nothing on the screen for a while: nothing is written back or encoded.
    ctx_.media_num = 0;
    loop_->pass();
    loop_->pass();
    EXPECT_TRUE(packets().empty());
    EXPECT_EQ(screen_.fb_ids().size(), 2u) << "the encoder's two frames, and no more";

    ctx_.media_num = 1;
    std::vector<int> after = one_frame();
    EXPECT_TRUE(has(after, kSps) && has(after, kPps) && has(after, kIdr));
    EXPECT_FALSE(has(one_frame(), kIdr));
}

// Each picture carries the time it was begun at, on the grid of the 30
// pictures a second the encoder is told: whole frame intervals apart, each
// within half an interval of its pass.
TEST_F(WritebackLoopTest, PicturesAreStampedOnTheFrameGrid)
{
    std::vector<std::pair<int64_t, int64_t>> passes; // clock before and after each pass
    std::vector<int64_t> stamps;
    std::vector<uint8_t> buf(MppEncoder::kPacketCapacity);
    for (int i = 0; i < 6; ++i) {
        const int64_t before = steady_now_us();
        loop_->pass();
        passes.emplace_back(before, steady_now_us());
        int len = 0;
        int64_t taken = 0;
        ASSERT_EQ(encoder_->get_packet(buf.data(), &len, MppEncoder::kPacketCapacity, &taken), 0) << i;
        stamps.push_back(taken);
    }
    for (size_t i = 0; i < stamps.size(); ++i) {
        const double frames = double(stamps[i]) * 30 / 1e6;
        EXPECT_LT(std::abs(frames - std::round(frames)), 1e-4) << i << ": " << stamps[i];
        EXPECT_GE(stamps[i], passes[i].first - 16667) << i;
        EXPECT_LE(stamps[i], passes[i].second + 16667) << i;
        if (i > 0) {
            const double apart = double(stamps[i] - stamps[i - 1]) * 30 / 1e6; // in frame intervals
            EXPECT_NEAR(apart, std::round(apart), 1e-4) << i;
            EXPECT_GE(stamps[i] - stamps[i - 1], 33333) << i;
        }
    }
}

TEST_F(WritebackLoopTest, AFenceThatNeverSignalsOrErrsCostsOneFrameAndItsDescriptor)
{
    one_frame();
    ctx_.media_num = 0;
    loop_->pass(); // a pause: the next frame is to be a key frame
    ctx_.media_num = 1;
    const size_t descriptors = loopback::open_descriptors();

    // Given up after a second: nothing encoded, the key frame still to come.
    screen_.fence_ = Fence::never;
    const auto begin = std::chrono::steady_clock::now();
    loop_->pass();
    EXPECT_GE(std::chrono::steady_clock::now() - begin, 900ms);
    EXPECT_TRUE(packets().empty());
    // An error: the same, at once.
    screen_.fence_ = Fence::error;
    loop_->pass();
    EXPECT_TRUE(packets().empty());
    // No fence at all.
    screen_.fence_ = Fence::none;
    loop_->pass();
    EXPECT_TRUE(packets().empty());
    EXPECT_EQ(loopback::open_descriptors(), descriptors) << "every fence handed over is closed";

    screen_.fence_ = Fence::signalled;
    std::vector<int> types = one_frame();
    EXPECT_TRUE(has(types, kIdr)) << "the key frame marked before the failures";
    EXPECT_FALSE(has(one_frame(), kIdr));
    EXPECT_EQ(loopback::open_descriptors(), descriptors);
}

TEST_F(WritebackLoopTest, ANewOutputSizeHandsTheEncoderOverThroughReinitWait)
{
    std::mutex lock;
    std::vector<std::vector<uint8_t>> sent;
    WritebackOutput output(ctx_, screen_, encoder_, [&](unsigned char* data, int len, int64_t) {
        std::lock_guard<std::mutex> guard(lock);
        sent.emplace_back(data, data + len);
        return WbOutput::sent;
    });
    ASSERT_TRUE(output.ready());
    std::thread loop_thread([&] { loop_->run(); });
    const auto frames_sent = [&] {
        std::lock_guard<std::mutex> guard(lock);
        return sent.size();
    };
    // The output side, one pass at a time, in the test's hands.
    const auto drain_until = [&](size_t count) {
        return wait_until([&] {
            output.pass();
            return frames_sent() >= count;
        }, 30s);
    };
    ASSERT_TRUE(drain_until(3));
    const std::set<int> first_frames = screen_.fb_ids();

    // 1280 x 720 is encoded as it is: a new encoder. The loop lets go of
    // the old one and waits for the output side to have seen it gone.
    screen_.set_output_size(1280, 720);
    ASSERT_TRUE(wait_until([&] { return encoder_->reinit_wait.load() == 1 && encoder_->inited.load() == 0; }, 30s));
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(encoder_->inited.load(), 0) << "made again before the output side let go";
        std::this_thread::sleep_for(10ms);
    }
    output.pass(); // finds it gone
    EXPECT_EQ(encoder_->reinit_wait.load(), 0);
    ASSERT_TRUE(wait_until([&] { return encoder_->inited.load() == 1; }, 30s));
    EXPECT_EQ(encoder_->width, 1280);
    EXPECT_EQ(encoder_->height, 720);
    const size_t before = frames_sent();
    ASSERT_TRUE(drain_until(before + 3));
    {
        std::lock_guard<std::mutex> guard(lock);
        EXPECT_TRUE(has(nal_types(sent[before]), kSps)) << "the new stream begins with its headers";
    }
    const std::set<int> second_frames = screen_.fb_ids();
    EXPECT_EQ(second_frames.size(), first_frames.size() + 2) << "new input frames for the new size";

    // 2560 x 1440 is encoded at 1280 x 720 too: the encoder stays.
    screen_.set_output_size(2560, 1440);
    const size_t now = frames_sent();
    ASSERT_TRUE(drain_until(now + 10));
    EXPECT_EQ(encoder_->reinit_wait.load(), 0);
    EXPECT_EQ(screen_.fb_ids(), second_frames);

    ctx_.quit_flag = 1;
    loop_thread.join();
}

} // namespace
