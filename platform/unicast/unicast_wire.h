#pragma once

// How the unicast casting library's two roles meet, and what the sending
// box sends.
//
// The receiving box is told the sending box's address (the sending box's
// access point, 192.168.118.1). Once a second, while none of its own
// message server's senders has sent a heartbeat for 6 seconds, it invites
// that box: one UDP datagram to port 18001, 8 bytes:
//    0  magic "VQUI"
//    4  version, 1
//    5  zero
//    6  the TCP port its message server listens on (10000), big-endian
//
// The sending box connects from the address it is reachable at to the
// inviting address and that port, like one of the maker's senders (the
// framing: a 4-byte big-endian length, then one or more messages):
//  - at once, in one frame: the greeting (0x99, plain RTP), the capability
//    (0x98: no FEC, H.264, size classes 1 and 2) and the sender information
//    (0x30: the picture's width and height, the name "Multicast Linux
//    Server" and the host name), so the receiving box knows it as another
//    box sending over TCP;
//  - while it shows sources of its own: video start (0x13) and, with its
//    audio on, audio start (0x15); when it stops showing them, audio stop
//    (0x16) and video stop (0x14); the box's own 0x13 (a moderator's start)
//    is answered with 0x13 while it shows something, 0x15 with 0x15 while
//    its audio is on;
//  - a heartbeat (0x66) every 2 seconds; each one the receiving box's
//    server hears ticks its library, which then stops inviting.
// The receiving box's greeting reply names the UDP port the video goes to,
// and it answers every heartbeat with one. A box that has not answered the
// greeting within 10 seconds of the connection, or no heartbeat for 6
// seconds (its own silence rule for the sending box), is let go: its place
// is free for another.
// The video goes there as RTP (payload type 96, 90 kHz clock): a NAL unit
// of up to 1400 bytes alone in a datagram, a longer one in fragments of the
// standard layout (FU-A: the NAL header folded into the fragment
// indicator and header). The marker bit ends every NAL unit. While the
// receiving box owns its audio start, the PCM (16-bit stereo, 44.1 kHz)
// goes as RTP payload type 97 to its port 39999, in datagrams of at most
// 960 bytes of payload. A box the sending box lost its connection to
// invites it again.
//
// A sending box serves at most 4 receiving boxes at once.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace unicast_wire {

constexpr uint16_t kInvitePort = 18001;
constexpr size_t kInviteSize = 8;
constexpr uint16_t kServerPort = 10000;
constexpr uint16_t kAudioPort = 39999;
constexpr int kMaxReceivers = 4;
constexpr int64_t kHeartbeatMs = 2000;
constexpr int64_t kInvitePeriodMs = 1000;
// A sending box whose heartbeats have not ticked for this long is invited
// again; a receiving box whose answers have stopped this long is let go.
constexpr int64_t kTickSilenceMs = 6000;
// A receiving box that has not answered the greeting this long after the
// connection is let go.
constexpr int64_t kGreetingAnswerMs = 10000;
constexpr size_t kMaxNalPayload = 1400;
constexpr size_t kMaxPcmPayload = 960;
constexpr uint8_t kVideoPayloadType = 96;
constexpr uint8_t kAudioPayloadType = 97;
constexpr uint32_t kAudioRate = 44100;

// Messages between a sender and the box's message server.
enum : uint8_t {
    kVideoStart = 0x13,
    kVideoStop = 0x14,
    kAudioStart = 0x15,
    kAudioStop = 0x16,
    kScreenFull = 0x19,
    kHeartbeat = 0x66,
    kCapability = 0x98,
    kGreeting = 0x99,
};
// A frame the box sends is never near this long; a longer one is a broken link.
constexpr size_t kMaxFrameBody = 65536;

void write_invite(uint16_t server_port, uint8_t out[kInviteSize]);
// The port an invitation names; false when the datagram is not one.
bool read_invite(const uint8_t* datagram, size_t length, uint16_t& server_port);

// One frame of the sender protocol holding the given messages back to back.
std::string frame(const std::string& messages);
// A one-byte message.
std::string message(uint8_t type);
// The greeting, capability and sender information, as one frame's messages.
std::string hello(int32_t width, int32_t height, const std::string& name);
// The UDP port of a greeting reply's body; 0 when the body is not one.
uint16_t greeting_port(const uint8_t* body, size_t length);

// The RTP packets of one unit: each is a header of its own and a piece of
// the unit (pointers into it), sent as one datagram.
struct RtpPacket {
    uint8_t header[14]; // RTP header, then the FU indicator and header of a fragment
    size_t header_length;
    const uint8_t* payload;
    size_t payload_length;
};

// Cuts one H.264 access unit (Annex B, its leading start code left off or
// not) into the packets above, numbering them from `sequence` (advanced).
void pack_h264(const uint8_t* unit, size_t length, uint16_t& sequence, uint32_t timestamp, uint32_t ssrc,
               std::vector<RtpPacket>& out);
// Cuts PCM into packets of payload type 97 of at most kMaxPcmPayload bytes
// (whole 4-byte frames), advancing the sequence and the timestamp.
void pack_pcm(const uint8_t* pcm, size_t length, uint16_t& sequence, uint32_t& timestamp, uint32_t ssrc,
              std::vector<RtpPacket>& out);

} // namespace unicast_wire
