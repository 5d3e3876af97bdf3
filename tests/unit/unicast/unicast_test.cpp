// The unicast casting library in a network of the test's own: H.264 in the
// standard fragment layout (as ffmpeg reads it back), the sending side
// answering an invitation like one of the maker's senders before a stand-in
// of the receiving box, and the receiving side's invitations.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "common/loopback_peer.h"
#include "common/media_tools.h"
#include "common/temp_dir.h"
#include "common/wait_until.h"
#include "unicast/unicast.h"
#include "unicast/unicast_inviter.h"
#include "unicast/unicast_sender.h"
#include "unicast/unicast_stats.h"
#include "unicast/unicast_wire.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

Bytes bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes joined(const unicast_wire::RtpPacket& p)
{
    Bytes d(p.header, p.header + p.header_length);
    d.insert(d.end(), p.payload, p.payload + p.payload_length);
    return d;
}

// A UDP socket on 127.0.0.1 (port 0: any), reading with a time-out.
class Udp {
public:
    explicit Udp(uint16_t port = 0)
    {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in local = loopback::address(port);
        bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
        port_ = static_cast<uint16_t>(loopback::local_port(fd_));
    }
    ~Udp() { close(fd_); }
    uint16_t port() const { return port_; }
    // The next datagram within the time-out; empty without one.
    Bytes next(std::chrono::milliseconds timeout = 10s)
    {
        timeval tv = {static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        Bytes d(70000);
        ssize_t n = recv(fd_, d.data(), d.size(), 0);
        d.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return d;
    }
    void send_to(uint16_t port, const Bytes& d)
    {
        sockaddr_in to = loopback::address(port);
        sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

TEST(UnicastWire, H264UnitsGoInTheStandardFragmentLayout)
{
    // SPS (10 bytes), PPS (4) and an IDR slice of 3001 bytes, as the
    // encoder's unit without its first start code.
    Bytes sps = {0x67, 0x64, 0x00, 0x28, 0xac, 0xd9, 0x40, 0x78, 0x02, 0x27};
    Bytes pps = {0x68, 0xeb, 0xe3, 0xcb};
    Bytes idr(3001);
    idr[0] = 0x65;
    for (size_t i = 1; i < idr.size(); ++i) idr[i] = static_cast<uint8_t>(i * 13 + 1);
    Bytes unit = sps;
    for (uint8_t b : {0, 0, 0, 1}) unit.push_back(b);
    unit.insert(unit.end(), pps.begin(), pps.end());
    for (uint8_t b : {0, 0, 1}) unit.push_back(b); // a 3-byte start code too
    unit.insert(unit.end(), idr.begin(), idr.end());

    uint16_t sequence = 0xfffe;
    std::vector<unicast_wire::RtpPacket> packets;
    unicast_wire::pack_h264(unit.data(), unit.size(), sequence, 0x11223344, 0xaabbccdd, packets);
    // The 3000 bytes after the IDR's NAL header: 1398 + 1398 + 204.
    ASSERT_EQ(packets.size(), 5u);
    EXPECT_EQ(sequence, 3) << "five numbers on from 0xfffe";
    const Bytes rtp = {0x80, 0xe0, 0xff, 0xfe, 0x11, 0x22, 0x33, 0x44, 0xaa, 0xbb, 0xcc, 0xdd};
    Bytes first = rtp;
    first.insert(first.end(), sps.begin(), sps.end());
    EXPECT_EQ(joined(packets[0]), first) << "the SPS alone, payload type 96, marker";
    const Bytes second = joined(packets[1]);
    EXPECT_EQ(second[3], 0xff);
    EXPECT_EQ(Bytes(second.begin() + 12, second.end()), pps);
    // Fragments: indicator F|NRI of 0x65 and type 28 = 0x7c; header S, -, E
    // with type 5; the marker on the last only.
    const uint8_t headers[3] = {0x85, 0x05, 0x45}, markers[3] = {0x60, 0x60, 0xe0};
    const size_t payloads[3] = {1398, 1398, 204};
    size_t at = 1;
    for (int i = 0; i < 3; ++i) {
        Bytes d = joined(packets[2 + i]);
        ASSERT_EQ(d.size(), 14 + payloads[i]) << i;
        EXPECT_EQ(d[1], markers[i]) << i;
        EXPECT_EQ(d[12], 0x7c) << i;
        EXPECT_EQ(d[13], headers[i]) << i;
        EXPECT_EQ(Bytes(d.begin() + 14, d.end()), Bytes(idr.begin() + at, idr.begin() + at + payloads[i])) << i;
        EXPECT_EQ(Bytes(d.begin() + 4, d.begin() + 12), Bytes(rtp.begin() + 4, rtp.end())) << "same time, same source";
        at += payloads[i];
    }

    // A unit that keeps its first start code packs the same.
    Bytes with_code = {0, 0, 0, 1};
    with_code.insert(with_code.end(), unit.begin(), unit.end());
    uint16_t again = 0xfffe;
    std::vector<unicast_wire::RtpPacket> same;
    unicast_wire::pack_h264(with_code.data(), with_code.size(), again, 0x11223344, 0xaabbccdd, same);
    ASSERT_EQ(same.size(), packets.size());
    for (size_t i = 0; i < same.size(); ++i) EXPECT_EQ(joined(same[i]), joined(packets[i])) << i;

    // PCM: whole frames of at most 960 bytes, the clock counting frames.
    Bytes pcm(1920 + 8, 3);
    uint16_t audio_sequence = 7;
    uint32_t clock = 100;
    unicast_wire::pack_pcm(pcm.data(), pcm.size(), audio_sequence, clock, 5, packets);
    ASSERT_EQ(packets.size(), 3u);
    EXPECT_EQ(packets[0].payload_length, 960u);
    EXPECT_EQ(packets[2].payload_length, 8u);
    const Bytes middle = joined(packets[1]);
    EXPECT_EQ(middle[1], 97) << "payload type 97, no marker";
    EXPECT_EQ(Bytes(middle.begin() + 4, middle.begin() + 8), (Bytes{0, 0, 0x01, 0x54})) << "time 100 + 240 frames";
    EXPECT_EQ(clock, 100u + 482u);
}

TEST(UnicastWire, FfmpegDecodesTheStreamItSends)
{
    if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
    TempDir dir;
    // Key frames larger than a datagram, so that they go in fragments.
    const std::string clip = dir.path("clip.h264");
    ASSERT_TRUE(make_stream(clip, "h264", "testsrc2=s=640x360:r=30", 30, 10));
    std::vector<std::vector<uint8_t>> units = probe_access_units(clip);
    ASSERT_EQ(units.size(), 30u);

    // The network is the test's own: the port is free.
    const uint16_t ffmpeg_port = 15004;
    const std::string sdp = dir.write("stream.sdp", "v=0\no=- 0 0 IN IP4 127.0.0.1\ns=box\nc=IN IP4 127.0.0.1\nt=0 0\n"
                                                    "m=video " + std::to_string(ffmpeg_port) + " RTP/AVP 96\n"
                                                    "a=rtpmap:96 H264/90000\na=fmtp:96 packetization-mode=1\n");
    const std::string out = dir.path("frames.nv12");
    Program ffmpeg({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-protocol_whitelist", "file,udp,rtp",
                    "-i", sdp, "-fps_mode", "passthrough", "-frames:v", "30", "-f", "rawvideo", "-pix_fmt", "nv12", "-y", out});
    ASSERT_TRUE(ffmpeg.started());
    // The clip over and over, a unit every 10 ms, until ffmpeg has what it wants.
    Udp sender;
    uint16_t sequence = 0;
    uint32_t timestamp = 0;
    std::vector<unicast_wire::RtpPacket> packets;
    bool ended = wait_until(
        [&] {
            for (const auto& unit : units) {
                unicast_wire::pack_h264(unit.data(), unit.size(), sequence, timestamp, 0x1234, packets);
                timestamp += 3000;
                for (const auto& p : packets) sender.send_to(ffmpeg_port, joined(p));
                std::this_thread::sleep_for(10ms); // paced as a live source
            }
            return !ffmpeg.running();
        },
        60s);
    ASSERT_TRUE(ended) << ffmpeg.err();
    EXPECT_EQ(ffmpeg.wait(), 0) << ffmpeg.err();
    // The pictures are the clip's.
    const std::string decoded = TempDir::read_file(out);
    const std::string reference = ffmpeg_nv12(clip);
    const size_t picture = 640 * 360 * 3 / 2;
    ASSERT_EQ(decoded.size(), 30 * picture);
    ASSERT_EQ(reference.size(), 30 * picture);
    // ffmpeg joins the stream at a key frame and may leave out what comes
    // before its first picture: from there on every picture is the clip's,
    // bit for bit, in order.
    size_t first = 30;
    for (size_t k = 0; k < 30 && first == 30; ++k)
        if (decoded.compare(0, picture, reference, k * picture, picture) == 0) first = k;
    ASSERT_LT(first, 30u) << "the first picture ffmpeg decoded is one of the clip's";
    for (size_t i = 0; i < 30; ++i)
        EXPECT_EQ(decoded.compare(i * picture, picture, reference, (first + i) % 30 * picture, picture), 0) << i;
}

// The receiving box's side of the protocol, written from its tables: it
// reads the sender's frames as they come and, as the box's message server
// does, answers each heartbeat with one (while told to).
class FakeReceivingBox {
public:
    FakeReceivingBox() : listener_(loopback::listen_tcp()) { loopback::set_timeouts(listener_, 10); }
    ~FakeReceivingBox()
    {
        close_connection();
        close(listener_);
    }
    int port() const { return loopback::local_port(listener_); }
    bool accept_sender()
    {
        close_connection();
        conn_ = accept(listener_, nullptr, nullptr);
        if (conn_ < 0) return false;
        loopback::set_timeouts(conn_, 10);
        {
            std::lock_guard<std::mutex> guard(mutex_);
            bodies_.clear();
            closed_ = false;
        }
        reader_ = std::thread([this] { read_frames(); });
        return true;
    }
    // The next frame's body, skipping heartbeats unless asked for; empty
    // when none comes within 10 s.
    std::string next_body(bool heartbeat_too = false)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            if (!changed_.wait_for(lock, 10s, [&] { return !bodies_.empty() || closed_; }) || bodies_.empty())
                return "";
            std::string body = bodies_.front();
            bodies_.pop_front();
            if (heartbeat_too || body != "\x66") return body;
        }
    }
    void send(const std::string& body)
    {
        std::lock_guard<std::mutex> guard(write_mutex_);
        loopback::write_all(conn_, loopback::frame(body));
    }
    void answer_heartbeats(bool on) { answer_ = on; }
    // Whether the sender closed the connection, waiting up to `timeout`.
    bool closed_by_sender(std::chrono::milliseconds timeout)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return closed_; });
    }
    void close_connection()
    {
        if (conn_ < 0) return;
        shutdown(conn_, SHUT_RDWR);
        reader_.join();
        close(conn_);
        conn_ = -1;
    }

