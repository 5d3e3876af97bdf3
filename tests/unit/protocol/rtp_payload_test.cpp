#include "protocol/rtp_packet.h"
#include "protocol/rtp_payload.h"

#include "common/program.h"
#include "common/temp_dir.h"
#include "common/wait_until.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Packet {
    std::string bytes;
    uint32_t timestamp;
    int flags;

    int marker() const { return static_cast<uint8_t>(bytes[1]) >> 7; }
    uint16_t seq() const { return static_cast<uint16_t>((static_cast<uint8_t>(bytes[2]) << 8) | static_cast<uint8_t>(bytes[3])); }
    std::string payload() const { return bytes.substr(12); }
};

struct Sink {
    std::vector<Packet> packets;
    int result = 0;
    int allocs = 0, frees = 0;
};

void* sink_alloc(void* param, int bytes)
{
    static_cast<Sink*>(param)->allocs++;
    return malloc(bytes);
}

void sink_free(void* param, void* packet)
{
    static_cast<Sink*>(param)->frees++;
    free(packet);
}

int sink_packet(void* param, const void* data, int bytes, uint32_t timestamp, int flags)
{
    auto* s = static_cast<Sink*>(param);
    s->packets.push_back({std::string(static_cast<const char*>(data), bytes), timestamp, flags});
    return s->result;
}

const rtp_payload_t kHandler = {sink_alloc, sink_free, sink_packet};

std::vector<Packet> pack(int pt, const char* name, const std::vector<std::string>& frames, uint32_t step = 3600)
{
    Sink sink;
    void* e = rtp_payload_encode_create(pt, name, 1000, 0x12345678, &kHandler, &sink);
    EXPECT_NE(nullptr, e);
    if (!e) return {};
    uint32_t ts = 0;
    for (const std::string& f : frames) {
        EXPECT_EQ(0, rtp_payload_encode_input(e, f.data(), static_cast<int>(f.size()), ts));
        ts += step;
    }
    rtp_payload_encode_destroy(e);
    EXPECT_EQ(sink.allocs, sink.frees);
    return sink.packets;
}

std::vector<Packet> unpack(int pt, const char* name, const std::vector<Packet>& packets)
{
    Sink sink;
    void* d = rtp_payload_decode_create(pt, name, &kHandler, &sink);
    EXPECT_NE(nullptr, d);
    if (!d) return {};
    for (const Packet& p : packets) rtp_payload_decode_input(d, p.bytes.data(), static_cast<int>(p.bytes.size()));
    rtp_payload_decode_destroy(d);
    return sink.packets;
}

std::string bytes(std::initializer_list<int> list)
{
    std::string s;
    for (int b : list) s.push_back(static_cast<char>(b));
    return s;
}

std::string nal(int header, size_t size, char fill = 'x')
{
    return std::string(1, static_cast<char>(header)) + std::string(size - 1, fill);
}

std::string annexb(const std::vector<std::string>& units)
{
    std::string s;
    for (const std::string& u : units) s += bytes({0, 0, 0, 1}) + u;
    return s;
}

std::string length_prefixed(const std::vector<std::string>& units)
{
    std::string s;
    for (const std::string& u : units) {
        uint32_t n = static_cast<uint32_t>(u.size());
        s += bytes({static_cast<int>(n >> 24), static_cast<int>((n >> 16) & 0xFF), static_cast<int>((n >> 8) & 0xFF),
                    static_cast<int>(n & 0xFF)}) +
             u;
    }
    return s;
}

TEST(RtpH264Packer, SingleUnitAndFuABoundary)
{
    auto one = pack(98, "H264", {annexb({nal(0x65, 1422)})});
    ASSERT_EQ(1u, one.size());
    EXPECT_EQ(1434u, one[0].bytes.size());
    EXPECT_EQ(1, one[0].marker());
    EXPECT_EQ(nal(0x65, 1422), one[0].payload());

    auto two = pack(98, "H264", {annexb({nal(0x65, 1423)})});
    ASSERT_EQ(2u, two.size());
    EXPECT_EQ(1434u, two[0].bytes.size()); // 12 + 2 + 1420
    EXPECT_EQ(16u, two[1].bytes.size());   // 12 + 2 + 2
    EXPECT_EQ(bytes({0x7C, 0x85}), two[0].payload().substr(0, 2)); // NRI 3, type 28; S, type 5
    EXPECT_EQ(bytes({0x7C, 0x45}), two[1].payload().substr(0, 2)); // E
    EXPECT_EQ(0, two[0].marker());
    EXPECT_EQ(1, two[1].marker());
    EXPECT_EQ(1000, two[0].seq());
    EXPECT_EQ(1001, two[1].seq());
    EXPECT_EQ(98, static_cast<uint8_t>(two[0].bytes[1]) & 0x7F);
}

