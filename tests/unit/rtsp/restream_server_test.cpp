// The restreaming server on the box's port 554, in a network namespace of
// the test's own: ffprobe and ffmpeg as its clients, and a plain socket
// client where a request must be made by hand.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/loopback_peer.h"
#include "common/media_tools.h"
#include "common/temp_dir.h"
#include "common/wait_until.h"
#include "main.h"
#include "rtsp/rtsp_send.h"
#include "rtsp/rtsp_server.h"
#include "thread_util.h"
#include "common/text_match.h"

namespace {

using namespace std::chrono_literals;

const std::string kUrl = "rtsp://127.0.0.1/live";

// Test media made by ffmpeg: H.264 access units (parameter sets before
// every key frame) and ADTS AAC frames at 44100 Hz, 2 channels.
struct Media {
    std::vector<std::string> units;
    std::vector<std::string> aac;
    std::string sps, pps;
};

bool make_media(const TempDir& dir, Media* m)
{
    const std::string video = dir.path("in.h264"), audio = dir.path("in.aac");
    if (!make_stream(video, "h264", "testsrc2=s=160x96:r=30", 60, 30)) return false;
    for (const auto& unit : probe_access_units(video)) m->units.emplace_back(unit.begin(), unit.end());
    if (run_program({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                     "sine=frequency=440:sample_rate=44100", "-ac", "2", "-t", "2", "-c:a", "aac", "-b:a", "128k",
                     "-f", "adts", audio})
            .status != 0)
        return false;
    const std::string adts = TempDir::read_file(audio);
    for (size_t at = 0; at + 7 <= adts.size();) {
        const size_t length = (size_t(uint8_t(adts[at + 3]) & 3) << 11) | (size_t(uint8_t(adts[at + 4])) << 3) |
                              (uint8_t(adts[at + 5]) >> 5);
        if (length < 7 || at + length > adts.size()) return false;
        m->aac.push_back(adts.substr(at, length));
        at += length;
    }
    for (const std::string& nal : nal_units(m->units.empty() ? "" : m->units[0])) {
        if ((nal[0] & 31) == 7 && m->sps.empty()) m->sps = nal;
        if ((nal[0] & 31) == 8 && m->pps.empty()) m->pps = nal;
    }
    return m->units.size() == 60 && !m->aac.empty() && !m->sps.empty() && !m->pps.empty();
}

// Stands in for the encoder's and the AAC encoder's output threads: while
// a client plays, queues the next access unit every 10 ms and, once audio
// may flow, the next AAC frame, from the first of each.
class Feeder {
public:
    explicit Feeder(const Media& m) : media_(m), thread_([this] { run(); }) {}
    ~Feeder()
    {
        stop_ = true;
        thread_.join();
    }
    int video_fed() const { return video_.load(); }

private:
    void run()
    {
        size_t audio = 0;
        while (!stop_.load()) {
            if (g_rtsp_server_start_play.load()) {
                const std::string& unit = media_.units[video_ % media_.units.size()];
                if (queue_frame(g_rtsp_h264_pool, g_rtsp_h264_queue, unit.data(), unit.size())) ++video_;
                if (g_rtsp_audio_start.load()) {
                    const std::string& frame = media_.aac[audio % media_.aac.size()];
                    if (queue_frame(g_rtsp_aac_pool, g_rtsp_aac_queue, frame.data(), frame.size())) ++audio;
                }
            }
            std::this_thread::sleep_for(10ms);
        }
    }

    const Media& media_;
    std::atomic<bool> stop_{false};
    std::atomic<int> video_{0};
    std::thread thread_;
};

// RTSP by hand on a plain socket: requests and their replies, and the
// interleaved frames that come between.
class Client {
public:
    Client() : fd_(loopback::connect_tcp(554)) {}
    ~Client()
    {
        if (fd_ >= 0) close(fd_);
    }
    bool connected() const { return fd_ >= 0; }

