// PAT, PMT and SDT sections, for tools and tests that make transport
// streams.
#include "protocol/crc32.h"
#include "protocol/mpeg_ts.h"

#include <cstring>

namespace {

constexpr char kProvider[] = "mirrorbox receiver";
constexpr char kService[] = "Service01";

// Big-endian, as every multi-byte section field is.
void put16(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

// Section length (from after the length field to the CRC's end) and CRC.
size_t finish_section(uint8_t* data, size_t crc_at)
{
    // Counts from after the length field through the CRC: a PAT with one program has its CRC at
    // 12, a length of 13, and 16 bytes in all.
    size_t length = crc_at + 4 - 3;
    data[1] = static_cast<uint8_t>((data[1] & 0xF0) | ((length >> 8) & 0x0F));
    data[2] = static_cast<uint8_t>(length);
    // mpeg_crc32 returns crc32_msb's value byte-swapped, so writing it low byte first stores
    // crc32_msb's CRC most significant byte first.
    uint32_t crc = mpeg_crc32(0xFFFFFFFF, data, crc_at);
    data[crc_at] = static_cast<uint8_t>(crc);
    data[crc_at + 1] = static_cast<uint8_t>(crc >> 8);
    data[crc_at + 2] = static_cast<uint8_t>(crc >> 16);
    data[crc_at + 3] = static_cast<uint8_t>(crc >> 24);
    return crc_at + 4;
}

void section_header(uint8_t* data, uint8_t table_id, uint32_t id, uint32_t version)
{
    data[0] = table_id;
    // The length bits are filled in by finish_section, which keeps the upper nibble of data[1].
    data[1] = 0xB0; // section_syntax_indicator, '0', reserved
    data[2] = 0;
    put16(data + 3, id);
    // Version in bits 1 to 5; the low bit marks the section as currently applicable.
    data[5] = static_cast<uint8_t>(0xC1 | ((version & 0x1F) << 1)); // current_next_indicator
    data[6] = 0x00; // section_number
    data[7] = 0x00; // last_section_number
}

} // namespace

uint32_t mpeg_crc32(uint32_t crc, const void* data, size_t bytes)
{
    return __builtin_bswap32(crc32_msb(__builtin_bswap32(crc), data, bytes));
}

size_t pat_write(uint32_t tsid, uint32_t version, const pmt_t* programs, size_t count, uint8_t* data, size_t bytes)
{
    size_t size = 12 + 4 * count;
    // 8 header bytes, 4 per program and the CRC: two programs take 20 bytes.
    if (bytes < size || size > 1024) return 0;
    section_header(data, 0x00, tsid, version);
    for (size_t i = 0; i < count; ++i) {
        put16(data + 8 + 4 * i, programs[i].pn);
        put16(data + 10 + 4 * i, 0xE000 | programs[i].pid);
    }
    return finish_section(data, 8 + 4 * count);
}

size_t pmt_write(const pmt_t* pmt, uint8_t* data, size_t bytes)
{
    // The whole 1024-byte section limit must fit, whatever the stream count.
    if (bytes < 1024) return 0;
    section_header(data, 0x02, pmt->pn, pmt->ver);
    put16(data + 8, 0xE000 | pmt->PCR_PID);
    // Program info is copied only when present and when it leaves room within 1012 bytes.
    size_t info = pmt->pminfo && pmt->pminfo_len > 0 && pmt->pminfo_len < 1024 ? pmt->pminfo_len : 0;
    if (12 + info > 1012) info = 0;
    put16(data + 10, 0xF000 | info);
    if (info) memcpy(data + 12, pmt->pminfo, info);
    size_t at = 12 + info;
    for (uint32_t i = 0; i < pmt->stream_count && i < TS_PMT_STREAMS; ++i) {
        const pes_t& s = pmt->streams[i];
        // Stops adding streams once this one's descriptors might not fit before the CRC.
        if (at >= 1012u - s.esinfo_len) break;
        bool opus = s.codecid == PSI_STREAM_AUDIO_OPUS;
        // Opus goes out as private data, identified by the descriptors written below; other
        // streams get no descriptors.
        data[at] = opus ? static_cast<uint8_t>(PSI_STREAM_PRIVATE_DATA) : s.codecid;
        put16(data + at + 1, 0xE000 | s.pid);
        at += 5;
        size_t es_start = at;
        if (opus && at + 10 <= 1021) {
            // Registration "Opus", then the extension descriptor with the channel count.
            const uint8_t registration[] = {0x05, 0x04, 'O', 'p', 'u', 's'};
            memcpy(data + at, registration, sizeof(registration));
            at += sizeof(registration);
            // Byte 9 of the Opus header that opus_head builds holds the channel count; without
            // that header, 2 is written.
            uint8_t channels = s.esinfo && s.esinfo_len >= 9 ? s.esinfo[9] : 2;
            const uint8_t extension[] = {0x7F, 0x02, 0x80, channels};
            memcpy(data + at, extension, sizeof(extension));
            at += sizeof(extension);
        }
        // The 12-bit descriptor length is patched in once the descriptors are written.
        put16(data + es_start - 2, 0xF000 | (at - es_start));
    }
    return finish_section(data, at);
}

size_t sdt_write(uint32_t tsid, uint32_t program, uint8_t* data, size_t bytes)
{
    const size_t provider = sizeof(kProvider) - 1, service = sizeof(kService) - 1;
    const size_t descriptor = 2 + 3 + provider + service;
    // 11 header bytes, a 5-byte service entry, the service descriptor (tag, length, type and two
    // length-prefixed names) and the CRC.
    const size_t size = 11 + 5 + descriptor + 4;
    if (bytes < size) return 0;
    section_header(data, 0x42, tsid, 0);
    data[1] = 0xF0; // section_syntax_indicator, reserved_future_use
    put16(data + 8, 0xFF01); // original_network_id
    data[10] = 0xFF;
    uint8_t* e = data + 11;
    put16(e, program);
    e[2] = 0xFC;                                             // no EIT
    // Running status 4 in the top three bits, free_CA 0, then the descriptor loop length.
    put16(e + 3, 0x8000 | descriptor);                       // running, not scrambled
    uint8_t* d = e + 5;
    d[0] = 0x48;
    d[1] = static_cast<uint8_t>(descriptor - 2);
    d[2] = 0x01; // digital television service
    d[3] = static_cast<uint8_t>(provider);
    memcpy(d + 4, kProvider, provider);
    d[4 + provider] = static_cast<uint8_t>(service);
    memcpy(d + 5 + provider, kService, service);
    return finish_section(data, 11 + 5 + descriptor);
}