TEST(RtpH264Packer, IdrWithParameterSetsInBothForms)
{
    const std::vector<std::string> units = {nal(0x67, 20), nal(0x68, 6), nal(0x65, 3000)};
    auto from_annexb = pack(98, "h264", {annexb(units)});
    auto from_prefixed = pack(98, "H264", {length_prefixed(units)});
    ASSERT_EQ(5u, from_annexb.size()); // SPS, PPS, three FU-A
    ASSERT_EQ(from_annexb.size(), from_prefixed.size());
    for (size_t i = 0; i < from_annexb.size(); ++i) {
        EXPECT_EQ(from_annexb[i].bytes, from_prefixed[i].bytes) << i;
        EXPECT_EQ(i + 1 == from_annexb.size() ? 1 : 0, from_annexb[i].marker()) << i;
    }
    EXPECT_EQ(units[0], from_annexb[0].payload());
    // A frame that ends with a parameter set carries no marker.
    auto sps_last = pack(98, "H264", {annexb({nal(0x65, 10), nal(0x67, 10)})});
    ASSERT_EQ(2u, sps_last.size());
    EXPECT_EQ(0, sps_last[0].marker());
    EXPECT_EQ(0, sps_last[1].marker());
    // Trailing zeros are trimmed, a 3-byte start code works, and no start code gives nothing.
    auto trimmed = pack(98, "H264", {bytes({0, 0, 1, 0x41, 1, 2, 0, 0, 0, 0, 1, 0x41, 3})});
    ASSERT_EQ(2u, trimmed.size());
    EXPECT_EQ(bytes({0x41, 1, 2}), trimmed[0].payload());
    EXPECT_TRUE(pack(98, "H264", {std::string(10, '\x55')}).empty());
}

TEST(RtpAacPacker, FragmentsCarryTheWholeSize)
{
    auto p = pack(101, "MPEG4-GENERIC", {std::string(2000, 'a')}, 1024);
    ASSERT_EQ(2u, p.size());
    EXPECT_EQ(1434u, p[0].bytes.size());
    EXPECT_EQ(598u, p[1].bytes.size());
    const std::string au_header = bytes({0x00, 0x10, 2000 >> 5, (2000 & 0x1F) << 3});
    EXPECT_EQ(au_header, p[0].payload().substr(0, 4));
    EXPECT_EQ(au_header, p[1].payload().substr(0, 4));
    EXPECT_EQ(0, p[0].marker());
    EXPECT_EQ(1, p[1].marker());
    auto single = pack(101, "mpeg4-generic", {std::string(300, 'b')});
    ASSERT_EQ(1u, single.size());
    EXPECT_EQ(316u, single[0].bytes.size());
    EXPECT_EQ(1, single[0].marker());

    // An AU-size field of 13 bits cannot hold more than 8191.
    Sink sink;
    void* e = rtp_payload_encode_create(101, "mpeg4-generic", 0, 1, &kHandler, &sink);
    std::string big(8192, 'c');
    EXPECT_EQ(-22, rtp_payload_encode_input(e, big.data(), 8192, 0));
    EXPECT_TRUE(sink.packets.empty());
    EXPECT_EQ(0, rtp_payload_encode_input(e, big.data(), 8191, 0));
    rtp_payload_encode_destroy(e);
}

