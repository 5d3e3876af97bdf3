#pragma once

// The datagrams of the multicast casting library, on the network between
// boxes. A sending box sends them to its group (multishow_ip, by default
// 224.0.8.8), UDP port 18000, out of the interface it was given ("eth0"),
// with a time-to-live of 1: they stay on the boxes' own network.
//
// Every datagram begins with a 12-byte header (numbers big-endian):
//    0  magic "VQMC"
//    4  version, 1
//    5  type: 1 state, 2 media
//    6  zero, 2 bytes
//    8  sender id, 32 bits, drawn at random when a sending box's library
//       starts; with the datagram's source address and port it tells
//       sending boxes apart
//
// A state datagram is sent once a second, and at once whenever the sending
// box starts or stops showing sources of its own. After the header, 72 bytes:
//   12  busy: 1 while the box shows sources of its own, else 0
//   13  zero, 3 bytes
//   16  width of the picture it sends, 32 bits
//   20  height, 32 bits
//   24  zero, 4 bytes
//   28  the box's name, 60 bytes of text, NUL-padded
//
// A media datagram carries, after the header, one datagram of the
// forward-error-correction format (fec/fec_format.h): kind 2 for video, one
// H.264 access unit without its leading start code; kind 1 for audio, 16-bit
// little-endian stereo PCM as the box plays it. Each unit is cut into slices
// of 1400 bytes and one parity slice, so a unit with one datagram lost is
// rebuilt, and one with more lost is dropped, alone. A video unit holds at
// most 2 MiB less the 4 bytes of the start code the receiving side lays
// before it; an audio unit at most 8192 bytes.
//
// A receiving box follows one sending box at a time: the first it hears
// busy. Datagrams of any other are dropped until the one followed says it
// is no longer busy, or has not been heard for 3 seconds.

#include <cstddef>
#include <cstdint>

namespace multicast_wire {

constexpr uint16_t kPort = 18000;
constexpr size_t kHeaderSize = 12;
constexpr uint8_t kVersion = 1;
constexpr uint8_t kTypeState = 1;
constexpr uint8_t kTypeMedia = 2;
constexpr size_t kStateSize = 76;
constexpr size_t kNameSize = 60;
constexpr size_t kHostRecordSize = 72;
constexpr size_t kSliceSize = 1400;
constexpr size_t kStartCodeSize = 4;
constexpr size_t kMaxVideoUnit = 2 * 1024 * 1024 - kStartCodeSize;
constexpr size_t kMaxAudioUnit = 8192;
// A followed sending box not heard for this long has gone.
constexpr int64_t kSilenceMs = 3000;
constexpr int64_t kStatePeriodMs = 1000;

struct State {
    bool busy = false;
    int32_t width = 0;
    int32_t height = 0;
    char name[kNameSize] = {}; // NUL-terminated
};

// The header of a datagram of `type` from `sender`, into out[0..11].
void write_header(uint8_t type, uint32_t sender, uint8_t* out);
// The type and sender of a well-formed datagram; false for anything else.
bool read_header(const uint8_t* datagram, size_t length, uint8_t& type, uint32_t& sender);

// A whole state datagram (kHeaderSize + kStateSize bytes) into out.
void write_state(uint32_t sender, const State& state, uint8_t* out);
// The state a state datagram carries; false when it is not one.
bool read_state(const uint8_t* datagram, size_t length, State& state);

// The 72-byte host record the receiving box's program is handed: width and
// height as 32-bit numbers of this machine, 4 zero bytes, then the name.
void host_record(const State& state, uint8_t out[kHostRecordSize]);

} // namespace multicast_wire
