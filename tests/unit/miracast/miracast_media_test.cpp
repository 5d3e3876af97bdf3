#include "miracast/miracast.h"
#include "miracast/miracast_udp.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/media_tools.h"
#include "common/program.h"
#include "common/temp_dir.h"
#include "common/wait_until.h"
#include "evpp/any.h"
#include "evpp/udp/udp_server.h"
#include "main.h"
#include "mirror_ctrl.h"
#include "msgsrv/conn_info.h"
#include "unit/protocol/ts_build.h"

namespace {

using namespace std::chrono_literals;

constexpr int kChannel = 1;

// A pooled RTP socket as the sink makes it: bound on every address, with a
// large receive buffer.
int pooled_socket(int* port)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
    int size = 0xe0000;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    *port = ntohs(addr.sin_port);
    return fd;
}

// A Miracast source on channel 1 behind the "miracastudp" server, with the
// audio buffer drained as the audio thread does.
class MiracastMedia : public ::testing::Test {
protected:
    void SetUp() override
    {
        ctx_ = std::make_shared<CMirrorCtrl>();
        spMirrorCtrlPtr = ctx_;
        ASSERT_EQ(open_miracast_server(*ctx_, 2), 0);
        fd_ = pooled_socket(&port_);
        ASSERT_GE(fd_, 0);
        drain_ = std::thread([this] { drain_audio(); });
    }

    void start(bool aac, uint32_t peer_ip)
    {
        source_ = std::make_shared<CConnInfo>();
        source_->channel = kChannel;
        source_->aac_audio = aac ? 1 : 0;
        source_->audio_on = 1;
        source_->peer_ip = peer_ip;
        session_ = std::make_shared<MiraCast>(source_);
        ctx_->miracast_udp_server.load()->Start(kChannel, fd_, port_, std::make_shared<evpp::Any>(session_));
        source_->video_on = 1;
    }

    // The source ends as the message server ends it: receive stopped, stop
    // flag set, session released.
    void stop()
    {
        if (!session_) return;
        ctx_->miracast_udp_server.load()->Stop(kChannel);
        source_->dec_quit = 1;
        session_->wake();
        session_.reset();
    }

    void TearDown() override
    {
        stop();
        quit_ = true;
        sem_post(&ctx_->pcm_sem);
        drain_.join();
        ctx_->miracast_udp_server.load()->Quit();
        if (fd_ >= 0) close(fd_);
        spMirrorCtrlPtr.reset();
    }

    size_t queued_frames()
    {
        MutexLockGuard guard(ctx_->ch_lock[kChannel]);
        return ctx_->ch_frame_list[kChannel].size();
    }

    std::vector<uint8_t> queued_stream()
    {
        std::vector<uint8_t> stream;
        MutexLockGuard guard(ctx_->ch_lock[kChannel]);
        for (const FramePacket& frame : ctx_->ch_frame_list[kChannel])
            stream.insert(stream.end(), frame.data.get(), frame.data.get() + frame.length);
        return stream;
    }

    void drain_audio()
    {
        while (!quit_) {
            timespec until;
            clock_gettime(CLOCK_REALTIME, &until);
            until.tv_nsec += 50 * 1000 * 1000;
            if (until.tv_nsec >= 1000000000) {
                until.tv_sec += 1;
                until.tv_nsec -= 1000000000;
            }
            sem_timedwait(&ctx_->pcm_sem, &until);
            MutexLockGuard guard(ctx_->pcm_lock);
            std::vector<uint8_t>& pcm = *ctx_->pcm_buf;
            std::lock_guard<std::mutex> mine(audio_lock_);
            audio_.insert(audio_.end(), pcm.begin(), pcm.end());
            pcm.clear();
        }
    }

    size_t audio_bytes()
    {
        std::lock_guard<std::mutex> mine(audio_lock_);
        return audio_.size();
    }

    std::shared_ptr<CMirrorCtrl> ctx_;
    int fd_ = -1;
    int port_ = 0;
    std::shared_ptr<CConnInfo> source_;
    std::shared_ptr<MiraCast> session_;
    std::thread drain_;
    std::atomic<bool> quit_{false};
    std::mutex audio_lock_;
    std::vector<uint8_t> audio_;
};