TEST(RtpPayload, RegistryAndPacketSize)
{
    rtp_payload_delegate_t a, b;
    ASSERT_EQ(0, rtp_payload_find(98, "h264", &a));
    ASSERT_EQ(0, rtp_payload_find(98, "H264", &b));
    EXPECT_EQ(a.encoder, b.encoder);
    ASSERT_EQ(0, rtp_payload_find(101, "MPEG4-GENERIC", &a));
    ASSERT_EQ(0, rtp_payload_find(101, "mpeg4-generic", &b));
    EXPECT_EQ(a.decoder, b.decoder);
    EXPECT_EQ(-1, rtp_payload_find(96, nullptr, &a));
    EXPECT_EQ(-1, rtp_payload_find(96, "", &a));
    EXPECT_EQ(-1, rtp_payload_find(97, "NOPE", &a));
    EXPECT_EQ(nullptr, rtp_payload_encode_create(96, nullptr, 0, 0, &kHandler, nullptr));

    EXPECT_EQ(1434, rtp_packet_getsize());
    EXPECT_EQ(564, rtp_packet_setsize(100));
    auto small = pack(98, "H264", {annexb({nal(0x65, 600)})});
    ASSERT_EQ(2u, small.size());
    EXPECT_EQ(564u, small[0].bytes.size());
    EXPECT_EQ(1434, rtp_packet_setsize(1434));
}

TEST(RtpPayload, CallbackResultStopsTheFrame)
{
    Sink sink;
    sink.result = 5;
    void* e = rtp_payload_encode_create(98, "H264", 7, 1, &kHandler, &sink);
    std::string frame = annexb({nal(0x65, 5000)});
    EXPECT_EQ(5, rtp_payload_encode_input(e, frame.data(), static_cast<int>(frame.size()), 90));
    EXPECT_EQ(1u, sink.packets.size());
    uint16_t seq = 0;
    uint32_t ts = 0;
    rtp_payload_encode_getinfo(e, &seq, &ts);
    EXPECT_EQ(8, seq);
    EXPECT_EQ(90u, ts);
    rtp_payload_encode_destroy(e);
}

std::vector<std::string> payloads(const std::vector<Packet>& frames)
{
    std::vector<std::string> out;
    for (const Packet& f : frames) out.push_back(f.bytes);
    return out;
}

TEST(RtpUnpackers, RoundTripH264AndAac)
{
    const std::vector<std::string> units = {nal(0x67, 20), nal(0x68, 6), nal(0x65, 3000), nal(0x06, 2)};
    auto h264 = unpack(98, "H264", pack(98, "H264", {annexb(units), annexb({nal(0x41, 1500)})}));
    EXPECT_EQ((std::vector<std::string>{units[0], units[1], units[2], units[3], nal(0x41, 1500)}), payloads(h264));
    EXPECT_EQ(0u, h264[2].timestamp);
    EXPECT_EQ(3600u, h264[4].timestamp);

    const std::vector<std::string> aus = {std::string(2000, 'a'), std::string(100, 'b'), std::string(5000, 'c')};
    auto aac = unpack(101, "mpeg4-generic", pack(101, "mpeg4-generic", aus, 1024));
    EXPECT_EQ(aus, payloads(aac));
    EXPECT_EQ(2048u, aac[2].timestamp);
}

TEST(RtpUnpackers, H264LossAndAggregation)
{
    auto packets = pack(98, "H264", {annexb({nal(0x65, 3000)}), annexb({nal(0x41, 100)}), annexb({nal(0x41, 200)})});
    ASSERT_EQ(5u, packets.size());
    // The middle fragment is lost: that unit is dropped, the next carries the flag.
    std::vector<Packet> lossy = {packets[0], packets[2], packets[3], packets[4]};
    auto frames = unpack(98, "H264", lossy);
    ASSERT_EQ(2u, frames.size());
    EXPECT_EQ(nal(0x41, 100), frames[0].bytes);
    EXPECT_EQ(RTP_PAYLOAD_FLAG_PACKET_LOST, frames[0].flags);
    EXPECT_EQ(0, frames[1].flags);

    // STAP-A with two units; a unit size of 1 is malformed.
    std::string stap = bytes({0x80, 98, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0x78, 0, 3, 0x67, 1, 2, 0, 2, 0x68, 9});
    Sink sink;
    void* d = rtp_payload_decode_create(98, "H264", &kHandler, &sink);
    EXPECT_EQ(0, rtp_payload_decode_input(d, stap.data(), static_cast<int>(stap.size())));
    std::string bad = stap;
    bad[3] = 2;
    bad[14] = 1;
    EXPECT_EQ(-22, rtp_payload_decode_input(d, bad.data(), static_cast<int>(bad.size())));
    EXPECT_EQ(-22, rtp_payload_decode_input(d, "\x80", 1));
    rtp_payload_decode_destroy(d);
    EXPECT_EQ((std::vector<std::string>{bytes({0x67, 1, 2}), bytes({0x68, 9})}), payloads(sink.packets));
}

