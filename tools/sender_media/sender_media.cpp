/*
 * Builds the datagrams a casting sender puts on the wire and sends them at their time. Video
 * frames become either plain RTP, numbered through one RtpStream, or FEC datagrams from one
 * FecEncoder kept for the whole stream; audio blocks go out the same two ways. send_video and
 * send_audio each pace against a steady clock read once at their start, so a slow send does not
 * shift later frames. Every datagram goes through a DatagramSender, whose connected UDP socket is
 * opened once in its constructor.
 */
#include "sender_media.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "protocol/mpeg_pes.h"

namespace sender_media {

namespace {

constexpr uint8_t kFragmentIndicator = 0x7C; // NRI 3, type 28
constexpr uint8_t kFragmentStart = 0x80;
constexpr uint8_t kFragmentEnd = 0x40;

// Writes the 12-byte fixed RTP header big-endian, with no CSRC or extension. The sequence number
// is taken and then advanced in `stream`, so each call uses one number, and the uint16_t wraps
// from 65535 to 0.
std::string rtp_header(uint8_t payload_type, bool marker, uint32_t timestamp, RtpStream& stream)
{
    std::string h(12, '\0');
    h[0] = static_cast<char>(0x80); // version 2
    h[1] = static_cast<char>((marker ? 0x80 : 0) | (payload_type & 0x7F));
    const uint16_t seq = stream.sequence++;
    h[2] = static_cast<char>(seq >> 8);
    h[3] = static_cast<char>(seq);
    for (int i = 0; i < 4; ++i) {
        h[4 + i] = static_cast<char>(timestamp >> (24 - 8 * i));
        h[8 + i] = static_cast<char>(stream.ssrc >> (24 - 8 * i));
    }
    return h;
}

// Bytes of the start code the frame begins with (0 when none).
size_t leading_start_code(const std::string& frame)
{
    size_t zeros = 0;
    while (zeros < frame.size() && frame[zeros] == 0) ++zeros;
    // Two or more zeros followed by a 1 make a start code, so 00 00 01 gives 3 and 00 00 00 01
    // gives 4; zeros not ended by a 1 give 0 and the frame is sent whole.
    if (zeros >= 2 && zeros < frame.size() && frame[zeros] == 1) return zeros + 1;
    return 0;
}

void pace(std::chrono::steady_clock::time_point start, double seconds)
{
    // A time already past returns at once, so frames that fell behind go out back to back until
    // the schedule is met again.
    std::this_thread::sleep_until(start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                              std::chrono::duration<double>(seconds)));
}

} // namespace

std::vector<std::string> split_access_units(const std::string& stream, VideoCodec codec)
{
    std::vector<std::string> units;
    const auto* data = reinterpret_cast<const uint8_t*>(stream.data());
    size_t at = 0;
    while (at < stream.size()) {
        int vcl = 0;
        int next = codec == VideoCodec::kH264 ? mpeg_h264_find_new_access_unit(data + at, stream.size() - at, &vcl)
                                              : mpeg_h265_find_new_access_unit(data + at, stream.size() - at, &vcl);
        // A result of 0 or less means no further access unit begins in the rest, which then
        // becomes the last unit.
        const size_t end = next > 0 ? at + static_cast<size_t>(next) : stream.size();
        units.push_back(stream.substr(at, end - at));
        at = end;
    }
    return units;
}

std::vector<std::string> rtp_video_datagrams(const std::string& frame, uint32_t timestamp, RtpStream& stream,
                                             size_t max_payload)
{
    std::vector<std::string> datagrams;
    const std::string unit = frame.substr(leading_start_code(frame));
    // A frame that is only a start code leaves nothing and yields no datagram.
    if (unit.empty()) return datagrams;
    if (unit.size() <= max_payload) {
        datagrams.push_back(rtp_header(stream.payload_type, true, timestamp, stream) + unit);
        return datagrams;
    }
    // One fragment sequence for the whole frame; two bytes of fragment
    // headers come before each piece.
    const size_t piece = max_payload - 2;
    // Example: a 3000-byte unit with max_payload 1400 gives pieces of 1398 bytes at 0, 1398 and
    // 2796; the last is 204 bytes, and only it sets the end bit and the RTP marker.
    for (size_t at = 0; at < unit.size(); at += piece) {
        const bool first = at == 0, last = at + piece >= unit.size();
        std::string d = rtp_header(stream.payload_type, last, timestamp, stream);
        d.push_back(static_cast<char>(kFragmentIndicator));
        d.push_back(static_cast<char>((first ? kFragmentStart : 0) | (last ? kFragmentEnd : 0)));
        // The unit's own NAL header is not taken out, so the first piece begins with it.
        d.append(unit, at, piece);
        datagrams.push_back(std::move(d));
    }
    return datagrams;
}

std::string rtp_audio_datagram(const std::string& pcm, uint32_t timestamp, RtpStream& stream)
{
    return rtp_header(stream.payload_type, false, timestamp, stream) + pcm;
}

