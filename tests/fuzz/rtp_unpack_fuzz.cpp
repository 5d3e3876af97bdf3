// Fuzz target: the RTP unpackers (H.264, AAC and H.265 first, then the
// others). The first byte picks the format; the rest is a run of packets,
// each behind a 2-byte big-endian length.
#include "protocol/rtp_payload.h"

#include <cstdint>
#include <cstdlib>

namespace {

void* no_alloc(void*, int)
{
    return nullptr;
}

void no_free(void*, void*) {}

int check_frame(void*, const void* data, int bytes, uint32_t, int)
{
    if (bytes < 0 || bytes > (10 << 20)) abort();
    volatile uint8_t sink = bytes ? static_cast<const uint8_t*>(data)[bytes - 1] : 0;
    (void)sink;
    return 0;
}

struct Format {
    int payload;
    const char* name;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const Format formats[] = {
        {96, "H264"}, {97, "mpeg4-generic"}, {98, "H265"}, {98, "H266"},    {97, "MP4A-LATM"},
        {96, "VP8"},  {96, "VP9"},           {96, "AV1"},  {96, "MP4V-ES"}, {96, "PS"},
        {33, nullptr}, {32, nullptr},        {14, nullptr}, {0, nullptr},
    };
    if (size < 1) return 0;
    const Format& f = formats[data[0] % (sizeof(formats) / sizeof(formats[0]))];
    const rtp_payload_t handler = {no_alloc, no_free, check_frame};
    void* d = rtp_payload_decode_create(f.payload, f.name, &handler, nullptr);
    if (!d) abort();
    for (size_t at = 1; at + 2 <= size;) {
        size_t n = (data[at] << 8) | data[at + 1];
        at += 2;
        if (n > size - at) n = size - at;
        rtp_payload_decode_input(d, data + at, static_cast<int>(n));
        at += n;
    }
    rtp_payload_decode_destroy(d);
    return 0;
}
