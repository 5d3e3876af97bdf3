// Fuzz target: the MPEG-TS demuxer fed the input as 188-byte packets (the
// sync byte is put in place so that mutations reach the packet contents),
// then flushed. Every frame must be within the pending-data limit.
#include "protocol/mpeg_ts.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

int check_frame(void*, int, int, int, int, int64_t, int64_t, const void* data, size_t bytes)
{
    if (bytes > PES_MAX_PENDING) abort();
    volatile uint8_t sink = bytes ? static_cast<const uint8_t*>(data)[bytes - 1] : 0;
    (void)sink;
    return 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    ts_demuxer_t* ts = ts_demuxer_create(check_frame, nullptr);
    uint8_t packet[TS_PACKET_SIZE];
    for (size_t at = 0; at + TS_PACKET_SIZE <= size; at += TS_PACKET_SIZE) {
        memcpy(packet, data + at, TS_PACKET_SIZE);
        packet[0] = 0x47;
        ts_demuxer_input(ts, packet, sizeof(packet));
    }
    ts_demuxer_flush(ts);
    char provider[64], name[64];
    for (uint32_t i = 0; i < ts->npmt; ++i)
        ts_demuxer_getservice(ts, static_cast<int>(ts->pmts[i].pn), provider, sizeof(provider), name, sizeof(name));
    ts_demuxer_destroy(ts);
    return 0;
}
