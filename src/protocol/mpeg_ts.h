#pragma once
// MPEG-2 transport stream demuxer: 188-byte packets in, whole elementary
// stream frames out (one access unit of H.264/H.265/H.266, one PES payload
// of other streams), with program number, PID, stream type, flags and
// 90 kHz PTS/DTS. Reads the PAT, PMT and SDT. Beside it, writers of those
// tables for tools and tests.
#include "protocol/mpeg_pes.h"

#include <cstddef>
#include <cstdint>

constexpr size_t TS_PACKET_SIZE = 188;
constexpr int TS_PMT_STREAMS = 4; // streams kept per program
constexpr uint32_t TS_MAX_PROGRAMS = 65535;

struct pmt_t {
    uint32_t pid; // of the PMT
    uint32_t pn;  // program number
    uint32_t ver;
    uint32_t PCR_PID;
    uint32_t pminfo_len;
    uint8_t* pminfo; // not copied by the reader; freed on clear
    char provider[64];
    char name[64];
    uint32_t stream_count;
    pes_t streams[TS_PMT_STREAMS];
};

// Called once per stream of a program whose stream count changed: PID,
// stream type, ES info; finish is 1 on the program's last stream.
struct ts_demuxer_notify_t {
    void (*onstream)(void* param, int stream, int codecid, const void* extra, int bytes, int finish);
};

struct ts_demuxer_t {
    uint32_t tsid;
    uint32_t ver;
    uint32_t npmt;
    uint32_t capacity;
    pmt_t pmt0;   // the first program, held inline
    pmt_t* pmts;  // &pmt0 until a second program is needed

    ts_demuxer_packet_handler onpacket;
    void* param;
    ts_demuxer_notify_t notify;
    void* notify_param;

    uint64_t dropped_packets; // without the sync byte
};

ts_demuxer_t* ts_demuxer_create(ts_demuxer_packet_handler onpacket, void* param);
int ts_demuxer_destroy(ts_demuxer_t* ts);
// One 188-byte packet. Returns 0, the first non-zero callback result, or a
// negative error of the PES assembly (the stream then gathers again from
// its next PES start).
int ts_demuxer_input(ts_demuxer_t* ts, const void* data, size_t bytes);
// Delivers the last access unit of every H.264/H.265/H.266 stream.
int ts_demuxer_flush(ts_demuxer_t* ts);
int ts_demuxer_set_notify(ts_demuxer_t* ts, const ts_demuxer_notify_t* notify, void* param);
// The SDT provider and service names of a program (always terminated);
// -1 when the program is unknown.
int ts_demuxer_getservice(ts_demuxer_t* ts, int program, char* provider, int provider_size, char* name,
                          int name_size);

// Table readers (the section from its table id on), used by the demuxer.
int pat_read(ts_demuxer_t* ts, const uint8_t* data, size_t bytes);
int pmt_read(pmt_t* pmt, const uint8_t* data, size_t bytes);
int sdt_read(ts_demuxer_t* ts, const uint8_t* data, size_t bytes);

// Writers: each returns the section size (table id to CRC) or 0 when the
// buffer is too small.
size_t pat_write(uint32_t tsid, uint32_t version, const pmt_t* programs, size_t count, uint8_t* data, size_t bytes);
size_t pmt_write(const pmt_t* pmt, uint8_t* data, size_t bytes);
size_t sdt_write(uint32_t tsid, uint32_t program, uint8_t* data, size_t bytes);
// CRC of MPEG-2 sections, as a value whose bytes stored least significant
// first give the section's big-endian CRC field.
uint32_t mpeg_crc32(uint32_t crc, const void* data, size_t bytes);
