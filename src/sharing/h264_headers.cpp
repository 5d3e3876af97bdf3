#include "sharing/h264_headers.h"

#include <cstring>

namespace {

// Index of the next 00 00 01 at or after `from`, or len.
int next_start_code(const unsigned char* data, int len, int from)
{
    for (int i = from; i + 2 < len; ++i)
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) return i;
    return len;
}

} // namespace

bool ExtractSpsPps(const unsigned char* data, int len, unsigned char* sps, int sps_cap, int& sps_len,
                   unsigned char* pps, int pps_cap, int& pps_len)
{
    if (!data || len < 4) return false;
    int code = next_start_code(data, len, 0);
    while (code < len) {
        const int begin = code + 3;
        const int next = next_start_code(data, len, begin);
        // A four-byte start code's leading zero is not part of the unit before it.
        int end = next;
        if (next < len && end > begin && data[end - 1] == 0) --end;
        code = next;
        const int size = end - begin;
        if (size <= 0) continue; // a start code with nothing after it
        const int type = data[begin] & 31;
        if (type == 7) {
            if (size > sps_cap) return false;
            memcpy(sps, data + begin, static_cast<size_t>(size));
            sps_len = size;
        } else if (type == 8) {
            if (size > pps_cap) return false;
            memcpy(pps, data + begin, static_cast<size_t>(size));
            pps_len = size;
        }
        if (sps_len > 0 && pps_len > 0) return true;
    }
    return sps_len > 0 && pps_len > 0;
}