    // Sends a request (CSeq added) and returns its reply's head and body;
    // interleaved frames read meanwhile are kept.
    // The session of the last SETUP goes with every later request that
    // names none.
    std::string request(const std::string& method, const std::string& uri, const std::string& headers = "")
    {
        std::string text = method + " " + uri + " RTSP/1.0\r\nCSeq: " + std::to_string(++cseq_) + "\r\n" + headers;
        if (!session_.empty() && headers.find("Session:") == std::string::npos) text += "Session: " + session_ + "\r\n";
        if (!loopback::write_all(fd_, text + "\r\n")) return "";
        std::string answer = reply();
        if (method == "SETUP" && status(answer) == 200) session_ = header(answer, "Session");
        return answer;
    }
    // One request on a connection of its own (a refusal may end the
    // connection): the reply's status.
    static int once(const std::string& method, const std::string& uri, const std::string& headers = "")
    {
        Client c;
        return status(c.request(method, uri, headers));
    }
    static int status(const std::string& reply) { return reply.size() > 12 ? std::stoi(reply.substr(9, 3)) : -1; }
    static std::string header(const std::string& reply, const std::string& name)
    {
        std::vector<std::string> m = text_match::search(reply, "\r\n" + name + ": ([^\r;]*)");
        return m.empty() ? "" : m[1];
    }
    // The RTP timestamps a PLAY reply gives for the start of each track,
    // neither track having sent a packet yet.
    static bool rtp_times(const std::string& play, unsigned rtptime[2])
    {
        const size_t at = play.find("RTP-Info: ");
        return at != std::string::npos &&
               sscanf(play.c_str() + at,
                      ("RTP-Info: url=" + kUrl + "/track0;seq=0;rtptime=%u,url=" + kUrl + "/track1;seq=0;rtptime=%u")
                          .c_str(),
                      &rtptime[0], &rtptime[1]) == 2;
    }

    // The next interleaved frame: its channel and payload; false when none
    // came before the socket's time-out.
    bool frame(int* channel, std::string* payload)
    {
        for (;;) {
            if (buffer_.size() >= 4 && buffer_[0] == '$') {
                const size_t length = size_t(uint8_t(buffer_[2])) << 8 | uint8_t(buffer_[3]);
                if (buffer_.size() >= 4 + length) {
                    *channel = uint8_t(buffer_[1]);
                    *payload = buffer_.substr(4, length);
                    buffer_.erase(0, 4 + length);
                    return true;
                }
            } else if (!buffer_.empty() && buffer_[0] != '$') {
                return false; // a reply where a frame should be
            }
            if (!fill()) return false;
        }
    }

private:
    bool fill()
    {
        char chunk[65536];
        ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0) return false;
        buffer_.append(chunk, static_cast<size_t>(n));
        return true;
    }

    std::string reply()
    {
        for (;;) {
            // Interleaved frames before the reply are put aside.
            while (buffer_.size() >= 4 && buffer_[0] == '$') {
                const size_t length = size_t(uint8_t(buffer_[2])) << 8 | uint8_t(buffer_[3]);
                if (buffer_.size() < 4 + length) break;
                buffer_.erase(0, 4 + length);
            }
            const size_t end = buffer_.find("\r\n\r\n");
            if (!buffer_.empty() && buffer_[0] != '$' && end != std::string::npos) {
                size_t body = 0;
                std::vector<std::string> m = text_match::search(buffer_.substr(0, end + 4), "Content-Length: (\\d+)");
                if (!m.empty()) body = std::stoul(m[1]);
                if (buffer_.size() >= end + 4 + body) {
                    std::string whole = buffer_.substr(0, end + 4 + body);
                    buffer_.erase(0, end + 4 + body);
                    return whole;
                }
            }
            if (!fill()) return "";
        }
    }

    int fd_;
    int cseq_ = 0;
    std::string session_;
    std::string buffer_;
};

// The timestamp of an RTP packet.
uint32_t rtp_timestamp(const std::string& packet)
{
    return uint32_t(uint8_t(packet[4])) << 24 | uint32_t(uint8_t(packet[5])) << 16 |
           uint32_t(uint8_t(packet[6])) << 8 | uint8_t(packet[7]);
}

size_t clients_in_table()
{
    std::lock_guard<ThreadLocker> lock(g_rtsp_server_locker);
    return g_client_ip_media_map.size();
}

