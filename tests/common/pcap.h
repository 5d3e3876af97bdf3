/*
 * Builds a classic pcap capture in memory, little-endian throughout: le16, le32 and be16 encode
 * fields, and udp wraps each payload in a UDP header, then an IPv4 header with its checksum filled
 * in, then a record header whose captured and original lengths are equal.
 */
#pragma once

// A capture file of UDP datagrams, for tshark to read what the box sends:
// raw IPv4 from 127.0.0.1:from to 127.0.0.1:to, one datagram a second.

#include <cstdint>
#include <string>
#include <vector>

namespace pcap_file {

inline std::string le16(uint16_t v)
{
    return std::string{static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)};
}

inline std::string le32(uint32_t v) { return le16(v & 0xFFFF) + le16(v >> 16); }

inline std::string be16(uint16_t v)
{
    return std::string{static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)};
}

inline std::string udp(const std::vector<std::string>& datagrams, uint16_t from = 5004, uint16_t to = 5005)
{
    // Link type 228: raw IPv4.
    std::string out = le32(0xA1B2C3D4) + le16(2) + le16(4) + le32(0) + le32(0) + le32(65535) + le32(228);
    // Each record's seconds start here and grow by one per datagram; microseconds stay 0.
    uint32_t second = 1700000000;
    for (const std::string& d : datagrams) {
        // A UDP checksum of 0 means none, which IPv4 allows.
        std::string datagram = be16(from) + be16(to) + be16(static_cast<uint16_t>(8 + d.size())) + be16(0) + d;
        std::string ip = std::string{0x45, 0} + be16(static_cast<uint16_t>(20 + datagram.size())) + be16(0) +
                         be16(0x4000) + std::string{64, 17} + be16(0) + std::string{127, 0, 0, 1, 127, 0, 0, 1};
        uint32_t sum = 0;
        // The header checksum is the one's complement of the sum of its ten 16-bit words, its own
        // field still zero, with carries above bit 16 folded back in.
        for (size_t i = 0; i < 20; i += 2) sum += (static_cast<uint8_t>(ip[i]) << 8) | static_cast<uint8_t>(ip[i + 1]);
        while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
        ip.replace(10, 2, be16(static_cast<uint16_t>(~sum)));
        std::string packet = ip + datagram;
        out += le32(second++) + le32(0) + le32(static_cast<uint32_t>(packet.size())) +
               le32(static_cast<uint32_t>(packet.size())) + packet;
    }
    return out;
}

} // namespace pcap_file
