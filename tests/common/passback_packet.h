#pragma once

// An input-passback packet as the box sends it to a sender: the 8-byte
// header AA 07 01 F2 00 00 00 3D, ten contacts of 6 bytes (status 7
// touching or 4 released, number from 1, x and y little-endian), and the
// count of contacts at byte 68.

#include <array>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

inline std::vector<uint8_t> passback_packet(std::initializer_list<std::array<int, 3>> contacts)
{
    std::vector<uint8_t> p = {0xAA, 0x07, 0x01, 0xF2, 0x00, 0x00, 0x00, 0x3D};
    p.resize(69, 0);
    int k = 0;
    for (const auto& [status, x, y] : contacts) {
        uint8_t* c = p.data() + 8 + 6 * k;
        c[0] = static_cast<uint8_t>(status);
        c[1] = static_cast<uint8_t>(k + 1);
        c[2] = static_cast<uint8_t>(x & 0xff);
        c[3] = static_cast<uint8_t>(x >> 8);
        c[4] = static_cast<uint8_t>(y & 0xff);
        c[5] = static_cast<uint8_t>(y >> 8);
        ++k;
    }
    p[68] = static_cast<uint8_t>(k);
    return p;
}

inline std::string passback_hex(std::initializer_list<std::array<int, 3>> contacts)
{
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (uint8_t b : passback_packet(contacts)) {
        hex.push_back(digits[b >> 4]);
        hex.push_back(digits[b & 15]);
    }
    return hex;
}