class RtspServer : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (!have_ffmpeg()) return;
        dir_ = new TempDir;
        media_ = new Media;
        if (!make_media(*dir_, media_)) return;
        spMirrorCtrlPtr = std::make_shared<CMirrorCtrl>();
        rtsp_server_options().check_interval_ms = 50;
        server_ = new std::thread(rtsp_server_thread);
        loopback::wait_until([] { return rtsp_server_listener() != nullptr; });
    }
    static void TearDownTestSuite()
    {
        if (server_) {
            spMirrorCtrlPtr->quit_flag = 1;
            wake_sleepers();
            server_->join();
            delete server_;
            server_ = nullptr;
        }
        // The send threads see the quit flag within their 10 ms sleep; the
        // frame pools they give back to outlive them.
        EXPECT_TRUE(wait_until([] { return send_threads_running() == 0; }));
        delete media_;
        delete dir_;
    }
    void SetUp() override
    {
        if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
        ASSERT_NE(rtsp_server_listener(), nullptr) << "the server did not start on port 554";
        // Clients of earlier tests are gone; the stream has not begun.
        ASSERT_TRUE(wait_until([] { return clients_in_table() == 0; }));
        // What an earlier test queued and no client took is not this test's.
        DataPacket stale;
        while (g_rtsp_h264_queue.pop(stale)) stale.release();
        while (g_rtsp_aac_queue.pop(stale)) stale.release();
        g_rtsp_audio_start = 0;
        rtsp_server_options().alive_timeout_ms = 65000;
        spMirrorCtrlPtr->stream_headers.store(reinterpret_cast<const uint8_t*>(media_->sps.data()),
                                              static_cast<int>(media_->sps.size()),
                                              reinterpret_cast<const uint8_t*>(media_->pps.data()),
                                              static_cast<int>(media_->pps.size()));
    }

    static TempDir* dir_;
    static Media* media_;
    static std::thread* server_;
};

TempDir* RtspServer::dir_ = nullptr;
Media* RtspServer::media_ = nullptr;
std::thread* RtspServer::server_ = nullptr;

const std::string kTcp0 = "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n";
const std::string kTcp2 = "Transport: RTP/AVP/TCP;unicast;interleaved=2-3\r\n";

TEST_F(RtspServer, DescribeBeforeTheFirstSpsIsRefused)
{
    // Also after an SDP was made: the encoder started again and has not
    // found its new stream headers yet.
    spMirrorCtrlPtr->stream_headers.clear();
    Client c;
    EXPECT_EQ(Client::status(c.request("DESCRIBE", kUrl)), 400);
}

// The SDP's parameter sets are the encoder's current ones: made again once
// the encoder has new stream headers. The reply names the base its track
// controls resolve against.
TEST_F(RtspServer, DescribeFollowsTheStreamHeadersAndNamesItsBase)
{
    const uint8_t pps[] = {0x68, 0xee, 0x3c, 0x80};
    const uint8_t first[] = {0x67, 0x64, 0x00, 0x29};
    const uint8_t second[] = {0x67, 0x42, 0x00, 0x1f};
    spMirrorCtrlPtr->stream_headers.store(first, sizeof first, pps, sizeof pps);
    std::string reply = Client().request("DESCRIBE", kUrl);
    EXPECT_NE(reply.find("sprop-parameter-sets=Z2QAKQ==,aO48gA==\n"), std::string::npos) << reply;
    EXPECT_EQ(Client::header(reply, "Content-Base"), "rtsp://127.0.0.1/live/");
    spMirrorCtrlPtr->stream_headers.clear();
    spMirrorCtrlPtr->stream_headers.store(second, sizeof second, pps, sizeof pps);
    reply = Client().request("DESCRIBE", "rtsp://127.0.0.1:554/live");
    EXPECT_NE(reply.find("sprop-parameter-sets=Z0IAHw==,aO48gA==\n"), std::string::npos) << reply;
    EXPECT_EQ(Client::header(reply, "Content-Base"), "rtsp://127.0.0.1:554/live/");
}

TEST_F(RtspServer, FfprobeSeesTheVideoAndAudioTracksOverTcpAndUdp)
{
    Feeder feeder(*media_);
    for (const char* transport : {"tcp", "udp"}) {
        ProgramRun run = run_program({"ffprobe", "-v", "error", "-rtsp_transport", transport, "-show_entries",
                                      "stream=codec_name,width,height,sample_rate,channels", "-of", "csv=p=0", kUrl});
        EXPECT_EQ(run.status, 0) << transport << run.err;
        EXPECT_EQ(run.out, "h264,160,96\naac,44100,2\n") << transport << run.err;
    }
}

