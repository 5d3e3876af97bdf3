#pragma once
// Hand-made transport streams for the demuxer tests: table sections and PES
// packets cut into 188-byte packets where a test wants the cuts.
#include "protocol/mpeg_ts.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

class TsBuilder {
public:
    // One packet carrying a table section (pointer field 0).
    std::string section(uint16_t pid, const uint8_t* section, size_t bytes)
    {
        std::string payload(1, '\0');
        payload.append(reinterpret_cast<const char*>(section), bytes);
        return packet(pid, true, payload);
    }

    std::string pat(const std::vector<std::pair<uint16_t, uint16_t>>& programs, uint32_t version = 0)
    {
        std::vector<pmt_t> list(programs.size());
        for (size_t i = 0; i < programs.size(); ++i) {
            list[i].pn = programs[i].first;
            list[i].pid = programs[i].second;
        }
        uint8_t data[1024];
        size_t n = pat_write(1, version, list.data(), list.size(), data, sizeof(data));
        return section(0, data, n);
    }

    // A PMT listing the streams (PID, type), in order.
    std::string pmt(uint16_t pid, uint16_t program, const std::vector<std::pair<uint16_t, uint8_t>>& streams,
                    uint32_t version = 0)
    {
        pmt_t pmt{};
        pmt.pn = program;
        pmt.ver = version;
        pmt.PCR_PID = streams.empty() ? 0x1FFF : streams[0].first;
        for (size_t i = 0; i < streams.size() && i < TS_PMT_STREAMS; ++i) {
            pes_t& pes = pmt.streams[pmt.stream_count++];
            pes.pid = streams[i].first;
            pes.codecid = streams[i].second;
        }
        // More than four streams: written by hand after the first four.
        uint8_t data[1024];
        size_t n = pmt_write(&pmt, data, sizeof(data));
        if (streams.size() > TS_PMT_STREAMS) {
            std::string body(reinterpret_cast<char*>(data), n - 4);
            for (size_t i = TS_PMT_STREAMS; i < streams.size(); ++i) {
                const uint8_t entry[5] = {streams[i].second, static_cast<uint8_t>(0xE0 | (streams[i].first >> 8)),
                                          static_cast<uint8_t>(streams[i].first), 0xF0, 0x00};
                body.append(reinterpret_cast<const char*>(entry), 5);
            }
            size_t length = body.size() + 4 - 3;
            body[1] = static_cast<char>(0xB0 | (length >> 8));
            body[2] = static_cast<char>(length);
            uint32_t crc = mpeg_crc32(0xFFFFFFFF, body.data(), body.size());
            for (int k = 0; k < 4; ++k) body.push_back(static_cast<char>(crc >> (8 * k)));
            return section(pid, reinterpret_cast<const uint8_t*>(body.data()), body.size());
        }
        return section(pid, data, n);
    }

    // A whole PES (header and payload), cut after each offset in cuts and
    // wherever a packet is full.
    std::string pes(uint16_t pid, const std::string& pes_bytes, std::vector<size_t> cuts = {})
    {
        std::string out;
        size_t at = 0;
        cuts.push_back(pes_bytes.size());
        for (size_t cut : cuts) {
            while (at < cut) {
                size_t n = std::min<size_t>(cut - at, 184);
                out += packet(pid, at == 0, pes_bytes.substr(at, n));
                at += n;
            }
        }
        return out;
    }

    // One packet: the payload (at most 184 bytes), the rest adaptation
    // stuffing.
    std::string packet(uint16_t pid, bool start, const std::string& payload)
    {
        std::string p(188, '\xFF');
        p[0] = 0x47;
        p[1] = static_cast<char>((start ? 0x40 : 0) | ((pid >> 8) & 0x1F));
        p[2] = static_cast<char>(pid);
        uint8_t cc = counters_[pid]++ & 0x0F;
        size_t stuffing = 184 - payload.size();
        p[3] = static_cast<char>((stuffing ? 0x30 : 0x10) | cc);
        size_t at = 4;
        if (stuffing) {
            p[4] = static_cast<char>(stuffing - 1);
            if (stuffing > 1) p[5] = 0; // no adaptation flags, then 0xFF stuffing
            at += stuffing;
        }
        p.replace(at, payload.size(), payload);
        return p;
    }

private:
    std::map<uint16_t, uint8_t> counters_;
};

// A PES header for stream id sid with PTS (and DTS when it differs);
// length 0 means unbounded, else the payload's length is filled in.
inline std::string pes_header(uint8_t sid, int64_t pts, int64_t dts, size_t payload, bool bounded,
                              bool aligned = false)
{
    pes_t pes{};
    pes.sid = sid;
    pes.pts = pts;
    pes.dts = dts;
    pes.data_alignment_indicator = aligned ? 1 : 0;
    uint8_t data[32];
    size_t n = pes_write_header(&pes, data, sizeof(data));
    if (bounded) {
        size_t length = n - 6 + payload;
        data[4] = static_cast<uint8_t>(length >> 8);
        data[5] = static_cast<uint8_t>(length);
    }
    return std::string(reinterpret_cast<char*>(data), n);
}