private:
    static uint32_t be32(const std::string& s)
    {
        return uint32_t(uint8_t(s[0])) << 24 | uint32_t(uint8_t(s[1])) << 16 | uint32_t(uint8_t(s[2])) << 8 |
               uint8_t(s[3]);
    }
    void read_frames()
    {
        std::string buffer;
        char chunk[4096];
        for (;;) {
            const ssize_t n = recv(conn_, chunk, sizeof chunk, 0);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) break;
            if (n < 0) continue;
            buffer.append(chunk, static_cast<size_t>(n));
            while (buffer.size() >= 4 && buffer.size() >= 4 + be32(buffer)) {
                std::string body = buffer.substr(4, be32(buffer));
                buffer.erase(0, 4 + body.size());
                if (body == "\x66" && answer_.load()) send("\x66");
                std::lock_guard<std::mutex> guard(mutex_);
                bodies_.push_back(body);
                changed_.notify_all();
            }
        }
        std::lock_guard<std::mutex> guard(mutex_);
        closed_ = true;
        changed_.notify_all();
    }

    int listener_ = -1;
    int conn_ = -1;
    std::atomic<bool> answer_{true};
    std::thread reader_;
    std::mutex write_mutex_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::string> bodies_;
    bool closed_ = false;
};

Bytes invitation(uint16_t server_port)
{
    return {'V', 'Q', 'U', 'I', 1, 0, static_cast<uint8_t>(server_port >> 8), static_cast<uint8_t>(server_port)};
}