TEST_F(RtspServer, FfmpegReceivesTheQueuedFramesByteForByte)
{
    Feeder feeder(*media_);
    const std::string video = dir_->path("out.h264"), audio = dir_->path("out.aac");
    ProgramRun run = run_program({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-rtsp_transport",
                                  "tcp", "-i", kUrl, "-map", "0:v", "-c", "copy", "-frames:v", "40", "-f", "h264",
                                  video, "-map", "0:a", "-c", "copy", "-frames:a", "40", "-f", "data", audio});
    ASSERT_EQ(run.status, 0) << run.err;

    // The video is the queued access units from the first, as NAL units.
    std::vector<std::string> expected;
    for (size_t i = 0; i < 40; ++i)
        for (const std::string& nal : nal_units(media_->units[i % media_->units.size()])) expected.push_back(nal);
    std::vector<std::string> got = nal_units(TempDir::read_file(video));
    ASSERT_GE(got.size(), expected.size());
    got.resize(expected.size());
    EXPECT_TRUE(got == expected) << "the copy differs from what was queued";

    // The audio frames as queued, without their ADTS headers: an RTP access
    // unit is the raw frame, its stream described by the SDP's config.
    std::string frames;
    for (size_t i = 0; i < 40; ++i) frames += media_->aac[i].substr(7);
    const std::string received = TempDir::read_file(audio);
    EXPECT_EQ(received.size(), frames.size());
    EXPECT_TRUE(received == frames) << "the audio differs from what was queued";
}

// Payload types and channels as set up, timestamps from about 0 at PLAY,
// and audio only after video that begins with an SPS went out.
TEST_F(RtspServer, InterleavedPacketsOfBothTracks)
{
    Client c;
    ASSERT_TRUE(c.connected());
    std::string sdp = c.request("DESCRIBE", kUrl);
    EXPECT_EQ(Client::status(sdp), 200);
    EXPECT_NE(sdp.find("m=video 0 RTP/AVP 98\n"), std::string::npos) << sdp;
    EXPECT_NE(sdp.find("m=audio 0 RTP/AVP 101\na=rtpmap:101 MPEG4-GENERIC/44100/2\n"), std::string::npos) << sdp;
    EXPECT_EQ(Client::status(c.request("SETUP", kUrl + "/track0", kTcp0)), 200);
    EXPECT_EQ(Client::status(c.request("SETUP", kUrl + "/track1", kTcp2)), 200);

    // Nothing is taken from the queue while nobody plays.
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(queue_frame(g_rtsp_h264_pool, g_rtsp_h264_queue, media_->units[i + 1].data(),
                                media_->units[i + 1].size()));
    std::this_thread::sleep_for(100ms);
    DataPacket held;
    int waiting = 0;
    while (g_rtsp_h264_queue.pop(held)) ++waiting;
    held.release();
    EXPECT_EQ(waiting, 3);

    std::string play = c.request("PLAY", kUrl);
    ASSERT_EQ(Client::status(play), 200);
    EXPECT_EQ(Client::header(play, "RTP-Info"), "url=" + kUrl + "/track0");
    // Each track counts from its own time of the PLAY, given in RTP-Info.
    unsigned rtptime[2] = {0, 0};
    ASSERT_TRUE(Client::rtp_times(play, rtptime)) << play;

    // Audio queued before any video goes nowhere, and a unit without an
    // SPS neither opens the way nor is sent: the client begins with a key
    // frame.
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 5; ++i)
        queue_frame(g_rtsp_aac_pool, g_rtsp_aac_queue, media_->aac[i].data(), media_->aac[i].size());
    ASSERT_TRUE(queue_frame(g_rtsp_h264_pool, g_rtsp_h264_queue, media_->units[1].data(), media_->units[1].size()));
    int channel = -1;
    std::string packet;
    auto check = [&](const std::string& p) {
        ASSERT_GE(p.size(), 12u);
        const double since_play_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() + 1;
        if (channel == 0) {
            EXPECT_EQ(uint8_t(p[1]) & 0x7f, 98);
            EXPECT_LE(rtp_timestamp(p) - rtptime[0], uint32_t(since_play_s * 90000)) << "from about the PLAY";
        } else {
            EXPECT_EQ(channel, 2);
            EXPECT_EQ(uint8_t(p[1]) & 0x7f, 101);
            EXPECT_LE(rtp_timestamp(p) - rtptime[1], uint32_t(since_play_s * 44100));
        }
    };
    // Taken from the queue and let go: its block is back in the pool.
    ASSERT_TRUE(wait_until([] { return g_rtsp_h264_pool.free_count() == H264Pool::block_count; }));
    std::this_thread::sleep_for(100ms); // time enough for audio, were it let through
    ASSERT_TRUE(queue_frame(g_rtsp_h264_pool, g_rtsp_h264_queue, media_->units[0].data(), media_->units[0].size()));
    ASSERT_TRUE(c.frame(&channel, &packet));
    check(packet);
    EXPECT_EQ(channel, 0) << "no audio before the unit with the SPS";
    EXPECT_EQ(packet[12] & 31, 7) << "the first packet is the key frame's, which begins with its SPS";
    EXPECT_EQ(uint16_t(uint8_t(packet[2]) << 8 | uint8_t(packet[3])), 0) << "nothing was sent before it";
    // Then the audio queued long before.
    bool audio = false;
    for (int i = 0; i < 200 && !audio && c.frame(&channel, &packet); ++i) {
        check(packet);
        audio = channel == 2;
    }
    EXPECT_TRUE(audio);
}

