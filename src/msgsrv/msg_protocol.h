#pragma once

#include <cstddef>
#include <cstdint>

#include "msgsrv/conn_info.h"

// The framed control protocol between the maker's senders and the message
// server: a 4-byte big-endian body length, then a body of typed
// sub-messages whose sizes are fixed by their type.

enum : uint8_t {
    MSG_VSTART_SHARE = 0x13,
    MSG_VSTOP_SHARE = 0x14,
    MSG_ASTART_SHARE = 0x15,
    MSG_ASTOP_SHARE = 0x16,
    MSG_QUIT = 0x17,
    MSG_FULL_SCREEN = 0x18,
    MSG_SCREEN_FULL = 0x19,  // box: a start refused, every window taken and the screen locked
    MSG_ENCODER_RESET = 0x20,
    MSG_SENDER_INFO = 0x30,
    MSG_ROTATION = 0x40,
    MSG_AIRPLAY_SETVOL = 0x45,
    MSG_CODE_REFUSED = 0x55, // box: follows 0x14 when the connection code is wrong
    MSG_HEARTBEAT = 0x66,
    MSG_CAPABILITY = 0x98,
    MSG_GREETING = 0x99,
};

constexpr size_t kMsgHeaderLen = 4;
// An incomplete frame is waited for only up to this body length.
constexpr uint32_t kMsgMaxPendingBody = 0x10000;
// Byte 24 of a greeting: the sender's media datagrams are FEC-protected.
constexpr uint8_t kGreetingFecMark = 0xFE;
constexpr size_t kGreetingFecOffset = 24;
// Byte 1 of a sender's answer to an encoder reset: the reset was applied.
constexpr uint8_t kEncoderResetApplied = 0xAB;

// Whole size (type byte included) of a sub-message from a sender; 0 for a
// type the box does not know.
constexpr size_t sender_msg_size(uint8_t type)
{
    switch (type) {
    case MSG_VSTART_SHARE:
    case MSG_VSTOP_SHARE:
    case MSG_ASTART_SHARE:
    case MSG_ASTOP_SHARE:
    case MSG_QUIT:
    case MSG_FULL_SCREEN:
    case MSG_HEARTBEAT:
        return 1;
    case MSG_ENCODER_RESET:
        return 32;
    case MSG_SENDER_INFO:
        return 1 + sizeof(SenderInfo);
    case MSG_ROTATION:
        return 5;
    case MSG_AIRPLAY_SETVOL:
        return 9;
    case MSG_CAPABILITY:
        return 4 + sizeof(CapabilityCfg_tag);
    case MSG_GREETING:
        return 56;
    default:
        return 0;
    }
}

// A sender's message that may start or stop what is shown or heard (a
// decoder made or freed, the audio socket bound or let go).
constexpr bool may_change_sources(uint8_t type)
{
    return type == MSG_VSTART_SHARE || type == MSG_VSTOP_SHARE || type == MSG_ASTART_SHARE ||
           type == MSG_ASTOP_SHARE || type == MSG_FULL_SCREEN;
}

// Walks the sub-messages of one body from offset `from` on, asking
// `more(message)` before each whether to go on and handing each (from its
// type byte on, with the bytes left of the body) to `on_message`. An unknown
// type or one cut short by the end of the body ends the walk. Where it
// stopped: the body's length once it is done, else the offset of the first
// message not walked.
template <typename More, typename OnMessage>
uint32_t walk_sub_messages(const uint8_t* body, uint32_t length, uint32_t from, More&& more, OnMessage&& on_message)
{
    uint32_t pos = from;
    while (pos < length) {
        const size_t size = sender_msg_size(body[pos]);
        if (size == 0 || size > length - pos) break;
        if (!more(body + pos)) return pos;
        on_message(body + pos, length - pos);
        pos += static_cast<uint32_t>(size);
    }
    return length;
}

// The box's own capability: FEC on video and audio, H.264 and H.265, every
// size class.
extern const CapabilityCfg_tag g_stCapability;

// FEC flags both sides support.
uint8_t FecCapNegotiate(uint8_t local, uint8_t remote);
// Exactly one codec and one size class: H.265 when both offer it and the
// local side takes the largest class, else H.264, which never gets the
// largest class.
VidCapbilityCfg_tag VidCapNegotiate(const VidCapbilityCfg_tag& local, const VidCapbilityCfg_tag& remote);
// The negotiated record (every other byte zero); prints the local, remote
// and result lines to the log when `report` is set.
CapabilityCfg_tag CapabilityNegotiate(const CapabilityCfg_tag& local, const CapabilityCfg_tag& remote,
                                      bool report = true);

// The sender's kind from the first 30 bytes of its name.
uint32_t sender_kind_of_name(const char* name, size_t capacity);

// Whether the code a sender typed (6 characters, not terminated) matches the
// box's code. An empty box code, or one longer than a sender can type,
// never matches.
bool connection_code_matches(const char* box_code, size_t box_capacity, const char* sender_code);

// Frames of the box's messages. Each writes the whole frame into `out` and
// returns its length.
constexpr size_t kMsgFrameOneByte = 5;
constexpr size_t kMsgFrameGreetingMax = 17;
constexpr size_t kMsgFrameCapability = 20;
constexpr size_t kMsgFrameEncoderReset = 25;
size_t encode_one_byte(uint8_t* out, uint8_t type);
size_t encode_greeting_reply(uint8_t* out, int32_t udp_port, bool fec);
size_t encode_capability_reply(uint8_t* out, const CapabilityCfg_tag& capability);
size_t encode_encoder_reset(uint8_t* out, int32_t size_class, int32_t rate);
