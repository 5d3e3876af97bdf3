#pragma once
// CRC-32 in three forms. These have C++ linkage on purpose: the names must
// not replace zlib's crc32 for the shared libraries the program loads.
#include <cstddef>
#include <cstdint>

// The tables are built at compile time; the init calls are kept so callers
// may make them first, as with table-driven CRCs elsewhere.
void crc32_lsb_init();
// Reflected CRC-32 (polynomial 0xEDB88320): crc is the register as given,
// the result is inverted. crc32_lsb(0xFFFFFFFF, ...) is the standard CRC-32.
uint32_t crc32_lsb(uint32_t crc, const void* data, size_t bytes);

void crc32_msb_init();
// MSB-first CRC-32 (polynomial 0x04C11DB7) without inversion: with
// 0xFFFFFFFF it is the CRC of MPEG-2 sections.
uint32_t crc32_msb(uint32_t crc, const void* data, size_t bytes);

// Reflected CRC-32 without any inversion.
uint32_t crc32(uint32_t crc, const void* data, size_t bytes);
