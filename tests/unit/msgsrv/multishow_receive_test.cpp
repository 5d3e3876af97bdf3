// A multishow receiver: the multicast library's callbacks make the sending
// box one source of the message server, whose frames are decoded for its
// window and whose PCM is heard. The stream comes through the library over
// loopback from a sending side; the callbacks' own rules are tried on them
// directly.
#include "msgsrv/multishow_receive.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "arbitration_fixture.h"
#include "common/media_tools.h"
#include "common/wait_until.h"
#include "mpp/Codec.h"
#include "multishow_library.h"
#include "multicast/multicast.h"
#include "multicast/multicast_sender.h"
#include "multicast/multicast_stats.h"

namespace {

using namespace std::chrono_literals;

// The 72-byte host record the library passes.
std::vector<uint8_t> host_record(int32_t width, int32_t height, const std::string& name)
{
    std::vector<uint8_t> record(72, 0);
    memcpy(record.data(), &width, 4);
    memcpy(record.data() + 4, &height, 4);
    memcpy(record.data() + 12, name.data(), std::min<size_t>(name.size(), 59));
    return record;
}

class MultishowReceive : public ArbitrationFixture {
protected:
    void TearDown() override
    {
        VqMulticastLibDestroy();
        if (multishow_source()) OnMultiShowStopMedia();
        on_loop([] { return 0; });
        ArbitrationFixture::TearDown();
    }

