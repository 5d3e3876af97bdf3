// The PMT reader: a program's elementary streams, their types and the
// descriptors that name a codec (Opus, AV1, AVS3) or carry its set-up.
#include "protocol/mpeg_ts.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t kOpusHeadSize = 30;

// The Opus identification header for a channel_config_code below 9.
void opus_head(pes_t* pes, uint8_t code)
{
    // Code 0 means two channels with mapping family 255, codes 1 and 2 family 0, higher codes
    // family 1; code 8 fills mapping bytes 21 to 28.
    static const uint8_t streams[9] = {1, 1, 1, 2, 2, 3, 4, 4, 5};
    static const uint8_t coupled[9] = {1, 0, 1, 1, 2, 2, 2, 3, 3};
    static const uint8_t maps[8][8] = {{0},          {0, 1},          {0, 2, 1},          {0, 1, 2, 3},
                                       {0, 4, 1, 2, 3}, {0, 4, 1, 2, 3, 5}, {0, 4, 1, 2, 3, 5, 6}, {0, 6, 1, 2, 3, 4, 5, 7}};
    // If allocation fails, the stream keeps whatever set-up buffer it had.
    auto* head = static_cast<uint8_t*>(calloc(1, kOpusHeadSize));
    if (!head) return;
    uint8_t channels = code == 0 ? 2 : code;
    memcpy(head, "OpusHead", 8);
    head[8] = 1;         // version
    head[9] = channels;  // pre-skip, input sample rate and output gain stay 0
    head[18] = code == 0 ? 255 : code > 2 ? 1 : 0;
    head[19] = streams[code];
    head[20] = coupled[code];
    memcpy(head + 21, maps[channels - 1], channels);
    // The new header replaces any earlier buffer and is owned by the stream.
    free(pes->esinfo);
    pes->esinfo = head;
    pes->esinfo_len = kOpusHeadSize;
}

void read_descriptors(pes_t* pes, const uint8_t* p, size_t bytes)
{
    // Walks tag-length descriptors; one whose length runs past the loop ends the walk.
    for (size_t i = 0; i + 2 <= bytes;) {
        uint8_t tag = p[i];
        size_t length = p[i + 1];
        if (i + 2 + length > bytes) break;
        const uint8_t* d = p + i + 2;
        if (tag == 0x05 && length > 3) { // registration
            if (memcmp(d, "Opus", 4) == 0) pes->codecid = PSI_STREAM_AUDIO_OPUS;
            if (memcmp(d, "AV01", 4) == 0) pes->codecid = PSI_STREAM_AV1;
            if (memcmp(d, "AVS3", 4) == 0) pes->codecid = PSI_STREAM_AVS3;
        } else if (tag == 0x7F && length >= 2 && d[0] == 0x80 && pes->codecid == PSI_STREAM_AUDIO_OPUS && d[1] < 9) {
            // This runs only when a registration descriptor earlier in the same loop has already
            // set the codec to Opus.
            opus_head(pes, d[1]);
        }
        i += 2 + length;
    }
}

} // namespace

int pmt_read(pmt_t* pmt, const uint8_t* data, size_t bytes)
{
    if (bytes < 12 || data[0] != 0x02) return -1;
    uint32_t section_length = ((data[1] & 0x0F) << 8) | data[2];
    uint32_t info_length = ((data[10] & 0x0F) << 8) | data[11];
    // The program info must end before the CRC, which starts at section_length - 1.
    if (section_length + 3 > bytes || section_length < 1 || info_length + 12 > section_length - 1) return -1;
    const size_t end = section_length - 1; // where the CRC starts
    uint32_t version = (data[5] >> 1) & 0x1F;
    pmt->pn = (data[3] << 8) | data[4];
    pmt->PCR_PID = ((data[8] & 0x1F) << 8) | data[9];
    pmt->pminfo_len = info_length;

    // A new version with a stream that does not fit rebuilds the table,
    // once for this section.
    bool rebuilt = false;
    // Each stream entry has 5 fixed bytes (type, PID, descriptor length) followed by its
    // descriptors.
    for (size_t i = 12 + info_length; i + 5 <= end;) {
        uint8_t type = data[i];
        uint16_t pid = ((data[i + 1] & 0x1F) << 8) | data[i + 2];
        size_t es_length = ((data[i + 3] & 0x0F) << 8) | data[i + 4];
        if (i + 5 + es_length > end) break;

        pes_t* pes = nullptr;
        // A PID already in the table keeps its slot and assembly state; only its type and
        // descriptors are refreshed.
        for (uint32_t k = 0; k < pmt->stream_count && !pes; ++k)
            if (pmt->streams[k].pid == pid) pes = &pmt->streams[k];
        // Example: a full table meeting an unknown PID in version 4 after version 3 clears every
        // stream and restarts at the first entry, then keeps the first TS_PMT_STREAMS entries in
        // section order; with the same version, or after one rebuild, such entries are skipped.
        if (!pes && pmt->stream_count == TS_PMT_STREAMS) {
            if (rebuilt || pmt->ver == version) {
                i += 5 + es_length;
                continue;
            }
            for (uint32_t k = 0; k < pmt->stream_count; ++k) pes_clear(&pmt->streams[k]);
            pmt->stream_count = 0;
            rebuilt = true;
            i = 12 + info_length;
            continue;
        }
        if (!pes) {
            pes = &pmt->streams[pmt->stream_count++];
            memset(pes, 0, sizeof(*pes));
            // New streams start with no timestamp.
            pes->pts = pes->dts = PTS_NO_VALUE;
        }
        pes->pn = static_cast<uint16_t>(pmt->pn);
        pes->pid = pid;
        pes->codecid = type; // replaces any guess
        // Only the length is reset; the buffer stays until an Opus extension descriptor replaces
        // it.
        pes->esinfo_len = 0;
        if (es_length > 2) read_descriptors(pes, data + i + 5, es_length);
        i += 5 + es_length;
    }
    pmt->ver = version;
    return 0;
}
