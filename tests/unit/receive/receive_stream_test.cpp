// Real streams made by ffmpeg in the test, sent as a casting sender sends
// them (plain RTP, or FEC with slices lost) to a sender's UDP port, through
// the receive server, the channel's queue and decode thread, into the
// decoder: the pictures on the display list are ffprobe's, in size and count.

#include <atomic>
#include <sstream>
#include <thread>

#include "common/media_tools.h"
#include "evpp/sockets.h"
#include "evpp/udp/udp_server.h"
#include "mpp/Codec.h"
#include "mpp/mpp_buffer.h"
#include "sender_media.h"
#include "unit/receive/receive_fixture.h"

using receive_test::log_count;
using sender_media::DatagramSender;

namespace {

using Units = std::vector<std::string>;

// Whether each frame of the file is a key frame, as ffprobe sees it.
std::vector<bool> probe_key_frames(const std::string& file)
{
    std::istringstream lines(run_program({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                          "packet=flags", "-of", "compact=p=0:nk=1", file})
                                 .out);
    std::vector<bool> keys;
    for (std::string line; std::getline(lines, line);) keys.push_back(!line.empty() && line[0] == 'K');
    return keys;
}

struct Picture {
    int width, height;
    const CConnInfo* source;
};

} // namespace

class ReceiveStream : public ReceiveFixture {
protected:
    void SetUp() override
    {
        ReceiveFixture::SetUp();
        if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
        codec_install_display_hooks();
        buffers_before_ = mpp_buffer_count_alive();
    }
    void TearDown() override
    {
        stop_taking();
        if (server_) server_->Quit();
        for (auto& [ch, s] : sources_) {
            if (s->dec_quit == 0) stop_dec_thread(ch, *s);
        }
        take_pictures();
        sources_.clear();
        for (int fd : fds_) close(fd);
        if (!IsSkipped()) {
            EXPECT_EQ(mpp_buffer_count_alive(), buffers_before_) << "picture buffers left behind";
        }
        ReceiveFixture::TearDown();
    }

    std::string stream(const std::string& codec, const std::string& source, int frames, int gop = 30)
    {
        std::string file = scratch_.path("s" + std::to_string(++streams_) + "." + codec);
        EXPECT_TRUE(make_stream(file, codec, source, frames, gop)) << source;
        return file;
    }
    std::string joined(const std::vector<std::string>& files, const std::string& codec)
    {
        std::string all;
        for (const std::string& f : files) {
            std::vector<uint8_t> bytes = read_bytes(f);
            all.append(bytes.begin(), bytes.end());
        }
        std::string file = scratch_.path("joined" + std::to_string(++streams_) + "." + codec);
        std::ofstream(file, std::ios::binary) << all;
        return file;
    }
    static Units units_of(const std::string& file)
    {
        Units units;
        for (const auto& u : probe_access_units(file)) units.emplace_back(u.begin(), u.end());
        return units;
    }

    // The receive server as start-up makes it, with the display.
    void open_server()
    {
        make_display();
        ctx_->display.store(display_);
        ASSERT_EQ(create_udp_receive_server(*ctx_), 0);
        server_ = ctx_->udp_server.load();
    }
    // A sender's UDP port (as the message server's pool holds them).
    int open_port()
    {
        int fd = evpp::sock::CreateUDPServer(0);
        EXPECT_GE(fd, 0);
        int size = 8 * 1024 * 1024;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        fds_.push_back(fd);
        return fd;
    }
    // Starts a source on channel ch as the message server does: decoder,
    // decode thread, then its socket on the receive channel.
    std::shared_ptr<CConnInfo> start_source(int ch, int fd, const std::string& codec, bool fec)
    {
        auto s = sender(ch);
        s->use_h265 = codec == "hevc";
        s->fec_video = fec;
        s->codec = std::make_shared<Codec>();
        EXPECT_EQ(s->codec->init(codec == "hevc" ? MPP_VIDEO_CodingHEVC : MPP_VIDEO_CodingAVC, 1920, 1080,
                                 get_drm_fd(), s),
                  0);
        EXPECT_EQ(start_dec_thread(ch, s), 0);
        EXPECT_TRUE(server_->Start(ch, fd, loopback_port(fd), context(s)));
        sources_.emplace_back(ch, s);
        return s;
    }
    // Stops it as the message server does: socket first, then the thread.
    void stop_source(int ch, CConnInfo& s)
    {
        server_->Stop(ch);
        s.video_on = 0;
        stop_dec_thread(ch, s);
    }
    static int loopback_port(int fd)
    {
        sockaddr_in addr = {};
        socklen_t len = sizeof addr;
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        return ntohs(addr.sin_port);
    }

