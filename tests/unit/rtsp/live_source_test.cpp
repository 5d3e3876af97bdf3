// A restreaming client's media: its SDP text, its two tracks and their
// packets, RTP-Info across pause and play, and the clients' timestamps.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/pcap.h"
#include "common/program.h"
#include "common/temp_dir.h"
#include "main.h"
#include "rtsp/live_source.h"
#include "rtsp/rtsp_send.h"

namespace {

// A transport that keeps what it is given, RTP and RTCP apart; a broken
// one sends nothing.
class Recorder : public IMyRTPTransport {
public:
    int Send(bool rtcp, const void* data, size_t bytes) override
    {
        if (broken) return -1;
        (rtcp ? reports : packets).emplace_back(static_cast<const char*>(data), bytes);
        return static_cast<int>(bytes);
    }
    std::vector<std::string> packets;
    std::vector<std::string> reports;
    bool broken = false;
};

uint16_t seq_of(const std::string& p) { return static_cast<uint16_t>(uint8_t(p[2]) << 8 | uint8_t(p[3])); }
uint32_t u32_at(const std::string& p, size_t at)
{
    return uint32_t(uint8_t(p[at])) << 24 | uint32_t(uint8_t(p[at + 1])) << 16 | uint32_t(uint8_t(p[at + 2])) << 8 |
           uint8_t(p[at + 3]);
}

class LiveSourceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        spMirrorCtrlPtr = std::make_shared<CMirrorCtrl>();
        spMirrorCtrlPtr->stream_headers.store(kSps, sizeof kSps, kPps, sizeof kPps);
    }
    void TearDown() override { spMirrorCtrlPtr.reset(); }

    static constexpr uint8_t kSps[10] = {0x67, 0x64, 0x00, 0x29, 0xac, 0x2c, 0xa5, 0x01, 0xe0, 0x08};
    static constexpr uint8_t kPps[4] = {0x68, 0xeb, 0x8f, 0x2c};
};

TEST_F(LiveSourceTest, SdpMediaTextOfBothTracks)
{
    LiveSource source("live");
    std::string sdp;
    EXPECT_EQ(source.GetSDPMedia(sdp), 0);
    EXPECT_EQ(sdp, "m=video 0 RTP/AVP 98\n"
                   "a=rtpmap:98 H264/90000\n"
                   "a=fmtp:98 profile-level-id=640029;packetization-mode=1;sprop-parameter-sets=Z2QAKawspQHgCA==,aOuPLA==\n"
                   "a=control:track0\n"
                   "m=audio 0 RTP/AVP 101\n"
                   "a=rtpmap:101 MPEG4-GENERIC/44100/2\n"
                   "a=fmtp:101 streamType=5;profile-level-id=1;mode=AAC-hbr;sizelength=13;indexlength=3;"
                   "indexdeltalength=3;config=1210\n"
                   "a=control:track1\n");
}

TEST_F(LiveSourceTest, NothingIsSentBeforeStartOrWhilePaused)
{
    LiveSource source("live");
    auto video = std::make_shared<Recorder>();
    ASSERT_EQ(source.SetTransport("track0", video), 0);
    const char frame[] = "\0\0\0\1\x65 slice";
    EXPECT_EQ(source.Play(0, frame, sizeof frame, 0), -1);
    source.Start();
    EXPECT_EQ(source.Play(0, frame, sizeof frame, 0), 0);
    EXPECT_EQ(source.Play(2, frame, sizeof frame, 0), -1) << "no third track";
    source.Pause();
    EXPECT_EQ(source.Play(0, frame, sizeof frame, 0), -1);
    source.Stop();
    EXPECT_EQ(source.Play(0, frame, sizeof frame, 0), -1);
    EXPECT_EQ(video->packets.size(), 1u);
}

TEST_F(LiveSourceTest, TrackNamesMatchTracks)
{
    LiveSource source("live");
    auto t = std::make_shared<Recorder>();
    EXPECT_EQ(source.SetTransport("track0", t), 0);
    EXPECT_EQ(source.SetTransport("track1", t), 0);
    for (const char* name : {"track2", "track", "", "video0", "tra0"}) EXPECT_EQ(source.SetTransport(name, t), -1) << name;
}

// The rtptime RTP-Info gives a track of `source` (what its PLAY counts from).
uint32_t rtptime_of(const LiveSource& source, int track)
{
    char info[512];
    source.GetRTPInfo("rtsp://box/live", info, sizeof info);
    const std::string text(info), key = "track" + std::to_string(track) + ";";
    const size_t at = text.find("rtptime=", text.find(key));
    return at == std::string::npos ? 0 : uint32_t(std::strtoul(text.c_str() + at + 8, nullptr, 10));
}