TEST(UnicastSender, AnInvitingBoxGetsASenderThatSharesWhileTheBoxIsBusy)
{
    FakeReceivingBox box;
    Udp video, audio, inviter;
    UnicastSender::Setup setup;
    setup.name = "hall";
    setup.invite_port = 18001;
    setup.audio_port = audio.port();
    int error = 0;
    std::unique_ptr<UnicastSender> sender = UnicastSender::open(setup, nullptr, &error);
    ASSERT_TRUE(sender) << error;

    // Something else on the port is no invitation.
    inviter.send_to(18001, bytes("VQUI\x01"));
    inviter.send_to(18001, invitation(static_cast<uint16_t>(box.port())));
    ASSERT_TRUE(box.accept_sender());
    // Greeting (plain RTP), capability (no FEC, H.264, classes 1 and 2) and
    // sender information in one frame.
    std::string hello = box.next_body();
    ASSERT_EQ(hello.size(), 56u + 16u + 73u);
    EXPECT_EQ(hello[0], '\x99');
    EXPECT_EQ(hello.substr(1, 55), std::string(55, '\0'));
    EXPECT_EQ(hello.substr(56, 16), std::string("\x98\0\0\0\0\0\0\0\x01\x03\0\0\0\0\0\0", 16));
    const std::string info = hello.substr(72);
    EXPECT_EQ(info[0], '\x30');
    EXPECT_EQ(info.substr(1, 8), std::string("\x80\x07\0\0\x38\x04\0\0", 8)) << "1920 x 1080, little-endian";
    EXPECT_EQ(std::string(info.c_str() + 13), "Multicast Linux Server hall");
    // The box answers the greeting with the video port.
    std::string reply("\x99\0\0\0\0\0\0\0\0\0\0\x0c", 12);
    reply[6] = static_cast<char>(video.port() >> 8);
    reply[7] = static_cast<char>(video.port() & 0xff);
    box.send(reply);
    EXPECT_TRUE(wait_until([&] { return sender->receivers() == 1; }, 10s));

    // Busy: video and audio start.
    sender->set_busy(true);
    EXPECT_EQ(box.next_body(), "\x13\x15");
    const Bytes unit = {0x65, 1, 2, 3};
    const Bytes pcm(1920, 9);
    Bytes got;
    ASSERT_TRUE(wait_until([&] {
        sender->send_video(unit.data(), unit.size());
        got = video.next(100ms);
        return !got.empty();
    }, 10s));
    EXPECT_EQ(got.size(), 12u + 4u);
    EXPECT_EQ(got[1] & 0x7f, 96);
    EXPECT_EQ(Bytes(got.begin() + 12, got.end()), unit);
    ASSERT_EQ(sender->send_audio(pcm.data(), pcm.size()), 0);
    for (int i = 0; i < 2; ++i) {
        got = audio.next();
        ASSERT_EQ(got.size(), 12u + 960u) << i;
        EXPECT_EQ(got[1], 97);
    }

    // The box takes the audio away: none goes out until it asks again.
    box.send("\x16");
    ASSERT_TRUE(wait_until([&] {
        const uint64_t before = sender->stats().audio_datagrams;
        sender->send_audio(pcm.data(), pcm.size());
        return sender->stats().audio_datagrams == before;
    }, 10s));
    while (!audio.next(50ms).empty()) {
    }
    box.send("\x15");
    EXPECT_EQ(box.next_body(), "\x15") << "the start is answered";
    ASSERT_EQ(sender->send_audio(pcm.data(), pcm.size()), 0);
    EXPECT_EQ(audio.next().size(), 12u + 960u);

    // Not busy: audio stop, video stop.
    sender->set_busy(false);
    EXPECT_EQ(box.next_body(), "\x16\x14");
    // Heartbeats keep coming, every 2 s (within the reads' 10 s).
    EXPECT_EQ(box.next_body(true), "\x66");
    EXPECT_EQ(box.next_body(true), "\x66");

    // The box goes away; invited again, the sender comes back.
    box.close_connection();
    ASSERT_TRUE(wait_until([&] { return sender->receivers() == 0; }, 10s));
    inviter.send_to(18001, invitation(static_cast<uint16_t>(box.port())));
    ASSERT_TRUE(box.accept_sender());
    EXPECT_EQ(box.next_body().size(), 56u + 16u + 73u);
    EXPECT_EQ(sender->stats().connections, 2u);

    // The box answers the greeting and then no heartbeat: after 6 s of
    // that the sender lets it go (within its next heartbeat, 2 s later).
    box.answer_heartbeats(false);
    const auto answered = std::chrono::steady_clock::now();
    box.send(reply);
    EXPECT_TRUE(wait_until([&] { return sender->receivers() == 1; }, 10s));
    ASSERT_TRUE(box.closed_by_sender(30s));
    // The sender counts in whole milliseconds: 6 s of its clock can be a
    // part of a millisecond short of 6 s of ours.
    EXPECT_GE(std::chrono::steady_clock::now() - answered, 6s - 1ms);
    EXPECT_TRUE(wait_until([&] { return sender->receivers() == 0; }, 10s));
}