    // Waits until the server has carried out what the callbacks posted.
    void settle() { on_loop([] { return 0; }); }
};

TEST_F(MultishowReceive, StreamIsDecodedForItsWindowAndHeard)
{
    if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg not installed";
    start(4, true, true); // with the display thread, which shows and releases the pictures
    codec_install_display_hooks();
    const std::string file = scratch_.path("other-box.h264");
    ASSERT_TRUE(make_stream(file, "h264", "testsrc2=s=1280x720:r=30", 30, 10));
    const auto units = probe_access_units(file);
    ASSERT_EQ(units.size(), 30u);

    ASSERT_EQ(receive_through_multicast_library("lo"), 0);
    multicast_wire::State state;
    state.width = 1280;
    state.height = 720;
    snprintf(state.name, sizeof state.name, "other box");
    int error = 0;
    std::unique_ptr<MulticastSender> sender = MulticastSender::open("lo", "224.0.8.8", 18000, state, &error);
    ASSERT_TRUE(sender) << error;

    // Before the box says it shows something nothing is taken.
    sender->send_video(units[0].data() + 4, units[0].size() - 4);
    sender->set_busy(true);
    ASSERT_TRUE(wait_until([] { return bool(multishow_source()); }, 30s));
    settle();
    for (int ch = 0; ch < kMaxChannels; ++ch) EXPECT_TRUE(ctx_->ch_frame_list[ch].empty()) << ch;
    std::shared_ptr<CConnInfo> source = multishow_source();
    ASSERT_TRUE(source);
    EXPECT_EQ(source->video_on.load(), 1u);
    EXPECT_EQ(source->kind.load(), static_cast<uint32_t>(CONN_KIND_MULTISHOW));
    EXPECT_TRUE(wait_until([&] { return on_loop([&] { return std::string(source->info.name); }) == "other box"; }, 10s));
    EXPECT_EQ(media_num(), 1);
    ASSERT_TRUE(source->codec);
    // The frames come out of the source's decoder as pictures the display
    // shows; the decoder keeps a few back until more input comes, so the
    // clip is sent again while fewer than 30 have come out. The library
    // takes each unit without its start code.
    const Codec::Counts& counts = source->codec->counts();
    for (int pass = 0; pass < 3 && counts.shown + counts.busy < 30; ++pass) {
        for (const auto& unit : units) sender->send_video(unit.data() + 4, unit.size() - 4);
        wait_until([&] { return counts.shown + counts.busy >= 30; }, 10s);
    }
    EXPECT_GE(counts.shown + counts.busy, 30u) << counts.shown << " shown, " << counts.busy << " busy";
    EXPECT_GT(counts.shown.load(), 0u);
    EXPECT_EQ(source->codec->counts().errors.load(), 0u);

    // Its PCM is taken as it comes.
    std::vector<uint8_t> pcm(1920, 5);
    const size_t before = pcm_bytes();
    sender->send_audio(pcm.data(), pcm.size());
    EXPECT_TRUE(wait_until([&] { return pcm_bytes() == before + 1920; }, 10s)) << pcm_bytes();

    sender->set_busy(false);
    ASSERT_TRUE(wait_until([] { return !multishow_source(); }, 30s));
    settle();
    EXPECT_EQ(source->video_on.load(), 0u);
    EXPECT_EQ(media_num(), 0);
    // The display lets go of every picture of the stopped source.
    EXPECT_TRUE(wait_idle({source.get()}));
}

TEST_F(MultishowReceive, StartsHostInformationAndStopsInAnyOrder)
{
    start(4);
    struct Step {
        const char* call;
        int shown; // sources on the screen after it
        bool slot; // a source in the slot after it
    };
    const std::vector<std::vector<Step>> orders = {
        {{"start", 1, true}, {"stop", 0, false}},
        {{"stop", 0, false}, {"start", 1, true}, {"stop", 0, false}},
        {{"start", 1, true}, {"start", 1, true}, {"stop", 0, false}}, // the second start replaces the first
        {{"info", 0, false}, {"start", 1, true}, {"info", 1, true}, {"info", 1, true}, {"stop", 0, false}},
        {{"start", 1, true}, {"stop", 0, false}, {"stop", 0, false}, {"info", 0, false}},
    };
    const std::vector<uint8_t> record = host_record(1920, 1080, "Room 2");
    int order_no = 0;
    for (const auto& order : orders) {
        ++order_no;
        arbitration::clear_log();
        std::vector<std::shared_ptr<CConnInfo>> started;
        int infos_taken = 0;
        for (const Step& step : order) {
            const std::string call = step.call;
            if (call == "start") OnMultiShowStartMedia();
            if (call == "stop") OnMultiShowStopMedia();
            if (call == "info") {
                std::vector<uint8_t> copy = record;
                OnMultiShowHostInfoChange(copy.data());
                if (multishow_source()) ++infos_taken;
            }
            settle();
            if (call == "start") started.push_back(multishow_source());
            EXPECT_EQ(media_num(), step.shown) << "order " << order_no << " " << call;
            EXPECT_EQ(bool(multishow_source()), step.slot) << "order " << order_no << " " << call;
        }
        // A replaced source was ended by the server, not left in a window.
        for (const auto& s : started) EXPECT_EQ(s->video_on.load(), 0u) << "order " << order_no;
        if (infos_taken > 0) {
            // The same record twice is logged once; the source took it.
            std::lock_guard<std::mutex> guard(arbitration::g_log_lock);
            const std::string line = " OnMultiShowHostInfoChange:w 1920,h 1080 name Room 2";
            size_t first = arbitration::g_log.find(line);
            EXPECT_NE(first, std::string::npos) << "order " << order_no;
            EXPECT_EQ(arbitration::g_log.find(line, first + 1), std::string::npos) << "order " << order_no;
        }
    }
    // A null record is ignored.
    OnMultiShowStartMedia();
    EXPECT_EQ(OnMultiShowHostInfoChange(nullptr), 0);
    settle();
    EXPECT_EQ(multishow_source()->info.encWidth, 0);
}

// Start-up sets the casting library up before the message server: a box
// already busy when this one starts is followed first, and shown once the
// server is there.
TEST_F(MultishowReceive, ASendingBoxFollowedBeforeTheServerIsUpIsShownOnceItIs)
{
    start(4);
    ctx_->msg_server.store(nullptr); // not yet there
    OnMultiShowStartMedia();
    settle();
    EXPECT_EQ(media_num(), 0);
    std::shared_ptr<CConnInfo> source = multishow_source();
    ASSERT_TRUE(source);

    publish_msg_server(*ctx_, server_);
    settle();
    EXPECT_EQ(media_num(), 1);
    EXPECT_EQ(source->video_on.load(), 1u);
    EXPECT_EQ(source->kind.load(), static_cast<uint32_t>(CONN_KIND_MULTISHOW));
    // Told twice (the callback and the server's start both saw the other),
    // it is shown once.
    server_->asyncMultiShowStartMedia(source);
    settle();
    EXPECT_EQ(media_num(), 1);

    // A stop, and a start handed over after it, show nothing.
    OnMultiShowStopMedia();
    server_->asyncMultiShowStartMedia(source);
    settle();
    EXPECT_EQ(media_num(), 0);
    EXPECT_EQ(source->video_on.load(), 0u);
}

TEST_F(MultishowReceive, NameLongerThanItsFieldIsCutAndAudioIsTakenWhoeverOwnsIt)
{
    start(4);
    OnMultiShowStartMedia();
    settle();
    std::vector<uint8_t> record = host_record(1280, 720, std::string(59, 'n'));
    OnMultiShowHostInfoChange(record.data());
    settle();
    std::shared_ptr<CConnInfo> source = multishow_source();
    ASSERT_TRUE(source);
    EXPECT_EQ(on_loop([&] { return std::string(source->info.name); }), std::string(29, 'n'));
    EXPECT_EQ(on_loop([&] { return source->info.encWidth; }), 1280);
    OnMultiShowStopMedia();
    settle();

    // No multishow source at all: the PCM is still taken, and the buffer is
    // capped whatever the block's size: about a second (92 blocks of 1920
    // bytes) and the largest block a source hands over at once.
    std::vector<uint8_t> big(300000, 3);
    OnMultiShowAudioData(big.data(), int(big.size()));
    EXPECT_EQ(pcm_bytes(), 92u * 1920u + 8192u);
}

} // namespace