    // Takes every picture off the display list and lets it go, as the
    // display thread does.
    void take_pictures()
    {
        std::list<CDrmFrame*> frames;
        {
            MutexLockGuard guard(ctx_->display_lock);
            frames.swap(ctx_->display_list);
        }
        std::lock_guard<std::mutex> guard(pictures_lock_);
        for (CDrmFrame* f : frames) {
            auto s = f->source.lock();
            pictures_.push_back({int(f->width), int(f->height), s.get()});
            if (s) s->queued_frames.fetch_sub(1);
            release_drm_frame(f);
        }
    }
    void start_taking()
    {
        taker_ = std::thread([this] {
            while (!stop_taker_) {
                take_pictures();
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    void stop_taking()
    {
        stop_taker_ = true;
        if (taker_.joinable()) taker_.join();
    }
    std::vector<Picture> pictures_of(const CConnInfo* s)
    {
        std::lock_guard<std::mutex> guard(pictures_lock_);
        std::vector<Picture> out;
        for (const Picture& p : pictures_)
            if (p.source == s) out.push_back(p);
        return out;
    }

    // The frames just before each key frame but the first (at least two),
    // each checked to be larger than `min_size` bytes so that it can lose
    // what a test takes from it.
    static std::vector<bool> frames_before_key_frames(const std::string& file, const Units& units, size_t min_size)
    {
        std::vector<bool> keys = probe_key_frames(file);
        std::vector<bool> marked(units.size(), false);
        EXPECT_EQ(keys.size(), units.size());
        for (size_t i = 1; i < units.size() && i < keys.size(); ++i) {
            if (!keys[i]) continue;
            marked[i - 1] = true;
            EXPECT_GT(units[i - 1].size(), min_size) << "frame " << i - 1 << " is too small";
        }
        EXPECT_GE(std::count(marked.begin(), marked.end(), true), 2);
        return marked;
    }

    static size_t outcomes(const Codec& codec)
    {
        const Codec::Counts& c = codec.counts();
        return c.shown + c.busy + c.hidden + c.errors + c.skipped;
    }

    // Sends the frames one at a time, each once the decoder has dealt with
    // the one before (so that no picture waits for room on the display
    // list); `outcome(i)` says whether frame i makes a picture of its own.
    void send_in_step(DatagramSender& to, const Units& units, CConnInfo& s, bool fec,
                      const std::function<bool(size_t, size_t, size_t)>& drop = nullptr,
                      const std::function<bool(size_t)>& outcome = nullptr)
    {
        std::shared_ptr<Codec> codec = s.codec;
        sender_media::RtpStream rtp;
        FecEncoder encoder(kFecKindVideo);
        size_t expected = outcomes(*codec);
        for (size_t i = 0; i < units.size(); ++i) {
            std::vector<std::string> datagrams =
                fec ? sender_media::fec_datagrams(encoder, units[i])
                    : sender_media::rtp_video_datagrams(units[i], static_cast<uint32_t>(i * 3000), rtp);
            for (size_t d = 0; d < datagrams.size(); ++d)
                if (!drop || !drop(i, d, datagrams.size())) {
                    ASSERT_TRUE(to.send(datagrams[d]));
                }
            if (outcome && !outcome(i)) continue;
            ++expected;
            // A picture is on the display list before it is counted: read
            // the count first, so that the last picture is taken too.
            ASSERT_TRUE(wait_until([&] {
                const bool out = outcomes(*codec) >= expected;
                take_pictures();
                return out;
            })) << "frame " << i << " never came out";
        }
    }

    std::shared_ptr<evpp::udp::UdpServer> server_;
    std::vector<int> fds_;
    std::vector<std::pair<int, std::shared_ptr<CConnInfo>>> sources_;
    std::mutex pictures_lock_;
    std::vector<Picture> pictures_;
    std::thread taker_;
    std::atomic<bool> stop_taker_{false};
    int buffers_before_ = 0;
    int streams_ = 0;
};

struct StreamCase {
    const char* name;
    const char* codec;
    std::vector<std::pair<std::string, int>> parts; // size, frames
    bool fec;
};

class ReceiveStreams : public ReceiveStream, public ::testing::WithParamInterface<StreamCase> {};

// Every frame comes out as one picture of the size ffprobe finds, in order;
// nothing is damaged on the way.
TEST_P(ReceiveStreams, EveryFrameBecomesAPictureOfItsSize)
{
    const StreamCase& c = GetParam();
    std::vector<std::string> files;
    for (const auto& [size, frames] : c.parts)
        files.push_back(stream(c.codec, "testsrc2=s=" + size + ":r=30", frames, frames));
    std::string file = files.size() == 1 ? files[0] : joined(files, c.codec);
    Units units = units_of(file);
    auto sizes = probe_frame_sizes(file);
    ASSERT_EQ(units.size(), sizes.size());

    open_server();
    int fd = open_port();
    auto s = start_source(2, fd, c.codec, c.fec);
    DatagramSender to("127.0.0.1", loopback_port(fd));
    ASSERT_TRUE(to.ok());
    send_in_step(to, units, *s, c.fec);

    std::vector<Picture> got = pictures_of(s.get());
    const Codec::Counts& n = s->codec->counts();
    ASSERT_EQ(got.size(), sizes.size()) << "shown " << n.shown << " busy " << n.busy << " hidden " << n.hidden
                                        << " errors " << n.errors << " skipped " << n.skipped;
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].width, sizes[i].first) << "picture " << i;
        EXPECT_EQ(got[i].height, sizes[i].second) << "picture " << i;
    }
    EXPECT_EQ(s->codec->counts().errors, 0u);
    EXPECT_EQ(s->codec->counts().info_changes, c.parts.size());
    EXPECT_EQ(frames_counted(units.size()), units.size());
    stop_source(2, *s);
}

INSTANTIATE_TEST_SUITE_P(
    Streams, ReceiveStreams,
    ::testing::Values(StreamCase{"h264_640x360", "h264", {{"640x360", 12}}, false},
                      StreamCase{"hevc_1920x1080", "hevc", {{"1920x1080", 6}}, false},
                      StreamCase{"h264_1280x720_then_640x360", "h264", {{"1280x720", 6}, {"640x360", 6}}, false},
                      StreamCase{"hevc_854x480_then_1280x720_fec", "hevc", {{"854x480", 5}, {"1280x720", 5}}, true},
                      StreamCase{"h264_1920x1080_fec", "h264", {{"1920x1080", 5}}, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Through FEC, one slice lost in every frame is rebuilt: every picture comes.
// Two lost in a frame drop that frame alone; the stream goes on from the key
// frame after it.
TEST_F(ReceiveStream, FecRebuildsOneLostSliceAndDropsFramesMissingMore)
{
    std::string file = stream("h264", "testsrc2=s=1280x720:r=30", 15, 5);
    Units units = units_of(file);
    // The frames just before a key frame lose two slices.
    std::vector<bool> broken = frames_before_key_frames(file, units, 2 * kFecDefaultSliceSize);
    ASSERT_FALSE(HasFailure());
    const size_t broken_count = static_cast<size_t>(std::count(broken.begin(), broken.end(), true));

    open_server();
    int fd = open_port();
    auto s = start_source(0, fd, "h264", true);
    DatagramSender to("127.0.0.1", loopback_port(fd));
    send_in_step(
        to, units, *s, true,
        [&](size_t frame, size_t index, size_t) { return index == 1 || (broken[frame] && index == 0); },
        [&](size_t frame) { return !broken[frame]; });

    FecReceiverStats stats = {};
    ASSERT_EQ(FecReceiverGetStats(0, &stats), 0);
    EXPECT_EQ(stats.dropped, broken_count);
    EXPECT_EQ(stats.frames, units.size() - broken_count);
    size_t rebuilt = 0; // frames of two data slices or more lost their second
    for (size_t i = 0; i < units.size(); ++i) rebuilt += !broken[i] && units[i].size() > kFecDefaultSliceSize;
    EXPECT_EQ(stats.rebuilt, rebuilt);
    std::vector<Picture> got = pictures_of(s.get());
    EXPECT_EQ(got.size(), units.size() - broken_count);
    for (const Picture& p : got) EXPECT_EQ(std::make_pair(p.width, p.height), std::make_pair(1280, 720));
    EXPECT_EQ(s->codec->counts().errors, 0u);
    stop_source(0, *s);
}

// Plain RTP has no repair: a frame that lost a middle fragment is still
// joined and queued, the decoder finds it damaged, and it is dropped and
// counted instead of shown; the key frame after it decodes whole.
TEST_F(ReceiveStream, DamagedFramesAreDroppedByTheDecoderAndCounted)
{
    std::string file = stream("h264", "testsrc2=s=1280x720:r=30", 15, 5);
    Units units = units_of(file);
    // The frames just before a key frame lose their second fragment.
    std::vector<bool> broken = frames_before_key_frames(file, units, 3 * sender_media::kMaxRtpPayload);
    ASSERT_FALSE(HasFailure());
    const size_t broken_count = static_cast<size_t>(std::count(broken.begin(), broken.end(), true));

    open_server();
    int fd = open_port();
    auto s = start_source(1, fd, "h264", false);
    DatagramSender to("127.0.0.1", loopback_port(fd));
    send_in_step(to, units, *s, false, [&](size_t frame, size_t index, size_t) { return broken[frame] && index == 1; });

    EXPECT_EQ(frames_counted(units.size()), units.size()); // queued, holes and all
    EXPECT_EQ(s->codec->counts().errors, broken_count);
    std::vector<Picture> got = pictures_of(s.get());
    EXPECT_EQ(got.size(), units.size() - broken_count);
    for (const Picture& p : got) EXPECT_EQ(std::make_pair(p.width, p.height), std::make_pair(1280, 720));
    stop_source(1, *s);
}

class ReceiveThinning : public ReceiveStream, public ::testing::WithParamInterface<const char*> {};

// A queue that has grown past 59 frames is thinned to its key frames, which
// decode to whole pictures, and the stream goes on from there.
TEST_P(ReceiveThinning, LongQueueKeepsKeyFramesAndStillDecodes)
{
    const std::string codec = GetParam();
    std::string file = stream(codec, "testsrc2=s=640x360:r=30", 80, 10);
    Units units = units_of(file);
    std::vector<bool> keys = probe_key_frames(file);
    ASSERT_EQ(units.size(), 80u);
    ASSERT_EQ(keys.size(), 80u);
    const size_t backlog = 70;
    const size_t kept = static_cast<size_t>(std::count(keys.begin(), keys.begin() + backlog, true));

    open_server();
    start_taking();
    int fd = open_port();
    auto s = sender(0);
    s->use_h265 = codec == "hevc";
    s->codec = std::make_shared<Codec>();
    ASSERT_EQ(s->codec->init(codec == "hevc" ? MPP_VIDEO_CodingHEVC : MPP_VIDEO_CodingAVC, 640, 360, get_drm_fd(), s), 0);
    sources_.emplace_back(0, s);
    // The backlog is there before the decode thread takes its first turn.
    for (size_t i = 0; i < backlog; ++i)
        ASSERT_EQ(push_frame_packet(*ctx_, 0, reinterpret_cast<const uint8_t*>(units[i].data()), int(units[i].size())), 0);
    ASSERT_EQ(start_dec_thread(0, s), 0);
    ASSERT_TRUE(wait_until([&] { return outcomes(*s->codec) == kept; }, std::chrono::seconds(30)));
    EXPECT_EQ(log_count("ch 0 listlen 70 ==>frame drop trigger!!!"), 1);

    // The frames that follow come in through the sender's port.
    ASSERT_TRUE(server_->Start(0, fd, loopback_port(fd), context(s)));
    DatagramSender to("127.0.0.1", loopback_port(fd));
    sender_media::RtpStream rtp;
    for (size_t i = backlog; i < units.size(); ++i)
        for (const std::string& d : sender_media::rtp_video_datagrams(units[i], 0, rtp)) ASSERT_TRUE(to.send(d));
    ASSERT_TRUE(wait_until([&] { return outcomes(*s->codec) == kept + units.size() - backlog; },
                           std::chrono::seconds(30)));
    EXPECT_EQ(s->codec->counts().errors, 0u);
    stop_taking();
    take_pictures();
    // Each came out whole (a picture that had to wait for room is counted).
    EXPECT_EQ(pictures_of(s.get()).size() + s->codec->counts().busy, kept + units.size() - backlog);
    for (const Picture& p : pictures_of(s.get())) EXPECT_EQ(std::make_pair(p.width, p.height), std::make_pair(640, 360));
    stop_source(0, *s);
}

INSTANTIATE_TEST_SUITE_P(Codecs, ReceiveThinning, ::testing::Values("h264", "hevc"));

// A sender whose parameter sets travel apart from the key frame (SPS alone,
// then PPS with the IDR slice): thinning keeps them, so the kept key frames
// still decode.
TEST_F(ReceiveStream, ThinningKeepsParameterSetsSentApart)
{
    std::string file = stream("h264", "testsrc2=s=640x360:r=30", 70, 10);
    Units units = units_of(file);
    ASSERT_EQ(units.size(), 70u);
    Units packets;
    size_t key_units = 0;
    for (const std::string& u : units) {
        // x264 writes SPS, PPS, (SEI,) IDR: cut the SPS off into a packet of its own.
        if ((u[4] & 0x1F) == 7) {
            size_t next = u.find(std::string("\0\0\0\1", 4), 4);
            ASSERT_NE(next, std::string::npos);
            ASSERT_EQ(u[next + 4] & 0x1F, 8);
            packets.push_back(u.substr(0, next));
            packets.push_back(u.substr(next));
            ++key_units;
        } else {
            packets.push_back(u);
        }
    }
    ASSERT_GT(packets.size(), 60u);

    open_server();
    start_taking();
    auto s = sender(0);
    s->codec = std::make_shared<Codec>();
    ASSERT_EQ(s->codec->init(MPP_VIDEO_CodingAVC, 640, 360, get_drm_fd(), s), 0);
    sources_.emplace_back(0, s);
    for (const std::string& p : packets)
        ASSERT_EQ(push_frame_packet(*ctx_, 0, reinterpret_cast<const uint8_t*>(p.data()), int(p.size())), 0);
    ASSERT_EQ(start_dec_thread(0, s), 0);
    // Every key frame is a picture; the parameter sets alone make none.
    ASSERT_TRUE(wait_until([&] { return s->codec->counts().shown + s->codec->counts().busy == key_units; },
                           std::chrono::seconds(30)));
    EXPECT_EQ(s->codec->counts().errors, 0u);
    stop_source(0, *s);
}

// Stopping a source while it streams ends its decode thread and its
// decoder's output thread at once and frees its buffers; a new source on
// the same channel then shows its first picture.
TEST_F(ReceiveStream, StopWhileStreamingThenANewSourceOnTheChannel)
{
    std::string first = stream("h264", "testsrc2=s=640x360:r=30", 300, 30);
    std::string second = stream("hevc", "testsrc2=s=1280x720:r=30", 10, 10);
    open_server();
    start_taking();
    int fd_a = open_port(), fd_b = open_port();
    auto a = start_source(0, fd_a, "h264", false);
    std::weak_ptr<Codec> codec_a = a->codec;
    std::atomic<bool> sending{true}, cancel{false};
    std::thread sender_a([&] {
        DatagramSender to("127.0.0.1", loopback_port(fd_a));
        sender_media::VideoPlan plan;
        plan.frames = units_of(first);
        plan.cancel = &cancel;
        sender_media::send_video(to, plan);
        sending = false;
    });
    ASSERT_TRUE(wait_until([&] { return pictures_of(a.get()).size() >= 10; }));
    ASSERT_TRUE(sending) << "the stream ended before the stop";

    const auto begin = std::chrono::steady_clock::now();
    stop_source(0, *a);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
    RecordProperty("stop_ms", static_cast<int>(took.count()));
    EXPECT_LT(took, std::chrono::seconds(2)); // typically a few tens of milliseconds
    EXPECT_TRUE(codec_a.expired()); // output thread ended, decoder freed
    EXPECT_EQ(a->codec, nullptr);
    EXPECT_EQ(queue_size(0), 0u);
    const size_t shown_a = pictures_of(a.get()).size();
    // Its pictures go back once the display lets go of them.
    ASSERT_TRUE(wait_until([&] { return mpp_buffer_count_alive() == buffers_before_; }));

    auto b = start_source(0, fd_b, "hevc", false);
    DatagramSender to_b("127.0.0.1", loopback_port(fd_b));
    send_in_step(to_b, units_of(second), *b, false);
    std::vector<Picture> got = pictures_of(b.get());
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(std::make_pair(got[0].width, got[0].height), std::make_pair(1280, 720));
    EXPECT_EQ(got.size() + b->codec->counts().busy, 10u);
    EXPECT_EQ(pictures_of(a.get()).size(), shown_a); // nothing more of the first
    cancel = true;
    sender_a.join();
    stop_source(0, *b);
}

// With nobody taking pictures off the display list, a source never has more
// than three there; the rest are let go at once.
TEST_F(ReceiveStream, AtMostThreePicturesOfASourceInFlight)
{
    Units units = units_of(stream("h264", "testsrc2=s=640x360:r=30", 8, 8));
    open_server();
    int fd = open_port();
    auto s = start_source(1, fd, "h264", false);
    DatagramSender to("127.0.0.1", loopback_port(fd));
    sender_media::RtpStream rtp;
    for (size_t i = 0; i < units.size(); ++i) {
        for (const std::string& d : sender_media::rtp_video_datagrams(units[i], 0, rtp)) ASSERT_TRUE(to.send(d));
        ASSERT_TRUE(wait_until([&] { return outcomes(*s->codec) == i + 1; }));
        MutexLockGuard guard(ctx_->display_lock);
        EXPECT_LE(ctx_->display_list.size(), 3u);
    }
    EXPECT_EQ(s->codec->counts().shown, 3u);
    EXPECT_EQ(s->codec->counts().busy, 5u);
    stop_source(1, *s);
}

// With the display thread running, the sender's picture is what the screen
// shows: green left, blue right.
TEST_F(ReceiveStream, SendersPictureOnTheVirtualScreen)
{
    Display& d = start_display_thread();
    d.drm_show_picture(EDISPLAY_PIC_OFF, EDISPLAY_HOME_KEEP);
    ctx_->media_num = 1;
    ASSERT_EQ(create_udp_receive_server(*ctx_), 0);
    server_ = ctx_->udp_server.load();
    std::string file =
        stream("h264", "color=c=0x20e020:s=640x360:r=30,drawbox=x=320:y=0:w=320:h=360:color=0x2020e0:t=fill", 15);
    int fd = open_port();
    auto s = start_source(0, fd, "h264", false);
    DatagramSender to("127.0.0.1", loopback_port(fd));
    sender_media::VideoPlan plan;
    plan.frames = units_of(file);
    ASSERT_TRUE(sender_media::send_video(to, plan)); // at 30 frames a second
    ASSERT_TRUE(wait_until([&] { return outcomes(*s->codec) == 15; }));
    ASSERT_TRUE(wait_idle({s.get()}));
    EXPECT_GE(s->codec->counts().shown, 1u);
    VirtualScreen screen_now = screen();
    EXPECT_TRUE(near_rgb(screen_now.rgb(480, 540), 0x20e020)) << std::hex << screen_now.rgb(480, 540);
    EXPECT_TRUE(near_rgb(screen_now.rgb(1440, 540), 0x2020e0)) << std::hex << screen_now.rgb(1440, 540);
    stop_source(0, *s);
}
