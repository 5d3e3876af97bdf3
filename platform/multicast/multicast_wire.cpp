/*
 * Packs and checks the big-endian header and state datagrams laid out in multicast_wire.h, and
 * builds the host record in this machine's byte order. read_state leaves the length check to
 * read_header, so a state body is read only when the datagram is exactly kHeaderSize + kStateSize
 * bytes.
 */
#include "multicast/multicast_wire.h"

#include <cstring>

namespace multicast_wire {

namespace {

constexpr uint8_t kMagic[4] = {'V', 'Q', 'M', 'C'};

void put32(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

uint32_t get32(const uint8_t* p)
{
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

} // namespace

void write_header(uint8_t type, uint32_t sender, uint8_t* out)
{
    memcpy(out, kMagic, sizeof kMagic);
    out[4] = kVersion;
    out[5] = type;
    out[6] = out[7] = 0;
    put32(out + 8, sender);
}

bool read_header(const uint8_t* d, size_t length, uint8_t& type, uint32_t& sender)
{
    if (!d || length < kHeaderSize || memcmp(d, kMagic, sizeof kMagic) != 0 || d[4] != kVersion) return false;
    type = d[5];
    sender = get32(d + 8);
    // A state datagram must be exactly header plus body; a media one needs at least one byte after
    // the header.
    if (type == kTypeState) return length == kHeaderSize + kStateSize;
    return type == kTypeMedia && length > kHeaderSize;
}

void write_state(uint32_t sender, const State& state, uint8_t* out)
{
    write_header(kTypeState, sender, out);
    uint8_t* s = out + kHeaderSize;
    memset(s, 0, kStateSize);
    s[0] = state.busy ? 1 : 0;
    put32(s + 4, static_cast<uint32_t>(state.width));
    put32(s + 8, static_cast<uint32_t>(state.height));
    // At most 59 name bytes are copied into the zeroed body, so the field always ends in a NUL.
    memcpy(s + 16, state.name, strnlen(state.name, kNameSize - 1));
}

bool read_state(const uint8_t* d, size_t length, State& state)
{
    uint8_t type = 0;
    uint32_t sender = 0;
    if (!read_header(d, length, type, sender) || type != kTypeState) return false;
    const uint8_t* s = d + kHeaderSize;
    state.busy = s[0] == 1;
    state.width = static_cast<int32_t>(get32(s + 4));
    state.height = static_cast<int32_t>(get32(s + 8));
    memcpy(state.name, s + 16, kNameSize);
    // A NUL is forced here because a received name may fill all 60 bytes.
    state.name[kNameSize - 1] = '\0';
    return true;
}

void host_record(const State& state, uint8_t out[kHostRecordSize])
{
    memset(out, 0, kHostRecordSize);
    // Unlike the wire form, width and height keep this machine's byte order.
    memcpy(out, &state.width, 4);
    memcpy(out + 4, &state.height, 4);
    memcpy(out + 12, state.name, strnlen(state.name, kNameSize - 1));
}

} // namespace multicast_wire