std::vector<std::string> fec_datagrams(FecEncoder& encoder, const std::string& frame)
{
    std::vector<std::string> datagrams;
    encoder.encode(reinterpret_cast<const uint8_t*>(frame.data()), frame.size(),
                   [&](const uint8_t* d, size_t n) { datagrams.emplace_back(reinterpret_cast<const char*>(d), n); });
    return datagrams;
}

DatagramSender::DatagramSender(const std::string& host, int port, const std::string& local_ip)
{
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    // On any failure the constructor returns with fd_ still -1, so ok() is false and every send()
    // returns false.
    if (inet_pton(AF_INET, host.c_str(), &to.sin_addr) != 1) return;
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    int size = 4 * 1024 * 1024;
    // A failure of setsockopt is ignored and the default buffer stays.
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    if (!local_ip.empty()) {
        sockaddr_in local = {};
        local.sin_family = AF_INET;
        if (inet_pton(AF_INET, local_ip.c_str(), &local.sin_addr) != 1 ||
            bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            close(fd);
            return;
        }
    }
    // Connecting fixes the peer, so plain send() is used and an ICMP port-unreachable shows up as
    // ECONNREFUSED on a later send.
    if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        close(fd);
        return;
    }
    fd_ = fd;
}

DatagramSender::~DatagramSender()
{
    if (fd_ >= 0) close(fd_);
}

bool DatagramSender::send(const std::string& datagram)
{
    if (fd_ < 0) return false;
    for (;;) {
        ssize_t n = ::send(fd_, datagram.data(), datagram.size(), 0);
        if (n == static_cast<ssize_t>(datagram.size())) return true;
        // The far end is not listening yet (an ICMP error came back): that
        // datagram is lost, as on a network; the next one is tried.
        if (n < 0 && errno == ECONNREFUSED) return true;
        if (n < 0 && errno == EINTR) continue;
        // A short send or any other error counts as failure.
        return false;
    }
}

bool send_video(DatagramSender& to, const VideoPlan& plan)
{
    RtpStream stream;
    FecEncoder encoder(kFecKindVideo);
    const auto start = std::chrono::steady_clock::now();
    const size_t count = plan.frames.size();
    // An empty plan sends nothing; with loop set it runs until cancelled, frame i taking frames[i
    // % count].
    for (size_t i = 0; count > 0 && (plan.loop || i < count); ++i) {
        pace(start, static_cast<double>(i) / plan.fps);
        // Cancel is checked after the wait, so a cancel set during it stops the frame about to go.
        if (plan.cancel && plan.cancel->load()) break;
        // RTP video runs on a 90 kHz clock: at 30 fps frame 3 gets 9000.
        const uint32_t timestamp = static_cast<uint32_t>(static_cast<double>(i) * 90000.0 / plan.fps);
        const std::string& frame = plan.frames[i % count];
        std::vector<std::string> datagrams =
            plan.fec ? fec_datagrams(encoder, frame) : rtp_video_datagrams(frame, timestamp, stream);
        for (size_t d = 0; d < datagrams.size(); ++d) {
            // A dropped datagram was still numbered, so the receiver sees a gap as real loss would
            // give.
            if (plan.drop && plan.drop(i, d, datagrams.size())) continue;
            if (!to.send(datagrams[d])) return false;
        }
        if (plan.sent) plan.sent(i);
    }
    return true;
}

bool send_audio(DatagramSender& to, const AudioPlan& plan)
{
    RtpStream stream;
    stream.payload_type = 97;
    stream.ssrc = 0x5e4d0002;
    FecEncoder encoder(kFecKindAudio);
    // Each 16-bit stereo frame takes 4 bytes, so a block is 1920 bytes; a part block left at the
    // end is not sent.
    const size_t block = kAudioFrames * 4;
    const auto start = std::chrono::steady_clock::now();
    for (size_t at = 0, n = 0; at + block <= plan.pcm.size(); at += block, ++n) {
        // Block n is due at n * 480 / rate seconds minus lead: at 44100 Hz with lead 0.5, blocks 0
        // to 45 are already due and go at once.
        pace(start, static_cast<double>(n * kAudioFrames) / plan.rate - plan.lead);
        if (plan.cancel && plan.cancel->load()) break;
        const std::string stereo = plan.pcm.substr(at, block);
        bool sent = true;
        if (plan.fec) {
            std::string mono;
            // Keeps the first 2 bytes of each 4-byte frame, 960 bytes from 1920.
            for (size_t s = 0; s + 3 < stereo.size(); s += 4) mono.append(stereo, s, 2);
            // Once one send fails, the && keeps the rest of this block's datagrams from being
            // sent.
            for (const std::string& d : fec_datagrams(encoder, mono)) sent = sent && to.send(d);
        } else {
            sent = to.send(rtp_audio_datagram(stereo, static_cast<uint32_t>(n * kAudioFrames), stream));
        }
        if (!sent) return false;
    }
    return true;
}

} // namespace sender_media
