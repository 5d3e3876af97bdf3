#pragma once

// JPEG pictures of too many scans for tests: a real progressive picture with
// empty scans added, each one more pass of the decoder over every block.

#include <cstdint>
#include <vector>

// `jpeg` with `count` empty DC-refinement scans of its three components
// (numbered 1 to 3) before its end marker.
inline std::vector<uint8_t> with_empty_scans(std::vector<uint8_t> jpeg, int count)
{
    static const uint8_t kScan[] = {0xFF, 0xDA, 0, 12, 3, 1, 0, 2, 0, 3, 0, 0, 0, 0x10};
    std::vector<uint8_t> scans;
    for (int i = 0; i < count; ++i) scans.insert(scans.end(), kScan, kScan + sizeof kScan);
    if (jpeg.size() >= 2) jpeg.insert(jpeg.end() - 2, scans.begin(), scans.end());
    return jpeg;
}