TEST_F(LiveSourceTest, VideoOnlyClientGetsVideoAndAudioIsPackedAndDropped)
{
    LiveSource source("live");
    auto video = std::make_shared<Recorder>();
    source.SetTransport("track0", video);
    source.Start();
    const char au[] = "\0\0\0\1\x65 picture";
    const char aac[] = "\xff\xf1\x50\x80\x02\x1f\xfc audio";
    EXPECT_EQ(source.Play(1, aac, sizeof aac - 1, 1024), 0);
    EXPECT_EQ(source.Play(0, au, sizeof au - 1, 3000), 0);
    ASSERT_EQ(video->packets.size(), 1u);
    const std::string& p = video->packets[0];
    EXPECT_EQ(uint8_t(p[1]), 0x80 | 98) << "marker and payload type 98";
    EXPECT_EQ(u32_at(p, 4), rtptime_of(source, 0) + 3000u) << "3000 after the time of the PLAY";
    EXPECT_EQ(u32_at(p, 8), source.Ssrc(0));
    EXPECT_EQ(p.substr(12), std::string(au + 4, sizeof au - 5));
    EXPECT_EQ(source.NextSequence(1), 1) << "the audio frame was packed";
}

TEST_F(LiveSourceTest, TwoClientsHaveTheirOwnSsrcsAndSequences)
{
    LiveSource a("live"), b("live");
    EXPECT_NE(a.Ssrc(0), b.Ssrc(0));
    EXPECT_NE(a.Ssrc(1), b.Ssrc(1));
    EXPECT_NE(a.Ssrc(0), a.Ssrc(1));
    // Each track's timestamps begin at a random time, never 0 (players take
    // an RTP-Info time of 0 for none).
    char info[512];
    a.GetRTPInfo("rtsp://box/live", info, sizeof info);
    unsigned t0 = 0, t1 = 0;
    ASSERT_EQ(sscanf(info, "url=rtsp://box/live/track0;seq=0;rtptime=%u,url=rtsp://box/live/track1;seq=0;rtptime=%u",
                     &t0, &t1),
              2)
        << info;
    EXPECT_NE(t0, 0u);
    EXPECT_NE(t1, 0u);
    EXPECT_NE(t0, t1);
    EXPECT_NE(rtptime_of(b, 0), t0);
}

TEST_F(LiveSourceTest, RtpInfoAfterPauseAndPlayContinuesTheSequence)
{
    LiveSource source("live");
    auto video = std::make_shared<Recorder>();
    source.SetTransport("track0", video);
    source.Start();
    const char au[] = "\0\0\0\1\x41 p";
    for (int i = 0; i < 3; ++i) source.Play(0, au, sizeof au - 1, i * 3000);
    ASSERT_EQ(video->packets.size(), 3u);
    EXPECT_EQ(seq_of(video->packets[0]), 0);
    EXPECT_EQ(seq_of(video->packets[2]), 2);
    const uint32_t t0 = rtptime_of(source, 0), t1 = rtptime_of(source, 1);
    source.Pause();
    source.Start();
    char info[512];
    source.GetRTPInfo("rtsp://box/live", info, sizeof info);
    EXPECT_EQ(std::string(info), "url=rtsp://box/live/track0;seq=3;rtptime=" + std::to_string(t0) +
                                     ",url=rtsp://box/live/track1;seq=0;rtptime=" + std::to_string(t1));
    // A long URI is cut at the buffer, never past it.
    char small[40];
    memset(small, 'x', sizeof small);
    source.GetRTPInfo(std::string(600, 'u').c_str(), small, 32);
    EXPECT_EQ(strlen(small), 31u);
    EXPECT_EQ(small[39], 'x');
}

using Clock = std::chrono::steady_clock;

int64_t us_between(Clock::time_point a, Clock::time_point b)
{
    return std::chrono::duration_cast<std::chrono::microseconds>(b - a).count();
}