// A unit left in the queue from before a client's PLAY (here a key frame
// marked by a filler NAL unit at its end) is an older picture: the client
// begins with the key frame queued after its PLAY.
TEST_F(RtspServer, AClientBeginsWithAKeyFrameQueuedAfterItsPlay)
{
    Client c;
    ASSERT_EQ(Client::status(c.request("DESCRIBE", kUrl)), 200);
    ASSERT_EQ(Client::status(c.request("SETUP", kUrl + "/track0", kTcp0)), 200);
    const std::string stale = media_->units[0] + std::string("\0\0\0\1\x0c\xff\xff\x80", 8);
    ASSERT_TRUE(queue_frame(g_rtsp_h264_pool, g_rtsp_h264_queue, stale.data(), stale.size()));
    ASSERT_EQ(Client::status(c.request("PLAY", kUrl)), 200);
    ASSERT_TRUE(queue_frame(g_rtsp_h264_pool, g_rtsp_h264_queue, media_->units[0].data(), media_->units[0].size()));
    // The NAL unit types of the first unit sent, packet by packet to its
    // marker: one per packet, the fragmented ones' from their headers.
    std::vector<int> types;
    int channel = -1;
    std::string packet;
    do {
        ASSERT_TRUE(c.frame(&channel, &packet));
        ASSERT_GE(packet.size(), 14u);
        const int type = packet[12] & 31;
        if (type == 28) {
            if (packet[13] & 0x80) types.push_back(packet[13] & 31);
        } else {
            types.push_back(type);
        }
    } while (!(uint8_t(packet[1]) & 0x80));
    std::vector<int> expected;
    for (const std::string& nal : nal_units(media_->units[0])) expected.push_back(nal[0] & 31);
    EXPECT_EQ(types, expected);
}

