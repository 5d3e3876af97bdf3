/*
 * Packs and unpacks through the rtp_payload API into lists of Packet values, builds H.264 and ADTS
 * inputs, and runs ffmpeg against UDP sockets on 127.0.0.1. Every encoder or decoder here gets
 * kHandler with a Sink as its parameter: sink_alloc and sink_free count buffers, and sink_packet
 * copies each output and returns Sink::result to the codec. FfmpegPeer keeps every ffmpeg file in
 * its temporary directory. through_ffmpeg waits for ffmpeg to bind its port before sending, and
 * from_ffmpeg reads until ffmpeg has exited and the socket stays quiet. Port checks read the Linux
 * /proc/net/udp table.
 */
#pragma once
// Helpers of the RTP payload tests: packing and unpacking into lists of
// packets, and ffmpeg as the peer over UDP on the loopback.
#include "protocol/rtp_packet.h"
#include "protocol/rtp_payload.h"

#include "common/media_tools.h"
#include "common/program.h"
#include "common/temp_dir.h"
#include "common/wait_until.h"
#include "byte_string.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace rtp_test {

// One output of an encoder or decoder. For encoder output, bytes is a whole RTP packet; for
// decoder output, it is the recovered frame, and the header accessors below do not apply.
struct Packet {
    std::string bytes;
    uint32_t timestamp;
    int flags;

    // These read only the fixed header: payload() needs at least 12 bytes and seq() at least 4.
    int marker() const { return static_cast<uint8_t>(bytes[1]) >> 7; }
    uint16_t seq() const { return static_cast<uint16_t>((static_cast<uint8_t>(bytes[2]) << 8) | static_cast<uint8_t>(bytes[3])); }
    // Everything after the fixed 12-byte header; CSRC lists and header extensions are not skipped.
    std::string payload() const { return bytes.substr(12); }
};

// result is returned from every sink_packet call. allocs and frees let pack check that each buffer
// the encoder took was given back.
struct Sink {
    std::vector<Packet> packets;
    int result = 0;
    int allocs = 0, frees = 0;
};

inline void* sink_alloc(void* param, int bytes)
{
    static_cast<Sink*>(param)->allocs++;
    return malloc(bytes);
}

inline void sink_free(void* param, void* packet)
{
    static_cast<Sink*>(param)->frees++;
    free(packet);
}

// The data is copied at once, so the Packet stays valid after the callback returns.
inline int sink_packet(void* param, const void* data, int bytes, uint32_t timestamp, int flags)
{
    auto* s = static_cast<Sink*>(param);
    s->packets.push_back({std::string(static_cast<const char*>(data), bytes), timestamp, flags});
    return s->result;
}

// One handler is shared by every codec here; all state lives in the Sink passed with it.
inline const rtp_payload_t kHandler = {sink_alloc, sink_free, sink_packet};

// Starts sequence numbers at 1000 and timestamps at 0, adding step per frame. Each input must
// return 0, and a failed create gives an empty list after a recorded failure.
inline std::vector<Packet> pack(int pt, const char* name, const std::vector<std::string>& frames, uint32_t step = 3600)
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
    // Checked after destroy, so buffers freed at teardown are counted.
    EXPECT_EQ(sink.allocs, sink.frees);
    return sink.packets;
}

// The return codes of decode_input are ignored, so lost or malformed packets show up only in the
// output and its flags.
inline std::vector<Packet> unpack(int pt, const char* name, const std::vector<Packet>& packets)
{
    Sink sink;
    void* d = rtp_payload_decode_create(pt, name, &kHandler, &sink);
    EXPECT_NE(nullptr, d);
    if (!d) return {};
    for (const Packet& p : packets) rtp_payload_decode_input(d, p.bytes.data(), static_cast<int>(p.bytes.size()));
    rtp_payload_decode_destroy(d);
    return sink.packets;
}

// A unit of size bytes in total, the header byte followed by size - 1 fill bytes, so size must be
// at least 1.
inline std::string nal(int header, size_t size, char fill = 'x')
{
    return std::string(1, static_cast<char>(header)) + std::string(size - 1, fill);
}

inline std::string annexb(const std::vector<std::string>& units)
{
    std::string s;
    for (const std::string& u : units) s += bytes({0, 0, 0, 1}) + u;
    return s;
}

// Each unit follows its size, written as four big-endian bytes.
inline std::string length_prefixed(const std::vector<std::string>& units)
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

