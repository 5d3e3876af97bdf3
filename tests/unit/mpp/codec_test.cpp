// The decoder of a source: streams made by ffmpeg in the test go in through
// put_packet and come out as pictures on the display list, as ffprobe sees
// them; damaged frames, a slow display and a stopping source are handled.

#include <atomic>
#include <chrono>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/media_tools.h"
#include "mpp/Codec.h"
#include "mpp/codec_hooks.h"
#include "unit/rkdrm/display_fixture.h"

namespace {

using Units = std::vector<std::vector<uint8_t>>;

std::mutex g_log_lock;
std::vector<std::string> g_log_lines;

void capture_log(const char* text, size_t len)
{
    std::lock_guard<std::mutex> guard(g_log_lock);
    g_log_lines.emplace_back(text, len);
}

// Log lines holding `text`.
int log_count(const std::string& text)
{
    std::lock_guard<std::mutex> guard(g_log_lock);
    int n = 0;
    for (const std::string& line : g_log_lines) n += line.find(text) != std::string::npos;
    return n;
}

// What the display would be handed.
struct Picture {
    uint32_t crop_x, crop_y, width, height, hor_stride, ver_stride;
    int channel, kind;
    float crtc_ratio, frame_ratio;
    uint32_t buffer_width; // the decoded picture's own width
};

class CodecTest : public DisplayFixture {
protected:
    void SetUp() override
    {
        DisplayFixture::SetUp();
        if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
        codec_install_display_hooks();
        codec_hooks() = CodecHooks{};
        {
            std::lock_guard<std::mutex> guard(g_log_lock);
            g_log_lines.clear();
        }
        Logger::setOutput(capture_log);
        Logger::setLogLevel(Logger::DEBUG);
        buffers_before_ = mpp_buffer_count_alive();
    }
    void TearDown() override
    {
        if (conn_) {
            conn_->dec_quit = 1;
            conn_->codec.reset();
        }
        take_pictures();
        conn_.reset();
        if (!IsSkipped()) {
            EXPECT_EQ(mpp_buffer_count_alive(), buffers_before_) << "picture buffers left behind";
        }
        Logger::setOutput(nullptr);
        codec_hooks() = CodecHooks{};
        DisplayFixture::TearDown();
    }

    std::string stream(const std::string& codec, const std::string& source, int frames, int gop = 30,
                       const std::vector<std::string>& extra = {})
    {
        std::string file = scratch_.path("stream" + std::to_string(++streams_) + "." + codec);
        EXPECT_TRUE(make_stream(file, codec, source, frames, gop, extra)) << source;
        return file;
    }
    // A source on the screen at window 0 with a decoder for `codec`.
    Codec& start(const std::string& codec, uint32_t kind = CONN_KIND_WINDOWS, int width = 1920, int height = 1080)
    {
        conn_ = source(0, kind);
        conn_->channel = 2;
        conn_->codec = std::make_shared<Codec>();
        MppCodingType type = codec == "h264" ? MPP_VIDEO_CodingAVC : MPP_VIDEO_CodingHEVC;
        EXPECT_EQ(conn_->codec->init(type, width, height, get_drm_fd(), conn_), 0);
        return *conn_->codec;
    }
    // Takes every picture off the display list as the display thread does,
    // and releases it.
    std::vector<Picture> take_pictures()
    {
        std::list<CDrmFrame*> frames;
        {
            MutexLockGuard guard(ctx_->display_lock);
            frames.swap(ctx_->display_list);
        }
        std::vector<Picture> pictures;
        for (CDrmFrame* f : frames) {
            pictures.push_back({f->crop_x, f->crop_y, f->width, f->height, f->hor_stride, f->ver_stride, f->channel,
                                f->kind, f->crtc_ratio, f->frame_ratio, mpp_frame_get_width(f->mpp_frame)});
            if (auto s = f->source.lock()) s->queued_frames.fetch_sub(1);
            release_drm_frame(f);
        }
        taken_.insert(taken_.end(), pictures.begin(), pictures.end());
        return pictures;
    }
    // Feeds the units one at a time, each once the one before has come out
    // (as a picture, an error or a dropped first picture), so that no
    // picture is dropped for want of room on the display list.
    void feed_one_by_one(Codec& codec, const Units& units)
    {
        for (size_t i = 0; i < units.size(); ++i) {
            auto unit = units[i];
            ASSERT_EQ(codec.put_packet(unit.data(), static_cast<int>(unit.size()), conn_), 0);
            // A picture is on the display list before it is counted: read
            // the count first, so that the last picture is taken too.
            ASSERT_TRUE(wait_until([&] {
                const bool out = outcomes(codec) == i + 1;
                take_pictures();
                return out;
            })) << "frame " << i << " never came out";
        }
    }
    size_t outcomes(const Codec& codec) const
    {
        const Codec::Counts& c = codec.counts();
        return c.shown + c.busy + c.hidden + c.errors + c.skipped;
    }

