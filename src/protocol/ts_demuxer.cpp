/*
 * Splits an MPEG transport stream, one packet per ts_demuxer_input call, into per-stream PES
 * frames handed to the onpacket callback. PAT sections fill the program list with PMT PIDs, PMT
 * sections fill each program's streams through pmt_read, and SDT sections attach provider and
 * service names to programs already known by number. Packets on any other PID reach only streams
 * that an earlier PMT listed, so PAT and PMT must arrive before media is delivered. The program
 * list starts in the inline pmt0 and moves to the heap when a second program appears;
 * ts_demuxer_flush pushes out what every stream still holds.
 */
#include "protocol/mpeg_ts.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr uint8_t kSyncByte = 0x47;
constexpr uint16_t kPatPid = 0x0000;
constexpr uint16_t kSdtPid = 0x0011;

// Releases each stream's state and the program-info buffer, then marks the program as holding no
// streams.
void clear_program(pmt_t* pmt)
{
    for (uint32_t i = 0; i < pmt->stream_count; ++i) pes_clear(&pmt->streams[i]);
    free(pmt->pminfo);
    pmt->pminfo = nullptr;
    pmt->stream_count = 0;
}

// The payload of a table packet: after the pointer byte when a section
// starts here.
int read_table(ts_demuxer_t* ts, pmt_t* pmt, uint16_t pid, const uint8_t* payload, size_t bytes, bool start)
{
    // A section starting in this packet has one pointer byte first; a start packet with no payload
    // byte yields nothing.
    if (start) {
        if (bytes < 1) return 0;
        ++payload;
        --bytes;
    }
    if (pid == kPatPid) return pat_read(ts, payload, bytes);
    if (pid == kSdtPid) return sdt_read(ts, payload, bytes);
    // Only a change in the number of streams triggers the callbacks; each then reports every
    // stream in order, the last with 1 as its final argument, so 2 streams becoming 3 gives three
    // calls, the third flagged.
    uint32_t before = pmt->stream_count;
    pmt_read(pmt, payload, bytes);
    if (pmt->stream_count != before && ts->notify.onstream) {
        for (uint32_t i = 0; i < pmt->stream_count; ++i) {
            const pes_t& s = pmt->streams[i];
            ts->notify.onstream(ts->notify_param, s.pid, s.codecid, s.esinfo, s.esinfo_len,
                                i + 1 == pmt->stream_count ? 1 : 0);
        }
    }
    return 0;
}

// One packet's payload for one stream: PES start, continuation, assembly.
int stream_input(ts_demuxer_t* ts, pes_t* pes, const uint8_t* packet, size_t offset, bool start, uint8_t cc)
{
    // A counter that does not follow the previous one modulo 16 marks a gap: after 15 the next
    // must be 0, and 14 followed by 3 flags the stream as lost and corrupt. The counter moves even
    // for packets dropped below.
    if (pes->cc_seen && cc != ((pes->cc + 1) & 0x0F)) pes->flags |= MPEG_FLAG_PACKET_LOST | MPEG_FLAG_PACKET_CORRUPT;
    pes->cc = cc;
    pes->cc_seen = 1;

    const uint8_t* payload = packet + offset;
    size_t bytes = TS_PACKET_SIZE - offset;
    // A PES start needs the 00 00 01 prefix and a stream id; the header is parsed into a copy so a
    // malformed one leaves the assembly state untouched.
    if (start) {
        if (bytes < 4 || payload[0] != 0 || payload[1] != 0 || payload[2] != 1) return 0;
        pes_t header = *pes; // the stream keeps its state unless the header parses
        header.sid = payload[3];
        mpeg_bits_t reader;
        mpeg_bits_init(&reader, payload + 4, bytes - 4);
        if (pes_read_header(&header, &reader) != 1) return 0;
        *pes = header;
        // The corrupt mark is dropped here, but a gap that set it still shows as a lost packet on
        // the new PES; the data alignment indicator marks an IDR frame.
        pes->flags = (pes->flags & MPEG_FLAG_PACKET_CORRUPT ? MPEG_FLAG_PACKET_LOST : 0) |
                     (pes->data_alignment_indicator ? MPEG_FLAG_IDR_FRAME : 0);
        // The 4 bytes of prefix and stream id plus what the header reader consumed; the rest of
        // the packet is elementary stream data.
        size_t header_size = 4 + mpeg_bits_tell(&reader);
        payload += header_size;
        bytes -= header_size;
        pes->have_pes_header = 1;
    } else if (!pes->have_pes_header) {
        return 0;
    }

    // Assembly and delivery through onpacket happen in pes_packet; a negative result is passed
    // back to the caller of ts_demuxer_input.
    int r = pes_packet(&pes->frame, pes, payload, bytes, start ? 1 : 0, ts->onpacket, ts->param);
    if (r < 0) pes->have_pes_header = 0; // gathered again from the next PES start
    return r;
}

} // namespace