// ffmpeg as the Miracast source: one second of H.264 and AAC (stereo unless
// asked) in MPEG-TS over RTP, at its own pace as a source sends it.
ProgramRun send_stream(int port, const char* channels = "2")
{
    return run_program({"ffmpeg", "-hide_banner", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
                        "testsrc2=s=320x240:r=30", "-f", "lavfi", "-i", "sine=frequency=1000:sample_rate=48000",
                        "-t", "1", "-c:v", "libx264", "-bf", "0", "-g", "10", "-pix_fmt", "yuv420p", "-c:a", "aac",
                        "-ac", channels, "-ar", "48000", "-f", "rtp_mpegts", "rtp://127.0.0.1:" + std::to_string(port)});
}

// Sign changes a second of one channel of 16-bit stereo at 44.1 kHz, past
// the first 2048 frames (the decoder's and resampler's start-up).
double crossings_per_second(const std::vector<uint8_t>& audio, int channel)
{
    const size_t frames = audio.size() / 4;
    int crossings = 0;
    int16_t last = 0;
    for (size_t i = 2048; i < frames; ++i) {
        int16_t sample = static_cast<int16_t>(audio[i * 4 + channel * 2] | audio[i * 4 + channel * 2 + 1] << 8);
        if ((sample >= 0) != (last >= 0)) ++crossings;
        last = sample;
    }
    return crossings * 44100.0 / static_cast<double>(frames - 2048);
}

TEST_F(MiracastMedia, SourceStreamReachesTheChannelQueueAndTheAudioBuffer)
{
    if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
    start(true, htonl(INADDR_LOOPBACK));
    ProgramRun sent = send_stream(port_);
    ASSERT_EQ(sent.status, 0) << sent.err;
    // Every access unit but the last: an access unit is whole when the next
    // one starts, and the source stops before one follows the last.
    ASSERT_TRUE(wait_until([this] { return queued_frames() >= 29; }, 20s)) << queued_frames();
    // The audio buffer keeps only the newest 0.1 s for a reader that falls
    // behind, as this one does on a busy machine: that much arrives whatever
    // the pace.
    ASSERT_TRUE(wait_until([this] { return audio_bytes() >= 44100 * 4 / 10; }, 20s)) << audio_bytes();
    stop();

    TempDir dir;
    std::vector<uint8_t> stream = queued_stream();
    std::ofstream(dir.path("video.h264"), std::ios::binary)
        .write(reinterpret_cast<const char*>(stream.data()), static_cast<std::streamsize>(stream.size()));
    std::vector<std::pair<int, int>> sizes = probe_frame_sizes(dir.path("video.h264"));
    EXPECT_EQ(queued_frames(), 29u);
    EXPECT_EQ(sizes.size(), 29u);
    for (const auto& size : sizes) EXPECT_EQ(size, std::make_pair(320, 240));

    // A 1 kHz tone at 44.1 kHz, 16-bit stereo: about 2,000 sign changes a
    // second in each channel.
    std::lock_guard<std::mutex> mine(audio_lock_);
    EXPECT_LE(audio_.size() / 4, 44100u * 11 / 10) << "no more than the second sent";
    for (int channel = 0; channel < 2; ++channel)
        EXPECT_NEAR(crossings_per_second(audio_, channel), 2000.0, 150.0) << "channel " << channel;
}

TEST_F(MiracastMedia, MonoAacIsPlayedOnBothChannels)
{
    if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
    start(true, htonl(INADDR_LOOPBACK));
    ProgramRun sent = send_stream(port_, "1");
    ASSERT_EQ(sent.status, 0) << sent.err;
    ASSERT_TRUE(wait_until([this] { return audio_bytes() >= 44100 * 4 / 10; }, 20s)) << audio_bytes();
    stop();
    std::lock_guard<std::mutex> mine(audio_lock_);
    EXPECT_LE(audio_.size() / 4, 44100u * 11 / 10) << "no more than the second sent";
    for (int channel = 0; channel < 2; ++channel)
        EXPECT_NEAR(crossings_per_second(audio_, channel), 2000.0, 150.0) << "channel " << channel;
    // The one channel sent, on both sides.
    for (size_t i = 0; i + 4 <= audio_.size(); i += 4)
        ASSERT_TRUE(audio_[i] == audio_[i + 2] && audio_[i + 1] == audio_[i + 3]) << "frame " << i / 4;
}

