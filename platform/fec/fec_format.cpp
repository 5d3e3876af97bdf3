/*
 * Writes and reads the 18-byte big-endian slice header and works out how many bytes a slice
 * carries. Reading also checks that the numbers describe a consistent frame and that the
 * datagram's length matches its slice exactly.
 */
#include "fec/fec_format.h"

namespace {

void put16(uint8_t* p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

void put32(uint8_t* p, uint32_t v)
{
    put16(p, static_cast<uint16_t>(v >> 16));
    put16(p + 2, static_cast<uint16_t>(v));
}

uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

uint32_t get32(const uint8_t* p) { return uint32_t{get16(p)} << 16 | get16(p + 2); }

} // namespace

void fec_write_header(const FecSliceHeader& h, uint8_t* out)
{
    out[0] = kFecMagic0;
    out[1] = kFecMagic1;
    out[2] = h.kind;
    out[3] = h.parity ? kFecFlagParity : 0;
    put32(out + 4, h.frame);
    put16(out + 8, h.index);
    put16(out + 10, h.count);
    put16(out + 12, h.slice_size);
    put32(out + 14, h.length);
}

size_t fec_slice_payload(const FecSliceHeader& h)
{
    if (h.parity || h.index + 1 < h.count) return h.slice_size;
    // The last data slice carries the remainder: length 3000, slice size 1400 and count 3 give
    // 3000 - 2800 = 200.
    return h.length - size_t{h.slice_size} * (h.count - 1u);
}

int fec_read_header(const uint8_t* d, size_t length, FecSliceHeader& h)
{
    if (!d || length < kFecHeaderSize || d[0] != kFecMagic0 || d[1] != kFecMagic1) return -1;
    h.kind = d[2];
    h.parity = (d[3] & kFecFlagParity) != 0;
    h.frame = get32(d + 4);
    h.index = get16(d + 8);
    h.count = get16(d + 10);
    h.slice_size = get16(d + 12);
    h.length = get32(d + 14);
    if (h.count == 0 || h.slice_size == 0 || h.length == 0 || h.length > kFecMaxFrame) return -1;
    // Every slice but the last is full, the last is not empty.
    const uint64_t full = uint64_t{h.slice_size} * (h.count - 1u);
    // With slice size 1400 and count 3, the length must lie in 2801..4200. This keeps the last
    // slice's payload in fec_slice_payload at one byte or more.
    if (h.length <= full || h.length > full + h.slice_size) return -1;
    // The parity slice must carry the index count, and a data slice an index below it.
    if (h.parity ? h.index != h.count : h.index >= h.count) return -1;
    return length - kFecHeaderSize == fec_slice_payload(h) ? 0 : -1;
}
