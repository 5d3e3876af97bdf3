/*
 * Encodes the messages and packets that unicast_wire.h lays out: the invitation datagram,
 * length-prefixed frames of sender messages, the greeting block, the reading of the greeting
 * reply, and the cutting of H.264 units and PCM into RTP packets. A packet holds its header by
 * value but points into the caller's unit or PCM, so that buffer must stay alive until the packets
 * are sent. Sequence numbers and the audio timestamp are passed by reference, so a caller's
 * numbering carries on from one call to the next.
 */
#include "unicast/unicast_wire.h"

#include <cstring>

namespace unicast_wire {

namespace {

constexpr uint8_t kMagic[4] = {'V', 'Q', 'U', 'I'};
constexpr uint8_t kSenderInfo = 0x30;
constexpr size_t kGreetingSize = 56;
constexpr size_t kCapabilitySize = 16;
constexpr size_t kSenderInfoSize = 73;
constexpr size_t kNameSize = 30;
constexpr uint8_t kFuA = 28;

// Writes little-endian into a string that is already sized, so bytes at through at+3 must exist.
void put_le32(std::string& s, size_t at, int32_t v)
{
    const uint32_t u = static_cast<uint32_t>(v);
    for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(u >> (8 * i));
}

// Builds the fixed 12-byte RTP header: the payload type goes in the low 7 bits of byte 1, the
// marker in its top bit, and the sequence, timestamp and SSRC go big-endian.
void rtp_header(uint8_t* h, uint8_t payload_type, bool marker, uint16_t sequence, uint32_t timestamp, uint32_t ssrc)
{
    h[0] = 0x80; // version 2
    h[1] = static_cast<uint8_t>(payload_type | (marker ? 0x80 : 0));
    h[2] = static_cast<uint8_t>(sequence >> 8);
    h[3] = static_cast<uint8_t>(sequence);
    for (int i = 0; i < 4; ++i) {
        h[4 + i] = static_cast<uint8_t>(timestamp >> (24 - 8 * i));
        h[8 + i] = static_cast<uint8_t>(ssrc >> (24 - 8 * i));
    }
}

// Where the next start code begins at or after `from`, or `length`; `code`
// gets its size (3 or 4).
size_t next_start_code(const uint8_t* d, size_t length, size_t from, size_t& code)
{
    // Stopping at i+3 <= length keeps d[i+2] in range. Example: 00 00 00 01 from 0 fails at i=0,
    // then matches at i=1, sees the zero at 0, and returns 0 with a size of 4.
    for (size_t i = from; i + 3 <= length; ++i) {
        if (d[i] != 0 || d[i + 1] != 0) continue;
        if (d[i + 2] == 1) {
            code = 3;
            // A zero before "00 00 01" belongs to a 4-byte start code.
            if (i > from && d[i - 1] == 0) {
                code = 4;
                return i - 1;
            }
            return i;
        }
    }
    // With no start code, the whole rest belongs to the current NAL unit.
    code = 0;
    return length;
}

void pack_nal(const uint8_t* nal, size_t length, uint16_t& sequence, uint32_t timestamp, uint32_t ssrc,
              std::vector<RtpPacket>& out)
{
    RtpPacket p{};
    // A unit that fits goes alone in one packet, with the marker set because it ends the NAL unit.
    if (length <= kMaxNalPayload) {
        rtp_header(p.header, kVideoPayloadType, true, sequence++, timestamp, ssrc);
        p.header_length = 12;
        p.payload = nal;
        p.payload_length = length;
        out.push_back(p);
        return;
    }
    // The NAL header travels in the fragments' own two bytes.
    const uint8_t indicator = static_cast<uint8_t>((nal[0] & 0xE0) | kFuA);
    // Each fragment's payload and the 2 FU bytes fill 1400. Example: a 3000-byte NAL sends bytes
    // 1..1398, then 1399..2796, then the last 203, and only that last packet has the marker.
    const size_t piece = kMaxNalPayload - 2;
    for (size_t at = 1; at < length; at += piece) {
        const bool first = at == 1, last = at + piece >= length;
        rtp_header(p.header, kVideoPayloadType, last, sequence++, timestamp, ssrc);
        p.header[12] = indicator;
        // The S bit (0x80) marks the first fragment, the E bit (0x40) the last, and the low 5 bits
        // carry the NAL type.
        p.header[13] = static_cast<uint8_t>((first ? 0x80 : 0) | (last ? 0x40 : 0) | (nal[0] & 0x1F));
        p.header_length = 14;
        p.payload = nal + at;
        p.payload_length = last ? length - at : piece;
        out.push_back(p);
    }
}

} // namespace

void write_invite(uint16_t server_port, uint8_t out[kInviteSize])
{
    memcpy(out, kMagic, sizeof kMagic);
    out[4] = 1;
    out[5] = 0;
    out[6] = static_cast<uint8_t>(server_port >> 8);
    out[7] = static_cast<uint8_t>(server_port);
}

bool read_invite(const uint8_t* d, size_t length, uint16_t& server_port)
{
    // Byte 5 is not checked; a port of zero counts as no invitation.
    if (!d || length != kInviteSize || memcmp(d, kMagic, sizeof kMagic) != 0 || d[4] != 1) return false;
    server_port = static_cast<uint16_t>(d[6] << 8 | d[7]);
    return server_port != 0;
}

std::string frame(const std::string& messages)
{
    // The length prefix is big-endian and does not count its own 4 bytes.
    const uint32_t n = static_cast<uint32_t>(messages.size());
    std::string f = {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                     static_cast<char>(n)};
    return f + messages;
}

std::string message(uint8_t type) { return std::string(1, static_cast<char>(type)); }

std::string hello(int32_t width, int32_t height, const std::string& name)
{
    std::string greeting(kGreetingSize, '\0');
    greeting[0] = static_cast<char>(kGreeting);
    std::string capability(kCapabilitySize, '\0');
    capability[0] = static_cast<char>(kCapability);
    capability[8] = 1; // H.264 only
    capability[9] = 3; // size classes 1 and 2: H.264 is never paired with the largest
    std::string info(kSenderInfoSize, '\0');
    info[0] = static_cast<char>(kSenderInfo);
    put_le32(info, 1, width);
    put_le32(info, 5, height);
    // At most 29 bytes are copied, so the 30-byte name field always keeps a trailing zero.
    memcpy(&info[13], name.data(), name.size() < kNameSize ? name.size() : kNameSize - 1);
    return greeting + capability + info;
}

uint16_t greeting_port(const uint8_t* body, size_t length)
{
    if (!body || length < 12 || body[0] != kGreeting) return 0;
    // The port is read as 4 big-endian bytes; any value above 65535 gives 0.
    const uint32_t port = uint32_t{body[4]} << 24 | uint32_t{body[5]} << 16 | uint32_t{body[6]} << 8 | body[7];
    return port <= 65535 ? static_cast<uint16_t>(port) : 0;
}

void pack_h264(const uint8_t* unit, size_t length, uint16_t& sequence, uint32_t timestamp, uint32_t ssrc,
               std::vector<RtpPacket>& out)
{
    out.clear();
    if (!unit) return;
    size_t code = 0;
    size_t at = next_start_code(unit, length, 0, code);
    // For 00 00 00 01 65…, the code is found at 0 with a size of 4, so packing starts at 4. A unit
    // with no leading code starts at 0. An empty unit sends nothing.
    at = at == 0 ? code : 0; // a leading start code is skipped
    while (at < length) {
        size_t next_code = 0;
        const size_t end = next_start_code(unit, length, at, next_code);
        // Adjacent start codes would give an empty NAL unit, and none is sent.
        if (end > at) pack_nal(unit + at, end - at, sequence, timestamp, ssrc, out);
        if (end >= length) break;
        at = end + next_code;
    }
}

void pack_pcm(const uint8_t* pcm, size_t length, uint16_t& sequence, uint32_t& timestamp, uint32_t ssrc,
              std::vector<RtpPacket>& out)
{
    out.clear();
    if (!pcm) return;
    for (size_t at = 0; at < length; at += kMaxPcmPayload) {
        RtpPacket p{};
        const size_t piece = length - at < kMaxPcmPayload ? length - at : kMaxPcmPayload;
        rtp_header(p.header, kAudioPayloadType, false, sequence++, timestamp, ssrc);
        p.header_length = 12;
        p.payload = pcm + at;
        p.payload_length = piece;
        out.push_back(p);
        // A 16-bit stereo frame is 4 bytes, so a 960-byte packet moves the timestamp on by 240.
        timestamp += static_cast<uint32_t>(piece / 4);
    }
}

} // namespace unicast_wire