// Timestamps count steady-clock time since each client's PLAY: a client that
// started later gets a lower timestamp for the same frame, by the time
// between the two starts.
TEST_F(LiveSourceTest, TimestampsCountFromEachClientsStart)
{
    LiveSource early("live"), late("live");
    const Clock::time_point e0 = Clock::now();
    early.Start();
    const Clock::time_point e1 = Clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const Clock::time_point l0 = Clock::now();
    late.Start();
    const Clock::time_point l1 = Clock::now();

    const Clock::time_point v0 = Clock::now();
    const uint32_t ve = calc_video_timestamp(&early, Clock::now()), vl = calc_video_timestamp(&late, Clock::now());
    const uint32_t ae = calc_audio_timestamp(&early, Clock::now()), al = calc_audio_timestamp(&late, Clock::now());
    const Clock::time_point v1 = Clock::now();

    // Each: elapsed microseconds x 90 / 1000 (44100 / 1000000), bounded by
    // the clock readings around the calls.
    EXPECT_GE(int64_t(ve), us_between(e1, v0) * 90 / 1000 - 1);
    EXPECT_LE(int64_t(ve), us_between(e0, v1) * 90 / 1000 + 1);
    EXPECT_GE(int64_t(vl), us_between(l1, v0) * 90 / 1000 - 1);
    EXPECT_LE(int64_t(vl), us_between(l0, v1) * 90 / 1000 + 1);
    EXPECT_GE(int64_t(ae), us_between(e1, v0) * 44100 / 1000000 - 1);
    EXPECT_LE(int64_t(ae), us_between(e0, v1) * 44100 / 1000000 + 1);
    EXPECT_GE(int64_t(al), us_between(l1, v0) * 44100 / 1000000 - 1);
    EXPECT_LE(int64_t(al), us_between(l0, v1) * 44100 / 1000000 + 1);
    EXPECT_GE(ve - vl, 300u * 90 - 1) << "at least the 300 ms between the starts";
    EXPECT_EQ(early.video_frames, 1u);
    EXPECT_EQ(early.audio_frames, 1u);

    // A new start begins again at about 0.
    const Clock::time_point r0 = Clock::now();
    early.Start();
    const uint32_t again = calc_video_timestamp(&early, Clock::now());
    EXPECT_LE(int64_t(again), us_between(r0, Clock::now()) * 90 / 1000 + 1);
    EXPECT_EQ(early.video_frames, 1u);
}

// A picture is stamped with the time it was taken, however late it is
// sent: two pictures sent together keep the 30 ms between them, and one
// taken before the PLAY counts as taken at it.
TEST_F(LiveSourceTest, PicturesAreStampedWithTheTimeTheyWereTaken)
{
    LiveSource source("live");
    source.Start();
    const Clock::time_point start = source.start_time;
    EXPECT_EQ(calc_video_timestamp(&source, start + std::chrono::milliseconds(100)), 9000u);
    EXPECT_EQ(calc_video_timestamp(&source, start + std::chrono::milliseconds(130)), 11700u);
    EXPECT_EQ(calc_video_timestamp(&source, start - std::chrono::milliseconds(5)), 0u);
    EXPECT_EQ(source.video_frames, 3u);
}

// An AAC frame is stamped with the time it is heard at on the box, however
// late it is sent. Frames heard at one time (sound that came too late to be
// played goes just before what is played next) follow each other 256
// samples apart; the frames after them, heard at their own times, are
// pushed on only until those times are past theirs, then stamped by them
// again: nothing stays ahead. (Times in whole samples at 44100 Hz.)
TEST_F(LiveSourceTest, SoundFramesAreStampedWithTheTimeTheyAreHeardAt)
{
    LiveSource source("live");
    source.Start();
    const auto at_sample = [&](int64_t sample) {
        // One microsecond past the sample's time: it counts as that sample.
        return source.start_time + std::chrono::microseconds(sample * 1000000 / 44100 + 1);
    };
    const auto stamp = [&](int64_t sample) {
        const uint32_t t = calc_audio_timestamp(&source, at_sample(sample));
        source.last_audio_timestamp = t;
        return t;
    };
    EXPECT_EQ(stamp(4410), 4410u) << "100 ms after the PLAY";
    // Five frames heard at one time, 200 ms after the PLAY.
    for (uint32_t expected : {8820u, 9076u, 9332u, 9588u, 9844u}) EXPECT_EQ(stamp(8820), expected);
    // Then the frames played, from that time on, 1024 samples apart.
    for (auto [heard, expected] : {std::pair{8820, 10100u}, {9844, 10356u}, {10868, 10868u}, {11892, 11892u},
                                   {12916, 12916u}})
        EXPECT_EQ(stamp(heard), expected) << "heard at sample " << heard;
    EXPECT_EQ(source.audio_frames, 11u);
    // Sound from before the PLAY counts as heard at it.
    LiveSource other("live");
    other.Start();
    EXPECT_EQ(calc_audio_timestamp(&other, other.start_time - std::chrono::milliseconds(5)), 0u);
}

