// The receive path beside the real message server, in a network namespace
// of the test's own (the server takes the box's fixed ports): senders
// connect, negotiate and leave on the server's loop while their media flows
// through the receive server and decode threads, and datagrams from any
// other address are dropped. The starts and stops of a sender's video and
// audio are done on the loop as the message server does them.

#include <future>
#include <thread>

#include "common/media_tools.h"
#include "common/run_on_loop.h"
#include "evpp/event_loop.h"
#include "evpp/event_loop_thread.h"
#include "evpp/udp/udp_server.h"
#include "mpp/Codec.h"
#include "mpp/mpp_buffer.h"
#include "msgsrv/msg_server.h"
#include "sender_media.h"
#include "unit/msgsrv/sender_frames.h"
#include "unit/msgsrv/sender_record.h"
#include "unit/receive/receive_fixture.h"

using sender_media::DatagramSender;

namespace {

using Units = std::vector<std::string>;

Units units_of(const std::string& file)
{
    Units units;
    for (const auto& u : probe_access_units(file)) units.emplace_back(u.begin(), u.end());
    return units;
}

// A sender's control connection from 127.0.0.1.
struct Control {
    int fd = -1;
    explicit Control(int port) : fd(loopback::connect_tcp(port)) {}
    ~Control()
    {
        if (fd >= 0) close(fd);
    }
    bool send(const std::string& bytes) { return loopback::write_all(fd, bytes); }
    std::string read(size_t n) { return loopback::read_exact(fd, n); }
};

} // namespace

