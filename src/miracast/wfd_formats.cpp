/*
 * Maps the WFD resolution bitmasks of a display mode to a width and height, and logs the mode
 * tables. Each table lists records of bit index, size and rate and ends with a zero-width record.
 * lookup returns the first record in the table whose bit is set in the mask, so the lowest listed
 * bit wins. The WFD2 lookups use the extended CEA and VESA tables, but pass only the low 32 bits
 * of their 64-bit mask.
 */
#include "miracast/wfd_formats.h"

#include <cstdio>

#include "log/Logging.h"

namespace {

// Returned for an empty mask, or when no bit of the mask has a record in the table.
constexpr int kInvalid = -22;

int lookup(const WfdResolution* table, uint64_t mask, uint32_t* width, uint32_t* height)
{
    if (mask == 0) return kInvalid;
    for (const WfdResolution* r = table; r->width != 0; ++r) {
        // The index < 64 check keeps the shift defined. For example, mask 0x60 (bits 5 and 6) in
        // the CEA table gives 1280x720 from the bit-5 record, because that record comes first.
        if (r->index < 64 && (mask & (uint64_t{1} << r->index))) {
            *width = r->width;
            *height = r->height;
            return 0;
        }
    }
    return kInvalid;
}

void print_table(const char* prefix, const char* title, const WfdResolution* table, bool all, uint32_t mask)
{
    LOG_INFO.format("%s%s resolutions:", prefix, title);
    for (const WfdResolution* r = table; r->width != 0; ++r) {
        // A record at bit 32 or above has no bit in a 32-bit mask; it prints as 00000000 and shows
        // only in the full listing.
        uint32_t bit = r->index < 32 ? (uint32_t{1} << r->index) : 0;
        if (all || (mask & bit))
            LOG_INFO.format("%s    %2u %08x %4ux%4u@%u", prefix, r->index, bit, r->width, r->height, r->rate);
    }
}

} // namespace

// In every table a record's index equals its place in the array, but lookup matches on the index
// field, not the place.
const WfdResolution resolutions_cea[] = {
    {0, 640, 480, 60},    {1, 720, 480, 60},    {2, 720, 480, 60},    {3, 720, 576, 50},    {4, 720, 576, 50},
    {5, 1280, 720, 30},   {6, 1280, 720, 60},   {7, 1920, 1080, 30},  {8, 1920, 1080, 60},  {9, 1920, 1080, 60},
    {10, 1280, 720, 25},  {11, 1280, 720, 50},  {12, 1920, 1080, 25}, {13, 1920, 1080, 50}, {14, 1920, 1080, 50},
    {15, 1280, 720, 24},  {16, 1920, 1080, 24}, {0, 0, 0, 0},
};

// The same records as the WFD1 CEA table for bits 0 to 16, extended with 3840 and 4096 wide modes
// at bits 17 to 26.
const WfdResolution resolutions_cea2[] = {
    {0, 640, 480, 60},    {1, 720, 480, 60},    {2, 720, 480, 60},    {3, 720, 576, 50},    {4, 720, 576, 50},
    {5, 1280, 720, 30},   {6, 1280, 720, 60},   {7, 1920, 1080, 30},  {8, 1920, 1080, 60},  {9, 1920, 1080, 60},
    {10, 1280, 720, 25},  {11, 1280, 720, 50},  {12, 1920, 1080, 25}, {13, 1920, 1080, 50}, {14, 1920, 1080, 50},
    {15, 1280, 720, 24},  {16, 1920, 1080, 24}, {17, 3840, 2160, 24}, {18, 3840, 2160, 25}, {19, 3840, 2160, 30},
    {20, 3840, 2160, 50}, {21, 3840, 2160, 60}, {22, 4096, 2160, 24}, {23, 4096, 2160, 25}, {24, 4096, 2160, 30},
    {25, 4096, 2160, 50}, {26, 4096, 2160, 60}, {0, 0, 0, 0},
};