// A client that starts to play while another plays hears nothing before its
// first picture: its sound begins with its key frame, so that a player that
// counts each track from its first packet has the two in step. Nor does it
// get sound heard before its PLAY that comes after that picture (the AAC
// encoder hands a frame on a while after its first sample is heard): its
// sound begins with what it could hear, stamped from its PLAY, not with a
// burst of older sound at its track's start.
TEST_F(RtspServer, AJoiningClientsSoundBeginsWithItsFirstPicture)
{
    using Clock = std::chrono::steady_clock;
    Client first, second;
    for (Client* c : {&first, &second}) {
        ASSERT_EQ(Client::status(c->request("DESCRIBE", kUrl)), 200);
        ASSERT_EQ(Client::status(c->request("SETUP", kUrl + "/track0", kTcp0)), 200);
        ASSERT_EQ(Client::status(c->request("SETUP", kUrl + "/track1", kTcp2)), 200);
    }
    const std::string& key = media_->units[0];
    const auto queue_sound = [&](int frames) {
        for (int i = 0; i < frames; ++i)
            ASSERT_TRUE(queue_frame(g_rtsp_aac_pool, g_rtsp_aac_queue, media_->aac[i].data(), media_->aac[i].size()));
    };
    // The channel of each frame `c` gets until `audio` frames of sound came;
    // the last of them in `sound`.
    const auto channels_until_sound = [](Client& c, int audio, std::string* sound = nullptr) {
        std::vector<int> channels;
        int channel = -1;
        std::string packet;
        while (audio > 0 && channels.size() < 500 && c.frame(&channel, &packet)) {
            channels.push_back(channel);
            audio -= channel == 2;
            if (channel == 2 && sound) *sound = packet;
        }
        return channels;
    };
    ASSERT_EQ(Client::status(first.request("PLAY", kUrl)), 200);
    const Clock::time_point first_played = Clock::now();
    ASSERT_TRUE(queue_frame(g_rtsp_h264_pool, g_rtsp_h264_queue, key.data(), key.size()));
    ASSERT_TRUE(wait_until([] { return g_rtsp_audio_start.load() != 0; }));
    queue_sound(1);
    std::vector<int> channels = channels_until_sound(first, 1);
    ASSERT_FALSE(channels.empty());
    EXPECT_EQ(channels.front(), 0);
    EXPECT_EQ(channels.back(), 2);

    // The second plays; sound goes on, heard by the first only.
    const Clock::time_point asked = Clock::now();
    const std::string play = second.request("PLAY", kUrl);
    const Clock::time_point answered = Clock::now();
    ASSERT_EQ(Client::status(play), 200);
    unsigned rtptime[2] = {0, 0};
    ASSERT_TRUE(Client::rtp_times(play, rtptime)) << play;
    queue_sound(3);
    EXPECT_EQ(channels_until_sound(first, 3), std::vector<int>(3, 2));
    // Its first picture; then two frames heard between the two PLAYs (a
    // third and two thirds of the way: the first's PLAY may have come only
    // a moment before) and one heard 30 ms after the second's: the first
    // gets all three, the second the last only.
    ASSERT_TRUE(queue_frame(g_rtsp_h264_pool, g_rtsp_h264_queue, key.data(), key.size()));
    ASSERT_TRUE(wait_until([] { return g_rtsp_h264_pool.free_count() == H264Pool::block_count; }));
    const Clock::duration between = asked - first_played;
    const Clock::time_point heard[] = {first_played + between / 3, first_played + 2 * between / 3, answered + 30ms};
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(queue_frame(g_rtsp_aac_pool, g_rtsp_aac_queue, media_->aac[i + 1].data(),
                                media_->aac[i + 1].size(), heard[i]));
    channels = channels_until_sound(first, 3);
    EXPECT_EQ(std::count(channels.begin(), channels.end(), 2), 3);
    std::string sound;
    channels = channels_until_sound(second, 1, &sound);
    ASSERT_FALSE(channels.empty());
    EXPECT_EQ(channels.front(), 0) << "sound before the first picture";
    EXPECT_EQ(std::count(channels.begin(), channels.end(), 2), 1) << "only the sound queued after it";
    ASSERT_GE(sound.size(), 12u);
    // The frame heard after its PLAY (the raw frame ends the packet), 30 ms
    // or more of the track's samples after its start: the PLAY came between
    // `asked` and `answered`.
    const std::string after_play = media_->aac[3].substr(7);
    for (int i : {1, 2}) ASSERT_FALSE(media_->aac[i].ends_with(after_play)) << "test frames not told apart";
    const uint32_t stamp = rtp_timestamp(sound) - rtptime[1];
    const auto samples_in = [](Clock::duration d) {
        return uint32_t(std::chrono::duration_cast<std::chrono::microseconds>(d).count() * 44100 / 1000000);
    };
    EXPECT_TRUE(sound.ends_with(after_play)) << "its first sound was heard before its PLAY, stamped " << stamp;
    EXPECT_GE(stamp, samples_in(30ms)) << "its first sound stamped before the sound it could hear";
    EXPECT_LE(stamp, samples_in(answered - asked + 30ms) + 1) << "its first sound stamped after it was heard";
}

