#pragma once

#include <cstddef>
#include <cstdint>

// The datagram format of the forward-error-correction stand-in. A frame is
// cut into `count` data slices of `slice_size` bytes (the last one shorter),
// followed by one parity slice: the XOR of all data slices, each padded with
// zeros to `slice_size`. Any one lost slice of a frame can so be rebuilt.
//
// Every datagram is an 18-byte header, big-endian, then the slice's bytes:
//   0  magic 0xFE 0xC0
//   2  kind (1 audio, 2 video)
//   3  flags (bit 0: the parity slice)
//   4  frame number (counts up by one a frame, wraps)
//   8  slice index (data slices 0 .. count-1; the parity slice: count)
//  10  count of data slices
//  12  slice size
//  14  frame length in bytes
// A data slice carries slice_size bytes (the last: what is left of the
// frame), the parity slice slice_size bytes.

constexpr size_t kFecHeaderSize = 18;
constexpr uint8_t kFecMagic0 = 0xFE;
constexpr uint8_t kFecMagic1 = 0xC0;
constexpr uint8_t kFecFlagParity = 0x01;
constexpr int kFecKindAudio = 1;
constexpr int kFecKindVideo = 2;
// The largest frame, as large as the box's frame reassembly buffer.
constexpr uint32_t kFecMaxFrame = 2 * 1024 * 1024;
// Slices fit one Ethernet datagram with room for IP, UDP and the header.
constexpr size_t kFecDefaultSliceSize = 1400;

struct FecSliceHeader {
    uint8_t kind = 0;
    bool parity = false;
    uint32_t frame = 0;
    uint16_t index = 0;
    uint16_t count = 0;
    uint16_t slice_size = 0;
    uint32_t length = 0;
};

// Writes the header into the first kFecHeaderSize bytes of `out`.
void fec_write_header(const FecSliceHeader& header, uint8_t* out);
// Reads and checks a datagram's header: 0, or -1 when the datagram is not a
// well-formed slice (its payload length included).
int fec_read_header(const uint8_t* datagram, size_t length, FecSliceHeader& header);
// Bytes a slice of the frame carries.
size_t fec_slice_payload(const FecSliceHeader& header);