// Each size at 30 and then at 60 Hz. 1152x864 and 1400x1050 are the VESA
// modes of these bits.
#define WFD_VESA_RECORDS                                                                                          \
    {0, 800, 600, 30}, {1, 800, 600, 60}, {2, 1024, 768, 30}, {3, 1024, 768, 60}, {4, 1152, 864, 30},             \
        {5, 1152, 864, 60}, {6, 1280, 768, 30}, {7, 1280, 768, 60}, {8, 1280, 800, 30}, {9, 1280, 800, 60},       \
        {10, 1360, 768, 30}, {11, 1360, 768, 60}, {12, 1366, 768, 30}, {13, 1366, 768, 60}, {14, 1280, 1024, 30}, \
        {15, 1280, 1024, 60}, {16, 1400, 1050, 30}, {17, 1400, 1050, 60}, {18, 1440, 900, 30},                    \
        {19, 1440, 900, 60}, {20, 1600, 900, 30}, {21, 1600, 900, 60}, {22, 1600, 1200, 30},                      \
        {23, 1600, 1200, 60}, {24, 1680, 1024, 30}, {25, 1680, 1024, 60}, {26, 1680, 1050, 30},                   \
        {27, 1680, 1050, 60}, {28, 1920, 1200, 30}

const WfdResolution resolutions_vesa[] = {
    WFD_VESA_RECORDS,
    {0, 0, 0, 0},
};

// The shared VESA records for bits 0 to 28, extended with bits 29 to 33.
const WfdResolution resolutions_vesa2[] = {
    WFD_VESA_RECORDS,    {29, 1920, 1200, 60}, {30, 2560, 1440, 30}, {31, 2560, 1440, 60},
    {32, 2560, 1600, 30}, {33, 2560, 1600, 60}, {0, 0, 0, 0},
};

#undef WFD_VESA_RECORDS

const WfdResolution resolutions_hh[] = {
    {0, 800, 480, 30}, {1, 800, 480, 60}, {2, 854, 480, 30}, {3, 854, 480, 60},  {4, 864, 480, 30},
    {5, 864, 480, 60}, {6, 640, 360, 30}, {7, 640, 360, 60}, {8, 960, 540, 30},  {9, 960, 540, 60},
    {10, 848, 480, 30}, {11, 848, 480, 60}, {0, 0, 0, 0},
};

int wfd_get_cea_resolution(uint32_t mask, uint32_t* width, uint32_t* height)
{
    return lookup(resolutions_cea, mask, width, height);
}

int wfd_get_vesa_resolution(uint32_t mask, uint32_t* width, uint32_t* height)
{
    return lookup(resolutions_vesa, mask, width, height);
}

int wfd_get_hh_resolution(uint32_t mask, uint32_t* width, uint32_t* height)
{
    return lookup(resolutions_hh, mask, width, height);
}

int wfd2_get_cea_resolution(uint64_t mask, uint32_t* width, uint32_t* height)
{
    return lookup(resolutions_cea2, mask & 0xffffffffu, width, height);
}

int wfd2_get_vesa_resolution(uint64_t mask, uint32_t* width, uint32_t* height)
{
    return lookup(resolutions_vesa2, mask & 0xffffffffu, width, height);
}

// Lists every record of the three WFD1 tables, each line prefixed with `prefix`.
void wfd_print_resolutions(const char* prefix)
{
    print_table(prefix, "CEA", resolutions_cea, true, 0);
    print_table(prefix, "VESA", resolutions_vesa, true, 0);
    print_table(prefix, "HH", resolutions_hh, true, 0);
}

// Logs only the tables whose mask is nonzero, and within each one only the records whose bit is
// set.
void vfd_dump_resolutions(uint32_t cea_mask, uint32_t vesa_mask, uint32_t hh_mask)
{
    if (cea_mask) print_table("", "CEA", resolutions_cea, false, cea_mask);
    if (vesa_mask) print_table("", "VESA", resolutions_vesa, false, vesa_mask);
    if (hh_mask) print_table("", "HH", resolutions_hh, false, hh_mask);
}

// Sets bits 0..n: n=3 gives 0xf, the first four modes. Any n of 31 or more gives all 32 bits; n=31
// shifts a 64-bit one by 32, which stays defined.
uint32_t vfd_generate_resolution_mask(uint32_t n)
{
    return n >= 31 ? 0xffffffffu : static_cast<uint32_t>((uint64_t{1} << (n + 1)) - 1);
}