TEST_F(RtspServer, SixteenClientsThenRefusedUntilOneLeaves)
{
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 16; ++i) {
        clients.push_back(std::make_unique<Client>());
        ASSERT_EQ(Client::status(clients.back()->request("DESCRIBE", kUrl)), 200) << i;
        ASSERT_EQ(Client::status(clients.back()->request("SETUP", kUrl + "/track0", kTcp0)), 200) << i;
    }
    EXPECT_EQ(Client::once("DESCRIBE", kUrl), 453);
    EXPECT_EQ(Client::once("SETUP", kUrl + "/track0", kTcp0), 453) << "no entry past the limit by SETUP alone either";
    EXPECT_EQ(clients_in_table(), 16u);
    EXPECT_EQ(Client::status(clients[3]->request("TEARDOWN", kUrl)), 200);
    EXPECT_EQ(Client::once("DESCRIBE", kUrl), 200);
}

TEST_F(RtspServer, RequestsOutOfPlaceAreAnswered)
{
    struct Case {
        const char* method;
        std::string uri, headers;
        int status;
    } cases[] = {
        {"OPTIONS", kUrl, "", 200},
        {"DESCRIBE", "rtsp://127.0.0.1/other", "", 400},
        {"DESCRIBE", "rtsp://127.0.0.1/livex", "", 400},
        {"SETUP", "rtsp://127.0.0.1/other/track0", kTcp0, 400},
        {"SETUP", "rtsp://127.0.0.1/live", kTcp0, 400},
        {"PLAY", kUrl, "Session: 12345678\r\n", 454},
        {"PAUSE", kUrl, "Session: 12345678\r\n", 454},
        {"TEARDOWN", kUrl, "Session: 12345678\r\n", 454},
        // A session, but neither an entry nor a User-Agent.
        {"SETUP", kUrl + "/track0", "Session: 12345678\r\n" + kTcp0, 454},
        {"SETUP", kUrl + "/track0", "Transport: RAW/RAW/UDP;unicast\r\n", 461},
        {"GET_PARAMETER", kUrl, "Session: 12345678\r\n", 200},
        {"SET_PARAMETER", kUrl, "Session: 12345678\r\n", 200},
    };
    for (const Case& c : cases) EXPECT_EQ(Client::once(c.method, c.uri, c.headers), c.status) << c.method << " " << c.uri;
    EXPECT_TRUE(wait_until([] { return clients_in_table() == 0; })) << "461 left no entry";

    Client c, agent;
    EXPECT_EQ(Client::status(c.request("SETUP", kUrl + "/track0", kTcp0)), 200);
    EXPECT_EQ(Client::status(agent.request("SETUP", kUrl + "/track0", "Session: 1234\r\nUser-Agent: box\r\n" + kTcp0)),
              200)
        << "a session and a User-Agent make an entry";
    EXPECT_EQ(clients_in_table(), 2u);
    EXPECT_EQ(Client::status(c.request("DESCRIBE", kUrl)), 102) << "already set up";
}

TEST_F(RtspServer, TcpClientsWithoutChannelsGetTheNextPairs)
{
    Client c;
    const std::string tcp = "Transport: RTP/AVP/TCP;unicast\r\n";
    std::string first = c.request("SETUP", kUrl + "/track0", tcp);
    EXPECT_EQ(Client::header(first, "Transport"), "RTP/AVP/TCP");
    EXPECT_NE(first.find("interleaved=0-1"), std::string::npos) << first;
    std::string second = c.request("SETUP", kUrl + "/track1", tcp);
    EXPECT_NE(second.find("interleaved=2-3"), std::string::npos) << second;
}

