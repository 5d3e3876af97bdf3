#pragma once

// Finds the stream headers (SPS and PPS, NAL types 7 and 8) in an Annex-B
// H.264 buffer, for the restreaming server's SDP. The start codes are not
// copied. sps_len and pps_len keep what they held for a type not found, so
// headers met in two buffers add up. True once both lengths are above 0;
// false for a null buffer, one shorter than 4 bytes, or a header longer
// than its capacity.
bool ExtractSpsPps(const unsigned char* data, int len, unsigned char* sps, int sps_cap, int& sps_len,
                   unsigned char* pps, int pps_cap, int& pps_len);