inline std::vector<std::string> payloads(const std::vector<Packet>& frames)
{
    std::vector<std::string> out;
    for (const Packet& f : frames) out.push_back(f.bytes);
    return out;
}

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
        // SO_RCVBUFFORCE asks for an 8 MiB receive buffer past the usual limit. It needs
        // privilege, and its result is not checked.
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
        // Sends one datagram; the result is not checked.
        sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    }
};

// Whether some socket is bound to the UDP port on this machine.
// Bytes waiting in the receive queue of the socket bound to the UDP port,
// -1 when there is none.
inline long udp_receive_queue(uint16_t port)
{
    // Each line of /proc/net/udp holds a slot, the local address as hex IP:PORT, the remote
    // address, the state and then tx_queue:rx_queue in hex; the part after that colon is the
    // receive queue.
    std::ifstream in("/proc/net/udp");
    char want[8];
    // Port 5004 becomes ":138C", which is matched against the last five characters of the local
    // address, whatever the IP.
    snprintf(want, sizeof(want), ":%04X", port);
    for (std::string line; std::getline(in, line);) {
        std::istringstream f(line);
        std::string slot, local, remote, state, queues;
        f >> slot >> local >> remote >> state >> queues;
        if (local.size() > 5 && local.substr(local.size() - 5) == want && queues.find(':') != std::string::npos)
            return std::stol(queues.substr(queues.find(':') + 1), nullptr, 16);
    }
    return -1;
}

// The same table and match as udp_receive_queue; true when any local IPv4 socket uses the port.
inline bool udp_port_bound(uint16_t port)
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
inline uint16_t free_port_pair()
{
    // Up to 50 tries; returns 0 when none succeeds.
    for (int tries = 0; tries < 50; ++tries) {
        // The temporary socket closes at the end of this statement. Clearing bit 0 makes the port
        // even, so 40001 becomes 40000, and both p and p + 1 must then be unbound.
        uint16_t p = UdpSocket().port & ~1; // a port the kernel hands out, let go at once
        if (p > 1024 && !udp_port_bound(p) && !udp_port_bound(p + 1)) return p;
    }
    return 0;
}