TEST_F(MiracastMedia, OnlyThePeersDatagramsAreTaken)
{
    if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
    // The peer is 192.0.2.1: a stream from this host is not its stream.
    start(true, inet_addr("192.0.2.1"));
    ProgramRun foreign = send_stream(port_);
    ASSERT_EQ(foreign.status, 0) << foreign.err;
    // The same socket then carries the peer's stream, after the foreign one.
    source_->peer_ip = htonl(INADDR_LOOPBACK);
    ProgramRun own = send_stream(port_);
    ASSERT_EQ(own.status, 0) << own.err;
    ASSERT_TRUE(wait_until([this] { return queued_frames() >= 29; }, 20s)) << queued_frames();
    stop();
    EXPECT_EQ(queued_frames(), 29u) << "the foreign stream's frames are not queued";
}

// LPCM as Wi-Fi Display carries it: 16-bit big-endian stereo, left first,
// in private-stream PES packets of stream type 0x83.
std::string lpcm_stream(const std::vector<std::string>& payloads)
{
    TsBuilder ts;
    std::string out = ts.pat({{1, 0x100}}) + ts.pmt(0x100, 1, {{0x1100, 0x83}});
    int64_t pts = 90000;
    for (const std::string& payload : payloads) {
        out += ts.pes(0x1100, pes_header(0xBD, pts, pts, payload.size(), true) + payload);
        pts += 1800;
    }
    return out;
}

std::string constant_frames(size_t frames, uint16_t left, uint16_t right)
{
    std::string payload;
    for (size_t i = 0; i < frames; ++i) {
        const char frame[4] = {static_cast<char>(left >> 8), static_cast<char>(left), static_cast<char>(right >> 8),
                               static_cast<char>(right)};
        payload.append(frame, 4);
    }
    return payload;
}

TEST_F(MiracastMedia, LpcmKeepsItsChannelsAndDropsSilence)
{
    start(false, htonl(INADDR_LOOPBACK));
    // Zero at the five probe points (every fifth of the payload), sound in
    // between: taken for silence. Then 3,000 frames, more than one
    // conversion takes at once, of a constant left 0x1000 and right 0x3000.
    std::string probed_silence = constant_frames(1000, 0x0101, 0x0101);
    for (size_t probe = 800; probe <= probed_silence.size(); probe += 800)
        probed_silence.replace(std::min(probe, probed_silence.size() - 16), 16, 16, '\0');
    std::string stream = lpcm_stream({probed_silence, constant_frames(3000, 0x1000, 0x3000)});
    // Seven packets to a datagram, after a 12-byte RTP header.
    for (size_t at = 0; at < stream.size(); at += 7 * 188) {
        std::string datagram(12, '\0');
        datagram += stream.substr(at, 7 * 188);
        session_->push_datagram(reinterpret_cast<const uint8_t*>(datagram.data()), datagram.size());
    }
    // 3,000 frames at 48 kHz are about 2,756 at 44.1 kHz.
    ASSERT_TRUE(wait_until([this] { return audio_bytes() >= 2700 * 4; })) << audio_bytes();
    stop();
    std::lock_guard<std::mutex> mine(audio_lock_);
    const size_t frames = audio_.size() / 4;
    EXPECT_LE(frames, 2800u) << "the silent payload added nothing";
    // Past the resampler's start-up, every frame holds the constant values.
    for (size_t i = 100; i + 100 < frames; ++i) {
        const int left = static_cast<int16_t>(audio_[i * 4] | audio_[i * 4 + 1] << 8);
        const int right = static_cast<int16_t>(audio_[i * 4 + 2] | audio_[i * 4 + 3] << 8);
        ASSERT_NEAR(left, 0x1000, 4) << "frame " << i;
        ASSERT_NEAR(right, 0x3000, 4) << "frame " << i;
    }
}

TEST_F(MiracastMedia, AudioOfTheOtherCodecIsIgnored)
{
    // The source announced AAC: its LPCM is not played.
    start(true, htonl(INADDR_LOOPBACK));
    std::string stream = lpcm_stream({constant_frames(1000, 0x1000, 0x3000), constant_frames(1000, 0x1000, 0x3000)});
    std::string datagram(12, '\0');
    datagram += stream;
    session_->push_datagram(reinterpret_cast<const uint8_t*>(datagram.data()), datagram.size());
    stop();
    EXPECT_EQ(audio_bytes(), 0u);
}

} // namespace