ts_demuxer_t* ts_demuxer_create(ts_demuxer_packet_handler onpacket, void* param)
{
    // Zeroed memory leaves every count, callback and name empty; pmt0 serves as the only slot
    // until pat_read needs a second.
    auto* ts = static_cast<ts_demuxer_t*>(calloc(1, sizeof(ts_demuxer_t)));
    if (!ts) return nullptr;
    ts->pmts = &ts->pmt0;
    ts->capacity = 1;
    ts->onpacket = onpacket;
    ts->param = param;
    return ts;
}

int ts_demuxer_destroy(ts_demuxer_t* ts)
{
    if (!ts) return 0;
    for (uint32_t i = 0; i < ts->npmt; ++i) clear_program(&ts->pmts[i]);
    // Only a heap-grown list is freed on its own; pmt0 lives inside the demuxer.
    if (ts->pmts != &ts->pmt0) free(ts->pmts);
    free(ts);
    return 0;
}

int ts_demuxer_input(ts_demuxer_t* ts, const void* data, size_t bytes)
{
    const auto* p = static_cast<const uint8_t*>(data);
    // Only short input or a missing sync byte counts as dropped; packets rejected further on
    // return 0 uncounted.
    if (bytes < TS_PACKET_SIZE || p[0] != kSyncByte) {
        ++ts->dropped_packets;
        return 0;
    }
    uint16_t pid = ((p[1] & 0x1F) << 8) | p[2];
    bool start = (p[1] & 0x40) != 0;
    int control = (p[3] >> 4) & 0x03;
    uint8_t cc = p[3] & 0x0F;

    size_t offset = 4;
    if (control & 0x02) {
        // Adaptation field: nothing in it is delivered.
        offset = 4 + 1 + p[4];
        if (offset + (start ? 1 : 0) >= TS_PACKET_SIZE) return 0;
    }
    if (!(control & 0x01)) return 0; // no payload

    // A malformed PAT or SDT section makes this call return -1.
    if (pid == kPatPid || pid == kSdtPid) return read_table(ts, nullptr, pid, p + offset, TS_PACKET_SIZE - offset, start);

    for (uint32_t i = 0; i < ts->npmt; ++i) {
        pmt_t* pmt = &ts->pmts[i];
        if (pmt->pid == pid) {
            // A PMT packet updates its program and is not matched against that program's streams;
            // later programs are still checked.
            read_table(ts, pmt, pid, p + offset, TS_PACKET_SIZE - offset, start);
            continue;
        }
        // A PID listed by two programs feeds both.
        for (uint32_t j = 0; j < pmt->stream_count; ++j) {
            pes_t* pes = &pmt->streams[j];
            if (pes->pid != pid) continue;
            int r = stream_input(ts, pes, p, offset, start, cc);
            // The first nonzero result ends the call, so programs after this one do not see the
            // packet.
            if (r != 0) return r;
            break;
        }
    }
    return 0;
}

int ts_demuxer_flush(ts_demuxer_t* ts)
{
    for (uint32_t i = 0; i < ts->npmt; ++i) {
        pmt_t* pmt = &ts->pmts[i];
        for (uint32_t j = 0; j < pmt->stream_count; ++j) pes_flush(&pmt->streams[j], ts->onpacket, ts->param);
    }
    return 0;
}

int ts_demuxer_set_notify(ts_demuxer_t* ts, const ts_demuxer_notify_t* notify, void* param)
{
    // The callbacks are copied, so the caller's struct need not outlive this call; param is what
    // onstream receives.
    ts->notify = *notify;
    ts->notify_param = param;
    return 0;
}

int ts_demuxer_getservice(ts_demuxer_t* ts, int program, char* provider, int provider_size, char* name,
                          int name_size)
{
    for (uint32_t i = 0; i < ts->npmt; ++i) {
        const pmt_t* pmt = &ts->pmts[i];
        // Programs are found by program number, not list position; the names stay empty until an
        // SDT names the program. A size of 0 or below leaves that output untouched, and -1 means
        // no program has that number.
        if (static_cast<int>(pmt->pn) != program) continue;
        if (provider_size > 0) {
            strncpy(provider, pmt->provider, provider_size - 1);
            provider[provider_size - 1] = '\0';
        }
        if (name_size > 0) {
            strncpy(name, pmt->name, name_size - 1);
            name[name_size - 1] = '\0';
        }
        return 0;
    }
    return -1;
}