    std::shared_ptr<CConnInfo> conn_;
    std::vector<Picture> taken_;
    int buffers_before_ = 0;
    int streams_ = 0;
};

struct StreamCase {
    const char* codec;
    int width, height;
    uint32_t hor_stride, ver_stride; // rounded up to 16
};

class CodecStreams : public CodecTest, public ::testing::WithParamInterface<StreamCase> {};

// Every frame of the stream comes out as one picture of the size ffprobe
// reports, with the announced strides, for the source's window.
TEST_P(CodecStreams, EveryFrameReachesTheDisplayList)
{
    const StreamCase& c = GetParam();
    make_display();
    ctx_->display.store(display_);
    std::string file = stream(c.codec, "testsrc2=s=" + std::to_string(c.width) + "x" + std::to_string(c.height) + ":r=30", 6);
    Units units = probe_access_units(file);
    auto sizes = probe_frame_sizes(file);
    ASSERT_EQ(units.size(), 6u);
    ASSERT_EQ(sizes.size(), 6u);

    Codec& codec = start(c.codec, CONN_KIND_WINDOWS, 640, 360);
    feed_one_by_one(codec, units);
    ASSERT_EQ(taken_.size(), sizes.size());
    for (size_t i = 0; i < taken_.size(); ++i) {
        SCOPED_TRACE("picture " + std::to_string(i));
        const Picture& p = taken_[i];
        EXPECT_EQ(int(p.width), sizes[i].first);
        EXPECT_EQ(int(p.height), sizes[i].second);
        EXPECT_EQ(p.crop_x, 0u);
        EXPECT_EQ(p.crop_y, 0u);
        EXPECT_EQ(p.hor_stride, c.hor_stride);
        EXPECT_EQ(p.ver_stride, c.ver_stride);
        EXPECT_EQ(p.channel, 0); // the window, not the decoder channel
        EXPECT_EQ(p.kind, int(CONN_KIND_WINDOWS));
        EXPECT_FLOAT_EQ(p.crtc_ratio, 1920.0f / 1080.0f);
        EXPECT_FLOAT_EQ(p.frame_ratio, float(c.width) / float(c.height));
    }
    int w = 0, h = 0;
    codec.get_decoded_res(w, h);
    EXPECT_EQ(w, c.width);
    EXPECT_EQ(h, c.height);
    EXPECT_EQ(codec.counts().info_changes, 1u);
    EXPECT_EQ(codec.counts().errors, 0u);
    EXPECT_EQ(log_count("--->get info changed found, w: " + std::to_string(c.width) + " h: " +
                        std::to_string(c.height) + " stride hor " + std::to_string(c.hor_stride) + " ver " +
                        std::to_string(c.ver_stride)),
              1);
}

INSTANTIATE_TEST_SUITE_P(Sizes, CodecStreams,
                         ::testing::Values(StreamCase{"h264", 640, 360, 640, 368},
                                           StreamCase{"h264", 1920, 1080, 1920, 1088},
                                           StreamCase{"hevc", 1280, 720, 1280, 720},
                                           StreamCase{"hevc", 1920, 1080, 1920, 1088}),
                         [](const auto& info) {
                             return std::string(info.param.codec) + "_" + std::to_string(info.param.width) + "x" +
                                    std::to_string(info.param.height);
                         });

// A stream that changes size mid-way: the pictures follow ffprobe's sizes, a
// new buffer group is made, and an AirPlay source's encoder size follows.
TEST_F(CodecTest, ResolutionChangeMidStream)
{
    make_display();
    ctx_->display.store(display_);
    display_hooks().airplay_players = [] { return 1; };
    std::string small = stream("h264", "testsrc2=s=640x360:r=30", 4);
    std::string large = stream("h264", "testsrc2=s=1280x720:r=30", 4);
    std::vector<uint8_t> both = read_bytes(small), second = read_bytes(large);
    both.insert(both.end(), second.begin(), second.end());
    std::string joined = scratch_.write("joined.h264", std::string(both.begin(), both.end()));
    Units units = probe_access_units(joined);
    auto sizes = probe_frame_sizes(joined);
    ASSERT_EQ(sizes.size(), 8u);

    Codec& codec = start("h264", CONN_KIND_AIRPLAY, 640, 360);
    feed_one_by_one(codec, units);
    ASSERT_EQ(taken_.size(), 8u);
    for (size_t i = 0; i < taken_.size(); ++i) {
        EXPECT_EQ(int(taken_[i].width), sizes[i].first) << i;
        EXPECT_EQ(int(taken_[i].height), sizes[i].second) << i;
    }
    EXPECT_EQ(taken_.back().hor_stride, 1280u);
    EXPECT_EQ(codec.counts().info_changes, 2u);
    EXPECT_EQ(conn_->info.encWidth, 1280);
    EXPECT_EQ(conn_->info.encHeight, 720);
    int w = 0, h = 0;
    codec.get_decoded_res(w, h);
    EXPECT_EQ(w, 1280);
    EXPECT_EQ(h, 720);
}

// With the display thread running, the decoded picture is what the screen
// shows: green left, blue right.
TEST_F(CodecTest, PictureOnTheVirtualScreen)
{
    Display& d = start_display_thread();
    d.drm_show_picture(EDISPLAY_PIC_OFF, EDISPLAY_HOME_KEEP);
    ctx_->media_num = 1;
    std::string file = stream("hevc", "color=c=0x20e020:s=640x360:r=30,drawbox=x=320:y=0:w=320:h=360:color=0x2020e0:t=fill", 3);
    Units units = probe_access_units(file);
    ASSERT_EQ(units.size(), 3u);
    Codec& codec = start("hevc");
    for (auto unit : units) ASSERT_EQ(codec.put_packet(unit.data(), static_cast<int>(unit.size()), conn_), 0);
    ASSERT_TRUE(wait_until([&] { return outcomes(codec) == 3; }));
    ASSERT_TRUE(wait_idle({conn_.get()}));
    EXPECT_GE(codec.counts().shown, 1u);
    VirtualScreen s = screen();
    EXPECT_TRUE(near_rgb(s.rgb(480, 540), 0x20e020)) << std::hex << s.rgb(480, 540);
    EXPECT_TRUE(near_rgb(s.rgb(1440, 540), 0x2020e0)) << std::hex << s.rgb(1440, 540);
}

// Frames the decoder finds damaged are dropped and counted; the report (and
// a Miracast source's key-frame request) comes at most once in four seconds.
TEST_F(CodecTest, DamagedFramesAreDroppedAndCounted)
{
    std::string file = stream("h264", "testsrc2=s=640x360:r=30", 24, 8);
    Units units = probe_access_units(file);
    ASSERT_EQ(units.size(), 24u);
    int cut = 0;
    for (size_t i = 3; i < units.size(); i += 4) { // a cut-off frame every fourth, key frames whole
        units[i].resize(units[i].size() / 2);
        ++cut;
    }
    std::atomic<int> key_frame_requests{0};
    codec_hooks().miracast_req_idr = [&](std::shared_ptr<CConnInfo>& c) {
        EXPECT_EQ(c, conn_);
        ++key_frame_requests;
    };
    Codec& codec = start("h264", CONN_KIND_MIRACAST);
    const auto begin = std::chrono::steady_clock::now();
    feed_one_by_one(codec, units);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();

    EXPECT_EQ(codec.counts().errors, uint32_t(cut));
    EXPECT_EQ(codec.counts().shown, 24u - cut);
    EXPECT_EQ(taken_.size(), 24u - cut);
    int reports = log_count("--->get err info ");
    EXPECT_GE(reports, 1);
    EXPECT_LE(reports, 1 + int(seconds / 4) + 1) << "reported more often than once in four seconds";
    EXPECT_EQ(key_frame_requests, reports);
}

// While the display holds three pictures of the source, the next ones are
// released at once and counted; nothing waits on the display.
TEST_F(CodecTest, AtMostThreePicturesInFlight)
{
    std::string file = stream("h264", "testsrc2=s=320x240:r=30", 10);
    Units units = probe_access_units(file);
    Codec& codec = start("h264");
    for (auto unit : units) ASSERT_EQ(codec.put_packet(unit.data(), static_cast<int>(unit.size()), conn_), 0);
    ASSERT_TRUE(wait_until([&] { return outcomes(codec) == 10; }));
    EXPECT_EQ(codec.counts().shown, 3u);
    EXPECT_EQ(codec.counts().busy, 7u);
    EXPECT_EQ(conn_->queued_frames, 3u);
    EXPECT_EQ(take_pictures().size(), 3u);
    EXPECT_EQ(conn_->queued_frames, 0u);
}

// A source that is not shown has its pictures released unshown.
TEST_F(CodecTest, HiddenSourceShowsNothing)
{
    std::string file = stream("h264", "testsrc2=s=320x240:r=30", 4);
    Units units = probe_access_units(file);
    Codec& codec = start("h264");
    conn_->video_on = 0;
    for (auto unit : units) ASSERT_EQ(codec.put_packet(unit.data(), static_cast<int>(unit.size()), conn_), 0);
    ASSERT_TRUE(wait_until([&] { return outcomes(codec) == 4; }));
    EXPECT_EQ(codec.counts().hidden, 4u);
    EXPECT_TRUE(take_pictures().empty());
}

// Stopping the source ends the output thread and releases the decoder while
// its pictures are still on the display list; their buffers go when the
// display lets them go.
TEST_F(CodecTest, StopWhilePicturesAreOnTheDisplay)
{
    std::string file = stream("hevc", "testsrc2=s=640x360:r=30", 5);
    Units units = probe_access_units(file);
    Codec& codec = start("hevc");
    for (auto unit : units) ASSERT_EQ(codec.put_packet(unit.data(), static_cast<int>(unit.size()), conn_), 0);
    ASSERT_TRUE(wait_until([&] { return outcomes(codec) == 5; }));
    ASSERT_EQ(conn_->queued_frames, 3u);

    conn_->video_on = 0;
    conn_->dec_quit = 1;
    const auto begin = std::chrono::steady_clock::now();
    conn_->codec.reset(); // as the decode thread does when it stops
    const auto took = std::chrono::steady_clock::now() - begin;
    EXPECT_LT(took, std::chrono::seconds(1));
    EXPECT_EQ(log_count(" thread_output start..."), 1);
    EXPECT_GE(mpp_buffer_count_alive(), buffers_before_ + 3); // the three on the list
    EXPECT_EQ(take_pictures().size(), 3u);
    EXPECT_EQ(mpp_buffer_count_alive(), buffers_before_);
}

// When the output thread holds the last reference to its source (its decode
// thread never started and the sender left), its end releases the source
// and with it the decoder, on that thread: the process goes on.
TEST_F(CodecTest, OutputThreadReleasingTheLastHoldOfItsSourceEndsQuietly)
{
    // Set by whichever thread lets go of the source last, once it and its
    // decoder are gone: after that thread's last look at the box's state,
    // which the fixture's end then clears.
    auto gone = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<CConnInfo> conn(new CConnInfo, [gone](CConnInfo* s) {
        delete s;
        gone->store(true);
    });
    conn->video_on = 1;
    conn->kind = CONN_KIND_WINDOWS;
    conn->channel = 2;
    conn->codec = std::make_shared<Codec>();
    ASSERT_EQ(conn->codec->init(MPP_VIDEO_CodingAVC, 1920, 1080, get_drm_fd(), conn), 0);
    std::weak_ptr<Codec> decoder = conn->codec;
    CConnInfo* source = conn.get();
    conn.reset();
    source->dec_quit = 1; // the thread holds the source until it sees this
    EXPECT_TRUE(wait_until([&] { return gone->load(); }));
    EXPECT_TRUE(decoder.expired());
}

// A decode thread waiting on a full decoder gives up when its source stops
// or the box quits; until then it retries, logging every 200 refusals.
TEST_F(CodecTest, PutPacketGivesUpWhenTheSourceStops)
{
    std::string file = stream("h264", "testsrc2=s=320x240:r=30", 40);
    Units units = probe_access_units(file);
    for (const char* stop : {"source stops", "box quits"}) {
        SCOPED_TRACE(stop);
        {
            std::lock_guard<std::mutex> guard(g_log_lock);
            g_log_lines.clear();
        }
        ctx_->quit_flag = 0;
        Codec& codec = start("h264");
        // The display list stays locked: the output thread stops at its
        // first picture, the decoder fills, its input refuses.
        ctx_->display_lock.lock();
        std::atomic<int> result{1};
        std::thread decode([&] {
            for (auto unit : units) {
                int r = codec.put_packet(unit.data(), static_cast<int>(unit.size()), conn_);
                if (r != 0) {
                    result = r;
                    return;
                }
            }
            result = 0;
        });
        bool retried = wait_until([&] { return log_count("-->decode_put_packet failed ") >= 1; });
        if (std::string(stop) == "source stops")
            conn_->dec_quit = 1;
        else
            ctx_->quit_flag = 1;
        decode.join();
        ctx_->display_lock.unlock();
        EXPECT_TRUE(retried);
        EXPECT_EQ(result, -1);
        EXPECT_EQ(log_count("0-->decode_put_packet failed "), log_count("-->decode_put_packet failed "))
            << "logged with the source's window";
        conn_->codec.reset();
        take_pictures();
    }
    ctx_->quit_flag = 0;
}

// The black-pillar measurement on lines of known shape.
TEST(CodecBorders, MeasuresPillarsOfTheTopLine)
{
    struct Case {
        const char* name;
        int black_left, picture; // the line: black, picture, black to the end
        uint8_t pillar_u, pillar_v;
        int result;
        int32_t x;
        uint32_t width;
    };
    const Case cases[] = {
        {"phone in portrait", 240, 600, 128, 128, 0, 240, 576},
        {"width a multiple of 16", 256, 640, 128, 128, 0, 256, 640},
        {"pillars of chroma 129 and 127", 240, 600, 129, 127, 0, 240, 576},
        {"no left pillar", 0, 600, 128, 128, -1, 0, 0},
        {"no right pillar", 240, 1040, 128, 128, -1, 0, 0},
        {"all black", 0, 0, 128, 128, -1, 0, 0},
        {"picture narrower than 16", 240, 20, 128, 128, -1, 0, 0},
    };
    constexpr int kW = 1280, kH = 32;
    Codec codec;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> pic(size_t(kW) * kH * 3 / 2);
        uint8_t* chroma = pic.data() + size_t(kW) * kH;
        for (int k = 0; k < kW; ++k) {
            bool in_picture = k >= c.black_left && k < c.black_left + c.picture;
            pic[k] = in_picture ? 128 : 16;
            chroma[k] = in_picture ? 90 : (k % 2 ? c.pillar_v : c.pillar_u);
        }
        MYRECT_S rect{};
        EXPECT_EQ(codec.black_boarder_detect(pic.data(), 1, kW, kH, kW, kH, rect), c.result);
        if (c.result == 0) {
            EXPECT_EQ(rect.x, c.x);
            EXPECT_EQ(rect.y, 0);
            EXPECT_EQ(rect.width, c.width);
            EXPECT_EQ(rect.height, uint32_t(kH));
        }
    }
}

