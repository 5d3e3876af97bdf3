/*
 * Checks the Wi-Fi Display resolution lookups by passing each case's mask through a wrapper of one
 * shared signature and comparing the returned code and size. The version-1 wrappers narrow the
 * mask to 32 bits before the call, while the version-2 ones pass all 64. The mask builder is
 * checked on its first indices.
 */
#include "miracast/wfd_formats.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

using Lookup = int (*)(uint64_t, uint32_t*, uint32_t*);

// The cast drops bits 32 to 63, so a version-1 lookup sees only the low word of a case's mask.
int cea(uint64_t m, uint32_t* w, uint32_t* h) { return wfd_get_cea_resolution(static_cast<uint32_t>(m), w, h); }
int vesa(uint64_t m, uint32_t* w, uint32_t* h) { return wfd_get_vesa_resolution(static_cast<uint32_t>(m), w, h); }
int hh(uint64_t m, uint32_t* w, uint32_t* h) { return wfd_get_hh_resolution(static_cast<uint32_t>(m), w, h); }
// The mask passes whole here, so the version-2 cases above bit 31 test the lookup itself and not a
// cast.
int cea2(uint64_t m, uint32_t* w, uint32_t* h) { return wfd2_get_cea_resolution(m, w, h); }
int vesa2(uint64_t m, uint32_t* w, uint32_t* h) { return wfd2_get_vesa_resolution(m, w, h); }

struct Case {
    const char* what;
    Lookup lookup;
    uint64_t mask;
    int result;
    uint32_t width;
    uint32_t height;
};

// Sizes from the Wi-Fi Display tables: the lowest bit the table knows wins.
const Case kCases[] = {
    {"cea empty mask", cea, 0, -22, 0, 0},
    {"cea offer of one to three sources", cea, 0x29c0, 0, 1280, 720},
    {"cea 1080p30", cea, 0x80, 0, 1920, 1080},
    {"cea 1080p24 (last index)", cea, 1u << 16, 0, 1920, 1080},
    {"cea bit beyond the table", cea, 1u << 17, -22, 0, 0},
    {"cea2 2160p30", cea2, 0x80000, 0, 3840, 2160},
    {"cea2 4096x2160p60", cea2, 1u << 26, 0, 4096, 2160},
    {"cea2 takes only the low 32 bits", cea2, 1ull << 32, -22, 0, 0},
    {"vesa 800x600p30", vesa, 1, 0, 800, 600},
    {"vesa 1152x864", vesa, 1u << 4, 0, 1152, 864},
    {"vesa 1400x1050", vesa, 1u << 17, 0, 1400, 1050},
    {"vesa 1920x1200p30 (last index)", vesa, 1u << 28, 0, 1920, 1200},
    {"vesa bit 29 beyond the first table", vesa, 1u << 29, -22, 0, 0},
    {"vesa2 bit 29", vesa2, 1u << 29, 0, 1920, 1200},
    {"vesa2 takes only the low 32 bits", vesa2, 1ull << 33, -22, 0, 0},
    {"vesa2 2560x1440p30", vesa2, 1u << 30, 0, 2560, 1440},
    {"hh 800x480", hh, 1, 0, 800, 480},
    {"hh 848x480p60", hh, 1u << 11, 0, 848, 480},
    {"hh bit 12", hh, 1u << 12, -22, 0, 0},
};

TEST(WfdFormats, LookupsGiveTheTablesSizes)
{
    for (const Case& c : kCases) {
        // Both outputs are seeded with 7 so that a failed lookup can be shown to leave them
        // unwritten.
        uint32_t width = 7, height = 7;
        int result = c.lookup(c.mask, &width, &height);
        EXPECT_EQ(result, c.result) << c.what;
        // A result of 0 means success; the failing cases here all expect -22.
        if (c.result == 0) {
            EXPECT_EQ(width, c.width) << c.what;
            EXPECT_EQ(height, c.height) << c.what;
        } else {
            EXPECT_EQ(width, 7u) << c.what << ": nothing written";
            EXPECT_EQ(height, 7u) << c.what << ": nothing written";
        }
    }
}

TEST(WfdFormats, MaskOfTheFirstIndices)
{
    EXPECT_EQ(vfd_generate_resolution_mask(0), 0x1u);
    // The mask sets every bit from 0 up to the index: 16 gives 17 bits, 0x1ffff.
    EXPECT_EQ(vfd_generate_resolution_mask(16), 0x1ffffu);
}

} // namespace