// ---- Against ffmpeg over UDP on the loopback ------------------------------

// A UDP socket on 127.0.0.1 with a port of its own.
struct UdpSocket {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    uint16_t port = 0;
    UdpSocket()
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(a);
        int size = 8 << 20;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size));
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
            getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
            port = ntohs(a.sin_port);
    }
    ~UdpSocket() { close(fd); }
    void send_to(uint16_t to, const std::string& data) const
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(to);
        sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    }
};

// Whether some socket is bound to the UDP port on this machine.
bool udp_port_bound(uint16_t port)
{
    std::ifstream in("/proc/net/udp");
    char want[8];
    snprintf(want, sizeof(want), ":%04X", port);
    for (std::string line; std::getline(in, line);) {
        std::istringstream f(line);
        std::string slot, local;
        f >> slot >> local;
        if (local.size() > 5 && local.substr(local.size() - 5) == want) return true;
    }
    return false;
}

// An even port pair nobody holds (the RTP port and the next one for RTCP).
uint16_t free_port_pair()
{
    for (int tries = 0; tries < 50; ++tries) {
        uint16_t p = UdpSocket().port & ~1; // a port the kernel hands out, let go at once
        if (p > 1024 && !udp_port_bound(p) && !udp_port_bound(p + 1)) return p;
    }
    return 0;
}

// Splits Annex-B data into NAL units without start codes and trailing zeros.
std::vector<std::string> nal_units(const std::string& s)
{
    std::vector<std::string> out;
    size_t at = s.find(std::string("\0\0\1", 3));
    while (at != std::string::npos) {
        size_t start = at + 3;
        size_t next = s.find(std::string("\0\0\1", 3), start);
        size_t end = next == std::string::npos ? s.size() : next;
        while (end > start && s[end - 1] == 0) --end;
        out.push_back(s.substr(start, end - start));
        at = next;
    }
    return out;
}

// Access units of an Annex-B stream made with one delimiter before each.
std::vector<std::string> access_units(const std::string& s)
{
    std::vector<std::string> out;
    const std::string aud("\0\0\0\1\x09", 5);
    size_t at = s.find(aud);
    while (at != std::string::npos) {
        size_t next = s.find(aud, at + 5);
        out.push_back(s.substr(at, (next == std::string::npos ? s.size() : next) - at));
        at = next;
    }
    return out;
}

// Raw AAC frames of an ADTS stream, and the stream's AudioSpecificConfig.
std::vector<std::string> adts_frames(const std::string& s, unsigned* config)
{
    std::vector<std::string> out;
    for (size_t at = 0; at + 7 <= s.size();) {
        const auto* h = reinterpret_cast<const uint8_t*>(s.data() + at);
        size_t length = ((h[3] & 0x03) << 11) | (h[4] << 3) | (h[5] >> 5);
        size_t header = h[1] & 0x01 ? 7 : 9;
        if (length < header || at + length > s.size()) break;
        unsigned object = (h[2] >> 6) + 1, rate = (h[2] >> 2) & 0x0F, channels = ((h[2] & 1) << 2) | (h[3] >> 6);
        *config = (object << 11) | (rate << 7) | (channels << 3);
        out.push_back(s.substr(at + header, length - header));
        at += length;
    }
    return out;
}

