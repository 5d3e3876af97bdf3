/*
 * Computes CRC-32 with two 256-entry tables built at compile time. One handles the low bit of each
 * byte first, the other the high bit first, using the same polynomial in opposite bit orders. The
 * caller supplies the starting register. crc32_lsb complements the result, crc32 returns the
 * register unchanged, and crc32_msb neither reflects nor complements.
 */
#include "protocol/crc32.h"

#include <array>

namespace {

constexpr std::array<uint32_t, 256> reflected_table()
{
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        t[i] = c;
    }
    return t;
}

constexpr std::array<uint32_t, 256> msb_table()
{
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i << 24;
        for (int k = 0; k < 8; ++k) c = c & 0x80000000u ? (c << 1) ^ 0x04C11DB7u : c << 1;
        t[i] = c;
    }
    return t;
}

constexpr auto kReflected = reflected_table();
constexpr auto kMsb = msb_table();

uint32_t reflected(uint32_t crc, const void* data, size_t bytes)
{
    const auto* p = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < bytes; ++i) crc = kReflected[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
    return crc;
}

} // namespace

// Nothing to set up, because the tables are compile-time constants.
void crc32_lsb_init() {}

uint32_t crc32_lsb(uint32_t crc, const void* data, size_t bytes)
{
    return ~reflected(crc, data, bytes);
}

void crc32_msb_init() {}

uint32_t crc32_msb(uint32_t crc, const void* data, size_t bytes)
{
    const auto* p = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < bytes; ++i) crc = (crc << 8) ^ kMsb[((crc >> 24) ^ p[i]) & 0xFF];
    return crc;
}

uint32_t crc32(uint32_t crc, const void* data, size_t bytes)
{
    return reflected(crc, data, bytes);
}
