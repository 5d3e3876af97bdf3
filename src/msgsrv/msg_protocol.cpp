/*
 * Builds and reads the fixed frames of the sender control protocol and settles the capability both
 * sides share. Every frame starts with start_frame, which writes the 4-byte big-endian body length
 * and the type byte; the encoders then fill the rest of the body and return the whole length.
 * Capability negotiation runs FecCapNegotiate and VidCapNegotiate on the two records. Sender kind
 * and connection code are read from a sender's info text.
 */
#include "msgsrv/msg_protocol.h"
#include "log/Logging.h"

#include <cstdio>
#include <cstring>
#include <string_view>

namespace {

// Network order, as used for the frame's body length and the greeting's numbers: 0x0102 becomes 00
// 00 01 02.
void put_be32(uint8_t* out, uint32_t value)
{
    out[0] = static_cast<uint8_t>(value >> 24);
    out[1] = static_cast<uint8_t>(value >> 16);
    out[2] = static_cast<uint8_t>(value >> 8);
    out[3] = static_cast<uint8_t>(value);
}

// Little-endian, used only for the encoder-reset values, unlike the big-endian length that heads
// the same frame.
void put_le32(uint8_t* out, uint32_t value)
{
    out[0] = static_cast<uint8_t>(value);
    out[1] = static_cast<uint8_t>(value >> 8);
    out[2] = static_cast<uint8_t>(value >> 16);
    out[3] = static_cast<uint8_t>(value >> 24);
}

// A frame header and type; the rest of the body is the caller's.
uint8_t* start_frame(uint8_t* out, uint8_t type, uint32_t body_len)
{
    // The length counts the type byte, so a one-byte message has body length 1 and a 5-byte frame.
    put_be32(out, body_len);
    out[kMsgHeaderLen] = type;
    return out + kMsgHeaderLen + 1;
}

void print_capability(const char* who, const CapabilityCfg_tag& cap)
{
    LOG_INFO.format("%s fec:0x%x vid protocol: 0x%x vid dimesion: 0x%x", who, cap.fec, cap.video.protocol,
           cap.video.dimension);
}

} // namespace

const CapabilityCfg_tag g_stCapability = {3, {0, 0, 0}, {3, 7, {0, 0}}, {0, 0, 0, 0}};

// Only the two low flag bits survive: local 3 and remote 1 give 1.
uint8_t FecCapNegotiate(uint8_t local, uint8_t remote) { return local & remote & 3; }

VidCapbilityCfg_tag VidCapNegotiate(const VidCapbilityCfg_tag& local, const VidCapbilityCfg_tag& remote)
{
    // Example: local dimension 7 and protocol 3, remote dimension 3 and protocol 1. The remote
    // lacks protocol bit 2, so the else branch runs; common is 3, and 3 & 6 is nonzero, so the
    // result is protocol 1, dimension 2.
    VidCapbilityCfg_tag result = {};
    const uint8_t common = local.dimension & remote.dimension;
    if ((local.dimension & 4) && (local.protocol & 2) && (remote.protocol & 2)) {
        result.protocol = 2;
        result.dimension = (common & 4) ? 4 : (common & 2) ? 2 : 1;
    } else {
        result.protocol = 1;
        result.dimension = (common & 6) ? 2 : 1;
    }
    return result;
}

CapabilityCfg_tag CapabilityNegotiate(const CapabilityCfg_tag& local, const CapabilityCfg_tag& remote, bool report)
{
    CapabilityCfg_tag result = {};
    result.fec = FecCapNegotiate(local.fec, remote.fec);
    result.video = VidCapNegotiate(local.video, remote.video);
    if (!report) return result;
    print_capability("local", local);
    print_capability("remote", remote);
    print_capability("result", result);
    return result;
}

uint32_t sender_kind_of_name(const char* name, size_t capacity)
{
    // At most 30 bytes are read, fewer when the buffer is smaller, so an unterminated name is
    // never overrun. Tests run in order: "android-WIN" is Android, and any unmatched name is a
    // dongle.
    const std::string_view text(name, strnlen(name, capacity < 30 ? capacity : 30));
    if (text.starts_with("android")) return CONN_KIND_ANDROID;
    if (text.starts_with("Multicast Linux Server")) return CONN_KIND_MULTISHOW_TCP;
    if (text.ends_with("-WIN")) return CONN_KIND_WINDOWS;
    return CONN_KIND_DONGLE;
}

bool connection_code_matches(const char* box_code, size_t box_capacity, const char* sender_code)
{
    // Only the box code's own length is compared, so the sender's code needs no terminator.
    const size_t len = strnlen(box_code, box_capacity);
    if (len == 0 || len > sizeof(SenderInfo::code)) return false;
    return memcmp(box_code, sender_code, len) == 0;
}

size_t encode_one_byte(uint8_t* out, uint8_t type)
{
    start_frame(out, type, 1);
    return kMsgFrameOneByte;
}

size_t encode_greeting_reply(uint8_t* out, int32_t udp_port, bool fec)
{
    // The 12-byte body is the type byte, three zero bytes, the port and the value 12. The FEC mark
    // adds a thirteenth byte, at frame offset 16, giving 16 or 17 bytes in all.
    const uint32_t body = fec ? 13 : 12;
    uint8_t* p = start_frame(out, MSG_GREETING, body);
    memset(p, 0, 3);
    put_be32(p + 3, static_cast<uint32_t>(udp_port));
    put_be32(p + 7, 12);
    if (fec) p[11] = kGreetingFecMark;
    return kMsgHeaderLen + body;
}

size_t encode_capability_reply(uint8_t* out, const CapabilityCfg_tag& capability)
{
    // The 16-byte body is the type byte, three zero bytes and the record, so it fits only a
    // 12-byte record.
    uint8_t* p = start_frame(out, MSG_CAPABILITY, 16);
    memset(p, 0, 3);
    memcpy(p + 3, &capability, sizeof capability);
    return kMsgFrameCapability;
}

size_t encode_encoder_reset(uint8_t* out, int32_t size_class, int32_t rate)
{
    // The 21-byte body is the type byte and five 4-byte values; with the header that makes 25
    // bytes.
    uint8_t* p = start_frame(out, MSG_ENCODER_RESET, 21);
    const int32_t values[5] = {size_class, 30, 60, 56, rate};
    for (int32_t value : values) {
        put_le32(p, static_cast<uint32_t>(value));
        p += 4;
    }
    return kMsgFrameEncoderReset;
}
