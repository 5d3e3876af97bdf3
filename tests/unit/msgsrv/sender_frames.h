#pragma once

// The sender's side of the control protocol, written from its message
// tables: frames a sender sends, and hex text for the bytes tests expect.

#include <cstdint>
#include <cstring>
#include <string>

#include "common/loopback_peer.h"

namespace sender {

// "00 00 00 01 66" (spaces optional) into bytes.
inline std::string hex(const std::string& text)
{
    std::string out;
    int high = -1;
    for (char c : text) {
        int v = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
        if (v < 0) continue;
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<char>(high << 4 | v));
            high = -1;
        }
    }
    return out;
}

inline std::string to_hex(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

// One-byte sub-message in its own frame.
inline std::string one(uint8_t type) { return loopback::frame(std::string(1, static_cast<char>(type))); }

// Greeting sub-message: 56 bytes, byte 24 0xFE for FEC media.
inline std::string greeting_msg(bool fec)
{
    std::string msg(56, '\0');
    msg[0] = static_cast<char>(0x99);
    if (fec) msg[24] = static_cast<char>(0xFE);
    return msg;
}

// Capability sub-message: type, three bytes, then FEC flags, three zeros,
// protocol flags, dimension flags and six zeros.
inline std::string capability_msg(uint8_t fec, uint8_t protocol, uint8_t dimension)
{
    std::string msg(16, '\0');
    msg[0] = static_cast<char>(0x98);
    msg[4] = static_cast<char>(fec);
    msg[8] = static_cast<char>(protocol);
    msg[9] = static_cast<char>(dimension);
    return msg;
}

// Sender-info sub-message: width and height (little-endian), four bytes,
// the name in 30 bytes, the code in 6, then 24 bytes.
inline std::string info_msg(const std::string& name, const std::string& code, int32_t width = 1920,
                            int32_t height = 1080)
{
    std::string msg(73, '\0');
    msg[0] = 0x30;
    memcpy(&msg[1], &width, 4);
    memcpy(&msg[5], &height, 4);
    memcpy(&msg[13], name.data(), name.size() < 30 ? name.size() : 30);
    memcpy(&msg[43], code.data(), code.size() < 6 ? code.size() : 6);
    return msg;
}

} // namespace sender