// A client's sender reports and goodbyes, read by tshark: the counts are
// those of the RTP packets the transport carried.
TEST_F(LiveSourceTest, SenderReportsAndGoodbyeAsTsharkReadsThem)
{
    LiveSource source("rtsp://box/live");
    auto video = std::make_shared<Recorder>(), audio = std::make_shared<Recorder>();
    source.SetTransport("track0", video);
    source.SetTransport("track1", audio);
    source.Start();
    const std::string au = std::string("\0\0\0\1\x65", 5) + std::string(3000, 'v'); // three packets
    ASSERT_EQ(source.Play(0, au.data(), static_cast<int>(au.size()), 9000), 0);
    ASSERT_EQ(video->packets.size(), 3u);
    size_t octets = 0;
    for (const std::string& p : video->packets) octets += p.size() - 12;

    // The first report goes at once; one a millisecond later is not due (the
    // interval is at least half of the 2.5 s minimum over e - 3/2); one after
    // ten seconds is.
    EXPECT_EQ(source.SendRTCP(0, 100000), 0);
    EXPECT_EQ(source.SendRTCP(0, 100001), 0);
    ASSERT_EQ(video->reports.size(), 1u);
    EXPECT_EQ(source.SendRTCP(0, 110000), 0);
    ASSERT_EQ(video->reports.size(), 2u);
    EXPECT_EQ(source.SendBye(), 0);
    ASSERT_EQ(video->reports.size(), 3u);
    ASSERT_EQ(audio->reports.size(), 1u) << "a goodbye on the audio track too";
    EXPECT_TRUE(audio->packets.empty());

    if (!installed("tshark")) GTEST_SKIP() << "tshark is not installed";
    TempDir dir;
    std::vector<std::string> datagrams = video->reports;
    datagrams.push_back(audio->reports[0]);
    std::string file = dir.write("rtcp.pcap", pcap_file::udp(datagrams));
    ProgramRun run = run_program({"tshark", "-r", file, "-d", "udp.port==5005,rtcp", "-T", "fields", "-e",
                                  "rtcp.pt", "-e", "rtcp.senderssrc", "-e", "rtcp.sender.packetcount", "-e",
                                  "rtcp.sender.octetcount", "-e", "rtcp.sdes.text", "-e", "rtcp.ssrc.identifier",
                                  "-E", "occurrence=f"});
    ASSERT_EQ(run.status, 0) << run.err;
    char video_ssrc[16], audio_ssrc[16];
    snprintf(video_ssrc, sizeof video_ssrc, "0x%08x", source.Ssrc(0));
    snprintf(audio_ssrc, sizeof audio_ssrc, "0x%08x", source.Ssrc(1));
    const std::string report_line = "200\t" + std::string(video_ssrc) + "\t3\t" + std::to_string(octets) + "\tRTSPServer\t";
    std::vector<std::string> lines;
    for (size_t at = 0; at < run.out.size();) {
        size_t end = run.out.find('\n', at);
        if (end == std::string::npos) end = run.out.size();
        lines.push_back(run.out.substr(at, end - at));
        at = end + 1;
    }
    ASSERT_EQ(lines.size(), 4u) << run.out;
    EXPECT_EQ(lines[0].rfind(report_line, 0), 0u) << lines[0] << "\nwanted " << report_line;
    EXPECT_EQ(lines[1].rfind(report_line, 0), 0u) << lines[1];
    EXPECT_EQ(lines[2], "203\t\t\t\t\t" + std::string(video_ssrc)) << run.out;
    EXPECT_EQ(lines[3], "203\t\t\t\t\t" + std::string(audio_ssrc)) << run.out;
}

TEST_F(LiveSourceTest, NoRtcpWithoutTrackOrTransport)
{
    LiveSource source("live");
    EXPECT_EQ(source.SendRTCP(0, 1000), -1) << "no transport yet";
    EXPECT_EQ(source.SendRTCP(2, 1000), -1) << "no third track";
    EXPECT_EQ(source.SendRTCP(-1, 1000), -1);
    EXPECT_EQ(source.SendBye(), 0) << "nobody to say goodbye to";
    auto broken = std::make_shared<Recorder>();
    broken->broken = true;
    source.SetTransport("track0", broken);
    EXPECT_EQ(source.SendRTCP(0, 1000), -1);
    EXPECT_EQ(source.SendBye(), -1);
}

} // namespace