// Access units of an Annex-B stream made with one delimiter before each.
inline std::vector<std::string> access_units(const std::string& s)
{
    // Each unit runs from a 4-byte start code followed by a type 9 delimiter up to the next such
    // pattern or the end; bytes before the first one are dropped.
    std::vector<std::string> out;
    // Built with an explicit length because the text holds zero bytes.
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
inline std::vector<std::string> adts_frames(const std::string& s, unsigned* config)
{
    std::vector<std::string> out;
    // Walks the ADTS headers and stops at the first length that is shorter than its header or runs
    // past the end.
    for (size_t at = 0; at + 7 <= s.size();) {
        const auto* h = reinterpret_cast<const uint8_t*>(s.data() + at);
        // The 13-bit frame length, header included, spread over bytes 3 to 5.
        size_t length = ((h[3] & 0x03) << 11) | (h[4] << 3) | (h[5] >> 5);
        // protection_absent set means no CRC, so a 7-byte header; otherwise 9.
        size_t header = h[1] & 0x01 ? 7 : 9;
        if (length < header || at + length > s.size()) break;
        // Object type is the 2-bit profile plus 1, followed by the 4-bit sampling index and the
        // 3-bit channel configuration, packed as 5, 4 and 4 bits above three zero bits. AAC LC
        // (2), 44100 Hz (index 4) and mono (1) give 0x1208. config ends up holding the last
        // frame's value and must not be null.
        unsigned object = (h[2] >> 6) + 1, rate = (h[2] >> 2) & 0x0F, channels = ((h[2] & 1) << 2) | (h[3] >> 6);
        *config = (object << 11) | (rate << 7) | (channels << 3);
        out.push_back(s.substr(at + header, length - header));
        at += length;
    }
    return out;
}

// Each test is skipped when ffmpeg is missing.
class FfmpegPeer : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!installed("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
        ASSERT_TRUE(dir.made());
    }

    // Runs ffmpeg quietly with overwrite on and the output path last, and returns that file's
    // contents; a nonzero exit is a test failure.
    std::string make(const std::string& name, const std::vector<std::string>& args)
    {
        std::vector<std::string> all = {"ffmpeg", "-v", "error", "-y"};
        all.insert(all.end(), args.begin(), args.end());
        all.push_back(dir.path(name));
        ProgramRun run = run_program(all);
        EXPECT_EQ(0, run.status) << run.err;
        return TempDir::read_file(dir.path(name));
    }

    // One second of 320×240 video at 25 fps, with no B-frames, a keyframe every 10 frames, and the
    // access unit delimiters that access_units splits on.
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
        // PORT in the media line is replaced by the chosen port before the session lines are put
        // in front.
        std::string media = sdp_media;
        media.replace(media.find("PORT"), 4, std::to_string(port));
        std::string sdp = "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=test\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=" + media;
        std::string sdp_file = dir.write("in.sdp", sdp);
        // ffmpeg may open only files, UDP and RTP; probing is limited to 0.2 s, the stream is
        // copied, and it stops after count frames of the given kind.
        Program ffmpeg({"ffmpeg", "-v", "error", "-y", "-protocol_whitelist", "file,udp,rtp", "-analyzeduration",
                        "200000", "-i", sdp_file, "-c",
                        "copy", "-frames:" + kind, std::to_string(count), "-f", format, dir.path("out")});
        EXPECT_TRUE(ffmpeg.started());
        // Datagrams sent before ffmpeg binds the port would be lost, so sending waits for the
        // bind.
        EXPECT_TRUE(wait_until([&] { return udp_port_bound(port); }, std::chrono::seconds(30)));

        UdpSocket sender;
        Sink sink;
        // Every packet is made before any is sent, starting at sequence 0 and timestamp 0.
        void* e = rtp_payload_encode_create(pt, name, 0, 0x1234, &kHandler, &sink);
        uint32_t ts = 0;
        for (const std::string& f : frames) {
            EXPECT_EQ(0, rtp_payload_encode_input(e, f.data(), static_cast<int>(f.size()), ts));
            ts += step;
        }
        rtp_payload_encode_destroy(e);
        // Never more than 64 KiB waiting for ffmpeg, so that a slow reader
        // on a busy machine loses nothing.
        for (const Packet& p : sink.packets) {
            EXPECT_TRUE(wait_until([&] { return udp_receive_queue(port) < 65536; }, std::chrono::seconds(20)));
            sender.send_to(port, p.bytes);
        }
        // On failure, ffmpeg's errors are printed with the SDP.
        EXPECT_EQ(0, ffmpeg.wait(std::chrono::seconds(60))) << ffmpeg.err() << "\n" << sdp;
        return TempDir::read_file(dir.path("out"));
    }

    // ffmpeg sends the file over RTP to a socket here; every packet is given
    // to the unpacker. Returns the frames and the NAL types of the packets.
    std::vector<Packet> from_ffmpeg(const std::string& input, const std::vector<std::string>& codec_args, int pt,
                                    const char* name, std::vector<int>* first_bytes)
    {
        UdpSocket receiver;
        // -re makes ffmpeg send at the input's own rate.
        std::vector<std::string> args = {"ffmpeg", "-v", "error", "-re", "-i", input};
        args.insert(args.end(), codec_args.begin(), codec_args.end());
        bool format_given = std::find(codec_args.begin(), codec_args.end(), "-f") != codec_args.end();
        args.insert(args.end(), {"-payload_type", std::to_string(pt)});
        if (!format_given) args.insert(args.end(), {"-f", "rtp"});
        args.push_back("rtp://127.0.0.1:" + std::to_string(receiver.port));
        Program ffmpeg(args);
        EXPECT_TRUE(ffmpeg.started());
        Sink sink;
        void* d = rtp_payload_decode_create(pt, name, &kHandler, &sink);
        bool ended = false;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // Polls every 100 ms while ffmpeg runs. Once it is seen to have exited, polls run at 200
        // ms, and the first one that times out with nothing received ends the loop.
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p = {receiver.fd, POLLIN, 0};
            int ready = poll(&p, 1, ended ? 200 : 100);
            if (ready > 0) {
                char buffer[65536];
                ssize_t n = recv(receiver.fd, buffer, sizeof(buffer), 0);
                // In H.264 packets, the byte after a 12-byte header is the NAL or aggregation
                // header.
                if (n > 12 && first_bytes) first_bytes->push_back(static_cast<uint8_t>(buffer[12]));
                if (n > 0) {
                    // Every datagram must decode without error.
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

} // namespace rtp_test