// A Miracast phone in a non-grid layout: the first picture is dropped, the
// second measured, and every picture then carries the crop. A PC source or
// the grid layout is not measured.
TEST_F(CodecTest, MiracastPillarsAreCropped)
{
    struct Case {
        const char* name;
        const char* screen_mode;
        bool pc_source;
        bool cropped;
    };
    const Case cases[] = {
        {"phone, one row of columns", "5", false, true},
        {"PC source", "5", true, false},
        {"grid layout", "4", false, false},
    };
    // Lossless, so that the pillars stay studio black to the byte.
    std::string file = stream("h264", "color=c=0x808080:s=600x720:r=30,pad=w=1280:h=720:x=240:y=0:color=black", 4,
                              30, {"-qp", "0"});
    Units units = probe_access_units(file);
    ASSERT_EQ(units.size(), 4u);
    int peer_object = 0;
    std::shared_ptr<CP2pDevice> peer(reinterpret_cast<CP2pDevice*>(&peer_object), [](CP2pDevice*) {});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        setting("multiscreen", "screen_mode", c.screen_mode);
        make_display();
        ctx_->display.store(display_);
        codec_hooks().p2p_is_pc_source = [&](const CP2pDevice& p) {
            EXPECT_EQ(&p, peer.get());
            return c.pc_source;
        };
        taken_.clear();
        Codec& codec = start("h264", CONN_KIND_MIRACAST);
        conn_->p2p_dev = peer;
        feed_one_by_one(codec, units);
        EXPECT_EQ(codec.counts().skipped, c.cropped ? 1u : 0u);
        ASSERT_EQ(taken_.size(), c.cropped ? 3u : 4u);
        for (const Picture& p : taken_) {
            EXPECT_EQ(p.buffer_width, 1280u);
            if (c.cropped) {
                EXPECT_EQ(p.crop_x, 240u);
                EXPECT_EQ(p.crop_y, 0u);
                EXPECT_EQ(p.width, 576u);
                EXPECT_EQ(p.height, 720u);
                EXPECT_FLOAT_EQ(p.frame_ratio, 576.0f / 720.0f);
            } else {
                EXPECT_EQ(p.crop_x, 0u);
                EXPECT_EQ(p.width, 1280u);
            }
        }
        EXPECT_EQ(log_count("-->adown 592"), c.cropped ? 1 : 0);
        conn_->codec.reset();
        display_.reset();
        ctx_->display.store(nullptr);
        {
            std::lock_guard<std::mutex> guard(g_log_lock);
            g_log_lines.clear();
        }
    }
}

} // namespace