TEST(UnicastInviter, InvitesTheSendingBoxUntilHeartbeatsTick)
{
    Udp sending_box;
    int error = 0;
    std::unique_ptr<UnicastInviter> inviter = UnicastInviter::open("127.0.0.1", sending_box.port(), &error);
    ASSERT_TRUE(inviter) << error;
    // An invitation at once and then every second, naming port 10000.
    const Bytes expected = invitation(10000);
    EXPECT_EQ(sending_box.next(), expected);
    EXPECT_EQ(sending_box.next(), expected);
    // A heartbeat ticked: no invitation for as long as ticks keep coming.
    inviter->tick();
    while (!sending_box.next(50ms).empty()) {
    }
    const uint64_t sent = inviter->invitations();
    EXPECT_TRUE(sending_box.next(3s).empty());
    EXPECT_EQ(inviter->invitations(), sent);
    // Six seconds without a tick: invited again.
    EXPECT_EQ(sending_box.next(10s), expected);
    EXPECT_EQ(UnicastInviter::open("box", 18001, &error), nullptr);
    EXPECT_EQ(error, -1);
}

TEST(UnicastLibrary, TheRecordIsCheckedAndTicksReachTheReceivingRole)
{
    unicast_reset_stats();
    char no_address[] = "192.168.118", sending_box[] = "127.0.0.1";
    VqUnicastParam param = {};
    param.role = UNICAST_ROLE_RECEIVE;
    param.server_ip = no_address;
    EXPECT_EQ(VqUnicastLibInit(&param, 1), -1);
    param.server_ip = sending_box;
    EXPECT_EQ(VqUnicastLibInit(&param, 1), 0);
    EXPECT_EQ(VqUnicastLibInit(&param, 1), -2);
    EXPECT_EQ(UnicastInterface_UpdateSnderTick(), 0);
    UnicastStats stats = unicast_stats();
    EXPECT_EQ(stats.sender_ticks, 1u);
    EXPECT_EQ(stats.server_ip, "127.0.0.1");
    EXPECT_EQ(VqUnicastLibDestroy(), 0);
    EXPECT_EQ(UnicastInterface_UpdateSnderTick(), -1);
    VqUnicastParam bad = {};
    EXPECT_EQ(VqUnicastLibInit(&bad, 1), -1);
    EXPECT_EQ(VqUnicastLibInit(nullptr, 1), -1);
}

} // namespace