class FfmpegPeer : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!installed("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
        ASSERT_TRUE(dir.made());
    }

    std::string make(const std::string& name, const std::vector<std::string>& args)
    {
        std::vector<std::string> all = {"ffmpeg", "-v", "error", "-y"};
        all.insert(all.end(), args.begin(), args.end());
        all.push_back(dir.path(name));
        ProgramRun run = run_program(all);
        EXPECT_EQ(0, run.status) << run.err;
        return TempDir::read_file(dir.path(name));
    }

    std::string h264_stream()
    {
        return make("in.h264", {"-f", "lavfi", "-i", "testsrc2=s=320x240:r=25", "-t", "1", "-c:v", "libx264",
                                "-preset", "ultrafast", "-bf", "0", "-g", "10", "-x264-params", "aud=1", "-f",
                                "h264"});
    }

    std::string adts_stream()
    {
        return make("in.aac", {"-f", "lavfi", "-i", "sine=r=44100:f=440", "-t", "1", "-c:a", "aac", "-f", "adts"});
    }

    // Packs the frames here and has ffmpeg read them from UDP as the SDP
    // says, copying `count` frames into a file of the given format.
    std::string through_ffmpeg(const std::string& sdp_media, int pt, const char* name,
                               const std::vector<std::string>& frames, uint32_t step, const std::string& kind,
                               int count, const std::string& format)
    {
        uint16_t port = free_port_pair();
        if (port == 0) {
            ADD_FAILURE() << "no free port";
            return "";
        }
        std::string media = sdp_media;
        media.replace(media.find("PORT"), 4, std::to_string(port));
        std::string sdp = "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=test\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=" + media;
        std::string sdp_file = dir.write("in.sdp", sdp);
        Program ffmpeg({"ffmpeg", "-v", "error", "-y", "-protocol_whitelist", "file,udp,rtp", "-analyzeduration",
                        "200000", "-i", sdp_file, "-c",
                        "copy", "-frames:" + kind, std::to_string(count), "-f", format, dir.path("out")});
        EXPECT_TRUE(ffmpeg.started());
        EXPECT_TRUE(wait_until([&] { return udp_port_bound(port); }, std::chrono::seconds(30)));

        UdpSocket sender;
        Sink sink;
        void* e = rtp_payload_encode_create(pt, name, 0, 0x1234, &kHandler, &sink);
        uint32_t ts = 0;
        for (const std::string& f : frames) {
            EXPECT_EQ(0, rtp_payload_encode_input(e, f.data(), static_cast<int>(f.size()), ts));
            ts += step;
        }
        rtp_payload_encode_destroy(e);
        for (const Packet& p : sink.packets) sender.send_to(port, p.bytes);
        EXPECT_EQ(0, ffmpeg.wait(std::chrono::seconds(60))) << ffmpeg.err() << "\n" << sdp;
        return TempDir::read_file(dir.path("out"));
    }

    // ffmpeg sends the file over RTP to a socket here; every packet is given
    // to the unpacker. Returns the frames and the NAL types of the packets.
    std::vector<Packet> from_ffmpeg(const std::string& input, const std::vector<std::string>& codec_args, int pt,
                                    const char* name, std::vector<int>* first_bytes)
    {
        UdpSocket receiver;
        std::vector<std::string> args = {"ffmpeg", "-v", "error", "-re", "-i", input};
        args.insert(args.end(), codec_args.begin(), codec_args.end());
        args.insert(args.end(), {"-payload_type", std::to_string(pt), "-f", "rtp",
                                 "rtp://127.0.0.1:" + std::to_string(receiver.port)});
        Program ffmpeg(args);
        EXPECT_TRUE(ffmpeg.started());
        Sink sink;
        void* d = rtp_payload_decode_create(pt, name, &kHandler, &sink);
        bool ended = false;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p = {receiver.fd, POLLIN, 0};
            int ready = poll(&p, 1, ended ? 200 : 100);
            if (ready > 0) {
                char buffer[65536];
                ssize_t n = recv(receiver.fd, buffer, sizeof(buffer), 0);
                if (n > 12 && first_bytes) first_bytes->push_back(static_cast<uint8_t>(buffer[12]));
                if (n > 0) {
                    EXPECT_EQ(0, rtp_payload_decode_input(d, buffer, static_cast<int>(n)));
                }
                continue;
            }
            if (ended) break; // ffmpeg is done and nothing more came
            ended = !ffmpeg.running();
        }
        EXPECT_EQ(0, ffmpeg.wait(std::chrono::seconds(10))) << ffmpeg.err();
        rtp_payload_decode_destroy(d);
        return sink.packets;
    }

    TempDir dir;
};