int pat_read(ts_demuxer_t* ts, const uint8_t* data, size_t bytes)
{
    // section_length counts the 5 header bytes after the length field plus the 4-byte CRC, hence
    // at least 9.
    if (bytes < 8 || data[0] != 0x00) return -1;
    uint32_t section_length = ((data[1] & 0x0F) << 8) | data[2];
    if (section_length < 9 || section_length + 3 > bytes) return -1;
    ts->tsid = (data[3] << 8) | data[4];
    ts->ver = (data[5] >> 1) & 0x1F;
    // Entries sit between header and CRC: a section_length of 17 holds (17 - 9) / 4 = 2 entries.
    uint32_t entries = section_length >= 13 ? (section_length - 9) / 4 : 0;
    for (uint32_t k = 0; k < entries; ++k) {
        const uint8_t* e = data + 8 + 4 * k;
        uint32_t pn = (e[0] << 8) | e[1];
        uint32_t pid = ((e[2] & 0x1F) << 8) | e[3];
        if (pn == 0) continue; // the network PID
        // A known PMT PID only takes the new program number; programs are added here and never
        // removed.
        uint32_t i = 0;
        while (i < ts->npmt && ts->pmts[i].pid != pid) ++i;
        if (i < ts->npmt) {
            ts->pmts[i].pn = pn;
            continue;
        }
        // Entries beyond TS_MAX_PROGRAMS, or whose slot cannot be allocated, are skipped.
        if (ts->npmt >= TS_MAX_PROGRAMS) continue;
        if (ts->npmt == ts->capacity) {
            // Capacity grows 1, 5, 10, 16, 24 and so on, capped at TS_MAX_PROGRAMS.
            uint32_t capacity = ts->capacity + 4 + ts->capacity / 4;
            if (capacity > TS_MAX_PROGRAMS) capacity = TS_MAX_PROGRAMS;
            pmt_t* pmts;
            // Leaving pmt0 means a fresh block with pmt0 copied in; a heap list is resized by
            // realloc.
            if (ts->pmts == &ts->pmt0) {
                pmts = static_cast<pmt_t*>(malloc(capacity * sizeof(pmt_t)));
                if (pmts) memcpy(pmts, &ts->pmt0, sizeof(pmt_t));
            } else {
                pmts = static_cast<pmt_t*>(realloc(ts->pmts, capacity * sizeof(pmt_t)));
            }
            if (!pmts) continue;
            ts->pmts = pmts;
            ts->capacity = capacity;
        }
        pmt_t* pmt = &ts->pmts[ts->npmt++];
        memset(pmt, 0, sizeof(*pmt));
        pmt->pid = pid;
        pmt->pn = pn;
    }
    return 0;
}

int sdt_read(ts_demuxer_t* ts, const uint8_t* data, size_t bytes)
{
    // section_length must reach 17: the 8 header bytes after the length field, one 5-byte service
    // entry and the CRC.
    if (bytes < 11 || data[0] != 0x42) return -1;
    uint32_t section_length = ((data[1] & 0x0F) << 8) | data[2];
    if (section_length + 3 > bytes || section_length < 1 || section_length - 1 < 16) return -1;
    const size_t end = section_length - 1; // where the CRC starts
    for (size_t i = 11; i + 5 <= end;) {
        uint32_t service_id = (data[i] << 8) | data[i + 1];
        size_t loop = ((data[i + 3] & 0x0F) << 8) | data[i + 4];
        size_t next = i + 5 + loop;
        if (next > end) break;
        pmt_t* pmt = nullptr;
        // A service id that matches no program number from a PAT is passed over, so an SDT read
        // before the PAT names nothing.
        for (uint32_t k = 0; k < ts->npmt && !pmt; ++k)
            if (ts->pmts[k].pn == service_id) pmt = &ts->pmts[k];
        for (size_t d = i + 5; pmt && d + 2 <= next;) {
            uint8_t tag = data[d];
            size_t length = data[d + 1];
            if (d + 2 + length > next) break;
            if (tag == 0x48 && length >= 2) {
                const uint8_t* p = data + d + 2; // service type, then the two names
                const uint8_t* stop = p + length;
                size_t provider = p[1];
                // A name is stored only when it lies inside the descriptor and fits the field with
                // its terminator; otherwise the earlier name stays.
                if (provider < sizeof(pmt->provider) && p + 2 + provider <= stop) {
                    memcpy(pmt->provider, p + 2, provider);
                    pmt->provider[provider] = '\0';
                }
                const uint8_t* q = p + 2 + provider;
                if (q < stop) {
                    size_t name = q[0];
                    if (name < sizeof(pmt->name) && q + 1 + name <= stop) {
                        memcpy(pmt->name, q + 1, name);
                        pmt->name[name] = '\0';
                    }
                }
            }
            d += 2 + length;
        }
        i = next;
    }
    return 0;
}
