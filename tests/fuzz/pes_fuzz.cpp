// Fuzz target: the PES assembly and access-unit splitter of one stream. The
// first byte picks the stream type, the second the piece size; the rest is
// fed in pieces, every fourth one starting a new PES. The PES header reader
// runs on the same bytes.
#include "protocol/mpeg_pes.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

int check_frame(void*, int, int, int, int, int64_t, int64_t, const void* data, size_t bytes)
{
    if (bytes > PES_MAX_PENDING) abort();
    volatile uint8_t sink = bytes ? static_cast<const uint8_t*>(data)[0] : 0;
    (void)sink;
    return 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const uint8_t types[] = {PSI_STREAM_H264,         PSI_STREAM_H265, PSI_STREAM_H266, PSI_STREAM_RESERVED,
                                    PSI_STREAM_AUDIO_G711A, PSI_STREAM_AAC,  PSI_STREAM_MPEG2};
    if (size < 2) return 0;
    pes_t pes{};
    pes.codecid = types[data[0] % sizeof(types)];
    pes.sid = data[0] & 0x80 ? 0xE0 : 0xC0;
    pes.len = data[0] & 0x40 ? 0 : 1000;
    pes.pts = pes.dts = 0;
    size_t piece = 1 + data[1] % 200;

    mpeg_bits_t reader;
    pes_t header = pes;
    mpeg_bits_init(&reader, data + 2, size - 2);
    pes_read_header(&header, &reader);
    mpeg_bits_init(&reader, data + 2, size - 2);
    pes_read_mpeg1_header(&header, &reader);

    int n = 0;
    for (size_t at = 2; at < size; at += piece, ++n) {
        size_t bytes = size - at < piece ? size - at : piece;
        pes.dts += n % 3 == 0 ? 3600 : 0;
        pes_packet(&pes.frame, &pes, data + at, bytes, n % 4 == 0, check_frame, nullptr);
    }
    pes_flush(&pes, check_frame, nullptr);
    pes_clear(&pes);
    return 0;
}