TEST_F(FfmpegPeer, FfmpegReadsOurH264)
{
    std::vector<std::string> frames = access_units(h264_stream());
    ASSERT_EQ(25u, frames.size());
    // ffmpeg writes a frame when the next one begins: one more is sent.
    std::string out = through_ffmpeg("video PORT RTP/AVP 98\r\na=rtpmap:98 H264/90000\r\na=fmtp:98 packetization-mode=1\r\n",
                                     98, "H264", frames, 3600, "v", 24, "h264");
    std::vector<std::string> expected;
    for (size_t i = 0; i < 24; ++i)
        for (const std::string& u : nal_units(frames[i])) expected.push_back(u);
    std::vector<std::string> got = nal_units(out);
    ASSERT_EQ(expected.size(), got.size());
    EXPECT_TRUE(expected == got);
    // Some units were larger than a packet: the FU-A path was taken.
    size_t largest = 0;
    for (const std::string& u : expected) largest = std::max(largest, u.size());
    EXPECT_GT(largest, 1422u);
}

TEST_F(FfmpegPeer, FfmpegReadsOurAac)
{
    unsigned config = 0;
    std::vector<std::string> frames = adts_frames(adts_stream(), &config);
    ASSERT_GT(frames.size(), 40u);
    char fmtp[160];
    snprintf(fmtp, sizeof(fmtp),
             "a=fmtp:101 streamtype=5;profile-level-id=15;mode=AAC-hbr;config=%04X;sizelength=13;indexlength=3;"
             "indexdeltalength=3\r\n",
             config);
    std::string out = through_ffmpeg("audio PORT RTP/AVP 101\r\na=rtpmap:101 MPEG4-GENERIC/44100/1\r\n" + std::string(fmtp),
                                     101, "MPEG4-GENERIC", frames, 1024, "a", static_cast<int>(frames.size()), "adts");
    unsigned ignored = 0;
    std::vector<std::string> got = adts_frames(out, &ignored);
    ASSERT_EQ(frames.size(), got.size());
    EXPECT_TRUE(frames == got);
}

TEST_F(FfmpegPeer, OurUnpackerReadsFfmpegH264)
{
    std::string stream = h264_stream();
    std::string file = dir.write("send.h264", stream);
    std::vector<int> first_bytes;
    auto frames = from_ffmpeg(file, {"-c", "copy"}, 98, "H264", &first_bytes);
    std::vector<std::string> expected;
    for (const std::string& u : nal_units(stream))
        if ((u[0] & 0x1F) != 9) expected.push_back(u); // ffmpeg does not send delimiters
    std::vector<std::string> got;
    for (const Packet& f : frames) {
        if ((f.bytes[0] & 0x1F) != 9) got.push_back(f.bytes);
    }
    ASSERT_EQ(expected.size(), got.size());
    EXPECT_TRUE(expected == got);
    int staps = 0, fus = 0;
    for (int b : first_bytes) {
        staps += (b & 0x1F) == 24;
        fus += (b & 0x1F) == 28;
    }
    EXPECT_GT(staps, 0); // ffmpeg aggregates the parameter sets
    EXPECT_GT(fus, 0);
    for (const Packet& f : frames) EXPECT_EQ(0, f.flags);
}

TEST_F(FfmpegPeer, OurUnpackerReadsFfmpegAac)
{
    // The RTP muxer wants the set-up in the container: an MP4 file, whose
    // frames ffmpeg also copies into ADTS to give the expected ones.
    make("send.m4a", {"-f", "lavfi", "-i", "sine=r=44100:f=440", "-t", "1", "-c:a", "aac"});
    std::string file = dir.path("send.m4a");
    unsigned config = 0;
    std::vector<std::string> expected = adts_frames(make("copy.aac", {"-i", file, "-c", "copy", "-f", "adts"}), &config);
    auto frames = from_ffmpeg(file, {"-c", "copy"}, 101, "mpeg4-generic", nullptr);
    // ffmpeg puts several frames in a packet and does not send its last,
    // partly filled one: what came is the start of the file's frames.
    ASSERT_GE(frames.size() + 12, expected.size());
    ASSERT_LE(frames.size(), expected.size());
    expected.resize(frames.size());
    EXPECT_TRUE(expected == payloads(frames));
}

} // namespace
