#pragma once
// Range header of RTSP PLAY, PAUSE and RECORD requests.
#include <cstdint>

enum {
    RTSP_RANGE_SMPTE = 1,    // SMPTE at 30 frames/s ("smpte", "smpte-30-drop")
    RTSP_RANGE_SMPTE_25 = 2, // SMPTE at 25 frames/s
    RTSP_RANGE_NPT = 3,
    RTSP_RANGE_CLOCK = 4,    // absolute UTC time
};

enum {
    RTSP_RANGE_TIME_NORMAL = 1, // a time is given
    RTSP_RANGE_TIME_NOW = 2,
    RTSP_RANGE_TIME_NOVALUE = 3, // open or absent
};

struct rtsp_header_range_t {
    int type;       // RTSP_RANGE_*
    int from_value; // RTSP_RANGE_TIME_*
    int to_value;
    uint64_t from;  // ms (since 1970 for clock ranges)
    uint64_t to;
    uint64_t time;  // ms since 1970 of a "time=" parameter
};

// Parses every ";"-separated range specifier; 0 when all of them parse.
int rtsp_header_range(const char* value, rtsp_header_range_t* range);