TEST_F(RtspServer, DestinationOnlyTheClientsOwnAddress)
{
    int rtp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = loopback::address(0);
    ASSERT_EQ(bind(rtp, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    getsockname(rtp, reinterpret_cast<sockaddr*>(&addr), &len);
    const int port = ntohs(addr.sin_port);
    const std::string ports = "client_port=" + std::to_string(port) + "-" + std::to_string(port + 1);

    // A third host (an address of this namespace, not the client's), or a name.
    EXPECT_EQ(Client::once("SETUP", kUrl + "/track0",
                           "Transport: RTP/AVP;unicast;destination=192.168.120.5;" + ports + "\r\n"),
              403);
    EXPECT_EQ(Client::once("SETUP", kUrl + "/track0",
                           "Transport: RTP/AVP;unicast;destination=localhost;" + ports + "\r\n"),
              403);
    EXPECT_TRUE(wait_until([] { return clients_in_table() == 0; })) << "a refused SETUP leaves no entry";
    Client c;
    std::string accepted =
        c.request("SETUP", kUrl + "/track0", "Transport: RTP/AVP;unicast;destination=127.0.0.1;" + ports + "\r\n");
    ASSERT_EQ(Client::status(accepted), 200);
    const std::string transport = accepted.substr(accepted.find("Transport: "));
    const std::vector<std::string> m =
        text_match::search(transport, "RTP/AVP;unicast;" + ports + ";server_port=(\\d+)-(\\d+);destination=127.0.0.1\r\n");
    ASSERT_FALSE(m.empty()) << accepted;
    const int server_rtp = std::stoi(m[1]);
    EXPECT_EQ(server_rtp % 2, 0);
    EXPECT_GE(server_rtp, 50000);
    EXPECT_LE(server_rtp, 55000);
    EXPECT_EQ(std::stoi(m[2]), server_rtp + 1);
    close(rtp);
}

TEST_F(RtspServer, AdvertisedPortsForTheMakersClients)
{
    Client a, b;
    const std::string agent = "User-Agent: DAZI-V2020/1.2\r\n";
    std::string first = a.request("DESCRIBE", kUrl, agent);
    ASSERT_EQ(Client::status(first), 200);
    EXPECT_EQ(Client::header(first, "Port"), "50000");
    EXPECT_EQ(Client::header(first, "Session").size(), 12u);
    EXPECT_EQ(Client::header(a.request("DESCRIBE", kUrl, agent), "Port"), "50000") << "a repeat keeps its port";
    EXPECT_EQ(Client::header(b.request("DESCRIBE", kUrl, agent), "Port"), "50004");
    Client plain;
    EXPECT_EQ(Client::header(plain.request("DESCRIBE", kUrl), "Port"), "") << "other clients get none";
    // TEARDOWN gives it back to the end of the list.
    EXPECT_EQ(Client::status(a.request("TEARDOWN", kUrl, "Session: x\r\n")), 454) << "no entry, but the port goes back";
    Client c;
    EXPECT_EQ(Client::header(c.request("DESCRIBE", kUrl, agent), "Port"), "50008");
}

// A UDP client that says nothing for the silence limit is dropped: its
// media stops and, as it was the last, the producers stop queueing; a client
// that sends GET_PARAMETER stays.
TEST_F(RtspServer, SilentUdpClientIsDropped)
{
    rtsp_server_options().alive_timeout_ms = 3000;
    Feeder feeder(*media_);
    int rtp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = loopback::address(0);
    ASSERT_EQ(bind(rtp, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    getsockname(rtp, reinterpret_cast<sockaddr*>(&addr), &len);
    loopback::set_timeouts(rtp, 10);
    const int port = ntohs(addr.sin_port);

    Client silent;
    auto talker = std::make_unique<Client>();
    const std::string udp =
        "Transport: RTP/AVP;unicast;client_port=" + std::to_string(port) + "-" + std::to_string(port + 1) + "\r\n";
    ASSERT_EQ(Client::status(silent.request("SETUP", kUrl + "/track0", udp)), 200);
    ASSERT_EQ(Client::status(silent.request("PLAY", kUrl)), 200);
    ASSERT_EQ(Client::status(talker->request("SETUP", kUrl + "/track0", kTcp0)), 200);
    ASSERT_EQ(Client::status(talker->request("PLAY", kUrl)), 200);
    char datagram[2048];
    ASSERT_GT(recv(rtp, datagram, sizeof datagram, 0), 12) << "media reaches the UDP client";
    EXPECT_EQ(uint8_t(datagram[1]) & 0x7f, 98);

    std::atomic<bool> talking{true};
    std::thread keep_alive([&] {
        while (talking.load()) {
            talker->request("GET_PARAMETER", kUrl);
            std::this_thread::sleep_for(200ms);
        }
    });
    EXPECT_TRUE(wait_until([] { return clients_in_table() == 1; }, 30s)) << "the silent client is dropped";
    EXPECT_EQ(g_rtsp_server_start_play.load(), 1) << "the talker still plays";
    talking = false;
    keep_alive.join();
    talker.reset(); // gone: the last player
    EXPECT_TRUE(wait_until([] { return clients_in_table() == 0; }, 30s));
    EXPECT_EQ(g_rtsp_server_start_play.load(), 0);
    EXPECT_EQ(Client::status(silent.request("PLAY", kUrl)), 454) << "the silent client's entry is gone";
    close(rtp);
}

} // namespace
