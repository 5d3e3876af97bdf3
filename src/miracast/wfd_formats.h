#pragma once

// The Wi-Fi Display video-format tables: each bit of a CEA, VESA or
// handheld (HH) resolution mask stands for one size and rate, and the
// version-2 lines have longer CEA and VESA tables.

#include <cstdint>

struct WfdResolution {
    uint32_t index; // bit number in the mask
    uint32_t width;
    uint32_t height;
    uint32_t rate; // frames per second
};

// Each ends with a record of zeros.
extern const WfdResolution resolutions_cea[];
extern const WfdResolution resolutions_vesa[];
extern const WfdResolution resolutions_hh[];
extern const WfdResolution resolutions_cea2[];
extern const WfdResolution resolutions_vesa2[];

// The size of the first record (in table order) whose bit is set in `mask`:
// 0, or -22 with nothing written when none is. The version-2 lookups take
// the low 32 bits of the mask.
int wfd_get_cea_resolution(uint32_t mask, uint32_t* width, uint32_t* height);
int wfd_get_vesa_resolution(uint32_t mask, uint32_t* width, uint32_t* height);
int wfd_get_hh_resolution(uint32_t mask, uint32_t* width, uint32_t* height);
int wfd2_get_cea_resolution(uint64_t mask, uint32_t* width, uint32_t* height);
int wfd2_get_vesa_resolution(uint64_t mask, uint32_t* width, uint32_t* height);

// Every record of the three version-1 tables, each line after `prefix`.
void wfd_print_resolutions(const char* prefix);
// The records whose bits are set, for each nonzero mask.
void vfd_dump_resolutions(uint32_t cea_mask, uint32_t vesa_mask, uint32_t hh_mask);
// The mask of indices 0 to n.
uint32_t vfd_generate_resolution_mask(uint32_t n);