class ReceiveWithServer : public ReceiveFixture {
protected:
    void SetUp() override
    {
        ReceiveFixture::SetUp();
        if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
        Logger::setLogLevel(Logger::WARN);
        codec_install_display_hooks();
        buffers_before_ = mpp_buffer_count_alive();
        ctx_->max_num_sta = kChannels;
        make_display();
        ctx_->display.store(display_);
        ctx_->dec_ch_num = kChannels; // the display set it from the screen mode
        ASSERT_EQ(create_udp_receive_server(*ctx_), 0);
        loop_thread_ = std::make_unique<evpp::EventLoopThread>();
        loop_thread_->Start(true);
        server_ = std::make_shared<MsgServer>(loop_thread_->loop(), "0.0.0.0:0", "msgsrv", 0);
        ASSERT_TRUE(server_->start());
        port_ = loopback::port_of(server_->listen_addr());
        taker_ = std::thread([this] {
            while (!stop_taker_) {
                take_pictures();
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    void TearDown() override
    {
        stop_taker_ = true;
        if (taker_.joinable()) taker_.join();
        if (auto udp = ctx_->udp_server.load()) udp->Quit();
        if (loop_thread_) loop_thread_->Stop(true);
        server_.reset();
        take_pictures();
        if (ctx_->audio_udp_sock[1] > 0) close(ctx_->audio_udp_sock[1]);
        if (!IsSkipped()) {
            EXPECT_EQ(mpp_buffer_count_alive(), buffers_before_) << "picture buffers left behind";
        }
        ReceiveFixture::TearDown();
    }

    template <typename F>
    auto on_loop(F f) -> decltype(f())
    {
        return run_on_loop(loop_thread_->loop(), f);
    }
    // The record of the connection from `peer` ("ip:port").
    std::shared_ptr<CConnInfo> record_of(const std::string& peer)
    {
        return record_from(loop_thread_->loop(), *server_, peer);
    }
    // Starts the sender's video on channel ch, on the loop: decoder, decode
    // thread, then its socket on the receive channel. Returns its decoder.
    std::weak_ptr<Codec> start_video(const std::shared_ptr<CConnInfo>& info, int ch)
    {
        return on_loop([&] {
            std::shared_ptr<CConnInfo> conn = info;
            conn->channel = static_cast<uint32_t>(ch);
            conn->video_on = 1;
            conn->dec_quit = 0;
            conn->codec = std::make_shared<Codec>();
            conn->codec->init(conn->use_h265 ? MPP_VIDEO_CodingHEVC : MPP_VIDEO_CodingAVC, 640, 360, get_drm_fd(),
                              conn);
            std::weak_ptr<Codec> codec = conn->codec;
            start_dec_thread(ch, conn);
            ctx_->udp_server.load()->Start(ch, conn->udp_fd, conn->udp_port, context(conn));
            return codec;
        });
    }
    void stop_video(const std::shared_ptr<CConnInfo>& info, int ch)
    {
        on_loop([&] {
            ctx_->udp_server.load()->Stop(ch);
            info->video_on = 0;
            stop_dec_thread(ch, *info);
            return 0;
        });
    }
    static size_t outcomes(const std::weak_ptr<Codec>& weak)
    {
        std::shared_ptr<Codec> codec = weak.lock();
        if (!codec) return 0;
        const Codec::Counts& c = codec->counts();
        return c.shown + c.busy + c.hidden + c.errors + c.skipped;
    }
    void take_pictures()
    {
        std::list<CDrmFrame*> frames;
        {
            MutexLockGuard guard(ctx_->display_lock);
            frames.swap(ctx_->display_list);
        }
        for (CDrmFrame* f : frames) {
            if (auto s = f->source.lock()) s->queued_frames.fetch_sub(1);
            release_drm_frame(f);
        }
    }
    // Keeps sending frames of no sender to every media port and the audio
    // port from another address until the test ends.
    std::thread intruder(std::atomic<bool>& stop)
    {
        return std::thread([&stop] {
            std::vector<std::unique_ptr<DatagramSender>> to;
            for (int port : {40000, 40001, 40002, 40003, 39999})
                to.push_back(std::make_unique<DatagramSender>("127.0.0.1", port, "127.0.0.2"));
            const std::string junk = std::string("\x80\xE0\0\0\0\0\0\0\0\0\0\0\x65", 13) + std::string(200, 'j');
            while (!stop) {
                for (auto& t : to) t->send(junk);
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
    }

    std::unique_ptr<evpp::EventLoopThread> loop_thread_;
    std::shared_ptr<MsgServer> server_;
    int port_ = 0;
    int buffers_before_ = 0;
    std::thread taker_;
    std::atomic<bool> stop_taker_{false};
};

// Three senders at once connect, negotiate (plain or FEC), send a stream,
// negotiate again meanwhile, and leave, round after round; every frame of
// theirs becomes a picture and nothing of the intruder's does.
TEST_F(ReceiveWithServer, SendersComeAndGoWhileMediaFlows)
{
    std::string file = scratch_.path("clip.h264");
    ASSERT_TRUE(make_stream(file, "h264", "testsrc2=s=640x360:r=30", 8, 8));
    const Units units = units_of(file);
    ASSERT_EQ(units.size(), 8u);
    std::atomic<bool> stop_intruder{false};
    std::thread intruding = intruder(stop_intruder);

    constexpr int kRounds = 4;
    std::vector<std::thread> senders;
    std::atomic<int> failures{0};
    for (int w = 0; w < 3; ++w) {
        senders.emplace_back([&, w] {
            for (int round = 0; round < kRounds; ++round) {
                const bool fec = (round + w) % 2 == 1;
                Control control(port_);
                const std::string hello = sender::greeting_msg(fec) + sender::capability_msg(fec ? 3 : 0, 1, 1) +
                                          sender::info_msg("sender-" + std::to_string(w), "", 640, 360);
                control.send(loopback::frame(hello));
                const std::string greeting = control.read(fec ? 17 : 16);
                const std::string capability = control.read(20);
                if (greeting.size() < 16 || capability.size() != 20) {
                    ADD_FAILURE() << "sender " << w << " round " << round << ": no replies";
                    ++failures;
                    return;
                }
                const int media_port = (uint8_t(greeting[10]) << 8) | uint8_t(greeting[11]);
                std::shared_ptr<CConnInfo> info = record_of(loopback::local_addr(control.fd));
                if (!info) {
                    ADD_FAILURE() << "sender " << w << " round " << round << ": no record";
                    ++failures;
                    return;
                }
                std::weak_ptr<Codec> codec = start_video(info, w);
                DatagramSender to("127.0.0.1", media_port);
                sender_media::RtpStream rtp;
                FecEncoder encoder(kFecKindVideo);
                for (size_t i = 0; i < units.size(); ++i) {
                    for (const std::string& d : fec ? sender_media::fec_datagrams(encoder, units[i])
                                                    : sender_media::rtp_video_datagrams(units[i], 0, rtp))
                        to.send(d);
                    // The loop takes the same capability again while media flows.
                    if (i == 3) control.send(loopback::frame(sender::capability_msg(fec ? 3 : 0, 1, 1)));
                }
                const bool all = wait_until([&] { return outcomes(codec) >= units.size(); }, std::chrono::seconds(60));
                std::shared_ptr<Codec> held = codec.lock();
                if (!all || !held || held->counts().errors != 0 || outcomes(codec) != units.size()) {
                    ADD_FAILURE() << "sender " << w << " round " << round << (fec ? " fec" : " plain") << ": "
                                  << outcomes(codec) << " outcomes, " << (held ? held->counts().errors.load() : 0)
                                  << " errors";
                    ++failures;
                }
                held.reset();
                stop_video(info, w);
                if (!codec.expired()) {
                    ADD_FAILURE() << "sender " << w << " round " << round << ": decoder left";
                    ++failures;
                }
                // Leaves, and waits until the server has let go of it.
                const std::string peer = loopback::local_addr(control.fd);
                close(control.fd);
                control.fd = -1;
                if (!wait_until([&] { return !record_of(peer); })) ++failures;
            }
        });
    }
    for (std::thread& t : senders) t.join();
    stop_intruder = true;
    intruding.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_GT(counts().foreign, 0u);
    EXPECT_EQ(frames_counted(3u * kRounds * units.size()), 3u * kRounds * units.size());
    // Everyone left: no record, and every port back in the pool.
    ASSERT_TRUE(wait_until([&] { return on_loop([&] { return server_->conn_map().size(); }) == 0; }));
    EXPECT_EQ(on_loop([&] { return ctx_->udp_media_socks.size(); }), size_t(kChannels));
}

// The audio port plays only the sender bound to it, from that sender's own
// address.
TEST_F(ReceiveWithServer, AudioComesOnlyFromTheOwnersAddress)
{
    Control control(port_);
    control.send(loopback::frame(sender::greeting_msg(false) + sender::capability_msg(0, 1, 1)));
    ASSERT_EQ(control.read(16).size(), 16u);
    ASSERT_EQ(control.read(20).size(), 20u);
    std::shared_ptr<CConnInfo> info = record_of(loopback::local_addr(control.fd));
    ASSERT_TRUE(info);
    on_loop([&] {
        info->audio_on = 1;
        ctx_->udp_server.load()->Start(kChannels, ctx_->audio_udp_sock[1], ctx_->audio_udp_sock[0], context(info));
        return 0;
    });
    std::atomic<bool> stop_intruder{false};
    std::thread intruding = intruder(stop_intruder);
    DatagramSender to("127.0.0.1", 39999);
    sender_media::RtpStream rtp;
    rtp.payload_type = 97;
    for (int i = 0; i < 6; ++i) to.send(sender_media::rtp_audio_datagram(std::string(1920, char('0' + i)), 0, rtp));
    const bool arrived = wait_until([&] { return pcm().size() == 6 * 1920 && counts().foreign > 0; });
    stop_intruder = true;
    intruding.join();
    ASSERT_TRUE(arrived) << pcm().size() << " bytes of audio, " << counts().foreign << " foreign, "
                         << counts().audio_refused << " refused, " << counts().malformed << " malformed";
    std::string expected;
    for (int i = 0; i < 6; ++i) expected += std::string(1920, char('0' + i));
    EXPECT_EQ(pcm(), expected);
    on_loop([&] {
        ctx_->udp_server.load()->Stop(kChannels);
        return 0;
    });
}

#ifdef MSG_SENDER
struct ToolCase {
    const char* name;
    const char* codec;
    bool fec;
};

class TestSenderCasts : public ReceiveWithServer, public ::testing::WithParamInterface<ToolCase> {};

// The test sender casts a stream made by ffmpeg and PCM audio at their
// rates: every frame becomes a picture of the stream's size, and the audio
// buffer holds the PCM (through FEC: its left channel on both sides).
TEST_P(TestSenderCasts, VideoAndAudioArrive)
{
    const ToolCase& c = GetParam();
    std::string video = scratch_.path(std::string("clip.") + c.codec);
    ASSERT_TRUE(make_stream(video, c.codec, "testsrc2=s=640x360:r=30", 20, 10));
    const size_t frames = probe_access_units(video).size();
    ASSERT_EQ(frames, 20u);
    std::string pcm_bytes;
    for (int i = 0; i < 10 * 1920; ++i) pcm_bytes.push_back(static_cast<char>((i * 7) ^ (i >> 8)));
    std::string audio = scratch_.path("tone.raw");
    std::ofstream(audio, std::ios::binary) << pcm_bytes;

    const std::string cap = std::string(c.fec ? "3" : "0") + "," + (std::string(c.codec) == "hevc" ? "2" : "1") + ",1";
    // The heartbeat's echo comes once the box has taken the starts (the audio
    // channel is bound by then). The sender stays until the test has looked:
    // its leaving ends its video.
    std::vector<std::string> args = {MSG_SENDER, "--port", std::to_string(port_), "--cap", cap, "--video", video,
                                     "--audio", audio, "hello", "recv:2", "vstart", "astart", "heartbeat", "recv:1",
                                     "media", "idle:120"};
    if (c.fec) args.insert(args.begin() + 1, "--fec");
    auto tool = std::make_unique<Program>(args);
    ASSERT_TRUE(tool->started());

    // The server starts the video on the sender's start and binds the audio
    // channel to it on its audio start.
    std::shared_ptr<CConnInfo> info;
    std::weak_ptr<Codec> codec;
    ASSERT_TRUE(wait_until([&] {
        return on_loop([&] {
            for (const auto& [conn, record] : server_->conn_map())
                if (record->video_on && record->audio_on && record->codec) {
                    info = record;
                    codec = record->codec;
                }
            return info != nullptr;
        });
    }));

    ASSERT_TRUE(wait_until([&] { return outcomes(codec) == frames && pcm().size() == pcm_bytes.size(); }))
        << outcomes(codec) << " pictures, " << pcm().size() << " bytes of audio\n"
        << tool->out() << tool->err();
    EXPECT_EQ(codec.lock()->counts().errors, 0u);
    int w = 0, h = 0;
    codec.lock()->get_decoded_res(w, h);
    EXPECT_EQ(std::make_pair(w, h), std::make_pair(640, 360));
    std::string expected = pcm_bytes;
    if (c.fec) {
        for (size_t at = 0; at + 3 < expected.size(); at += 4) {
            expected[at + 2] = expected[at];
            expected[at + 3] = expected[at + 1];
        }
    }
    EXPECT_TRUE(pcm() == expected);
    tool.reset();
    EXPECT_TRUE(wait_until([&] { return on_loop([&] { return info->video_on.load(); }) == 0 && codec.expired(); }));
}

INSTANTIATE_TEST_SUITE_P(Tool, TestSenderCasts,
                         ::testing::Values(ToolCase{"h264_plain", "h264", false}, ToolCase{"hevc_fec", "hevc", true}),
                         [](const auto& info) { return std::string(info.param.name); });
#endif
