/*
 * Tests the transport-stream demuxer in two ways: against streams built by hand with TsBuilder,
 * and against files made by ffmpeg and read back by ffprobe and by the ts_dump tool. Each
 * hand-made test builds a PAT, a PMT and PES packets with one TsBuilder, so every PID's continuity
 * counter keeps running across the pieces. It then feeds the stream 188 bytes at a time, collects
 * every delivered frame through the collect callback, and checks data, flags and times. The ffmpeg
 * tests compare frame counts, times, key flags and sizes PID by PID, and skip themselves when
 * ffmpeg or ffprobe is not installed.
 */
#include "protocol/mpeg_ts.h"
#include "protocol/mpeg_pes.h"

#include "common/program.h"
#include "common/temp_dir.h"
#include "byte_string.h"
#include "ts_build.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

// One delivered frame, holding the callback's arguments in the order collect receives them; pid
// holds the callback's stream argument.
struct Frame {
    int program, pid, codec, flags;
    int64_t pts, dts;
    std::string data;
};

// Passed as the demuxer's param; collects frames in delivery order across every PID.
struct Collector {
    std::vector<Frame> frames;
    int result = 0; // what the callback returns
};

// Demuxer callback: records the frame and returns Collector::result, so a test can make the
// demuxer stop with a chosen value.
int collect(void* param, int program, int stream, int codecid, int flags, int64_t pts, int64_t dts, const void* data,
            size_t bytes)
{
    auto* c = static_cast<Collector*>(param);
    // The bytes are copied into the Frame so they can still be compared after demux has destroyed
    // the demuxer.
    c->frames.push_back({program, stream, codecid, flags, pts, dts, std::string(static_cast<const char*>(data), bytes)});
    return c->result;
}

// Feeds a stream of whole packets; returns the results that were not 0.
std::vector<int> feed(ts_demuxer_t* ts, const std::string& stream)
{
    std::vector<int> results;
    // Only whole packets are fed; a trailing piece shorter than 188 bytes is ignored.
    for (size_t at = 0; at + 188 <= stream.size(); at += 188) {
        int r = ts_demuxer_input(ts, stream.data() + at, 188);
        if (r != 0) results.push_back(r);
    }
    return results;
}

// Runs a fresh demuxer over the whole stream; with flush false, data still waiting for a following
// unit is never delivered, which is how tests see what the demuxer holds back.
Collector demux(const std::string& stream, bool flush = true)
{
    Collector c;
    ts_demuxer_t* ts = ts_demuxer_create(collect, &c);
    feed(ts, stream);
    if (flush) ts_demuxer_flush(ts);
    ts_demuxer_destroy(ts);
    return c;
}

// Annex-B pieces of H.264 access units (made-up slice data, no start codes
// inside).
const std::string kAud = bytes({0, 0, 0, 1, 0x09, 0xF0});
// The parameter-set bytes are fixed test data; only their position in front of the IDR slice
// matters to these tests.
const std::string kSps = bytes({0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x1E, 0xDA, 0x02, 0x80, 0xBF});
const std::string kPps = bytes({0, 0, 0, 1, 0x68, 0xCE, 0x3C, 0x80});
// A 3-byte start code, a NAL header byte, one more byte, then size fill bytes: kIdr is 305 bytes,
// kP1 255, kP2 205.
std::string slice(int header, int first_byte, size_t size, char fill)
{
    return bytes({0, 0, 1, header, first_byte}) + std::string(size, fill);
}
const std::string kIdr = slice(0x65, 0x88, 300, '\x11');
const std::string kP1 = slice(0x41, 0x9A, 250, '\x22');
const std::string kP2 = slice(0x41, 0x9A, 200, '\x33');

// PIDs shared by head, video_pes and audio_pes; frames are checked against kVideo and kAudio.
constexpr uint16_t kPmtPid = 0x1000;
constexpr uint16_t kVideo = 0x100;
constexpr uint16_t kAudio = 0x101;

// PAT for program 1 pointing at kPmtPid, then a PMT with video then audio, so TsBuilder::pmt makes
// kVideo the PCR PID.
std::string head(TsBuilder& b, uint8_t video_type = PSI_STREAM_H264, uint8_t audio_type = PSI_STREAM_AAC)
{
    return b.pat({{1, kPmtPid}}) + b.pmt(kPmtPid, 1, {{kVideo, video_type}, {kAudio, audio_type}});
}

std::string video_pes(TsBuilder& b, int64_t pts, const std::string& es, std::vector<size_t> cuts = {})
{
    // Video PES are unbounded (length field 0), so the demuxer cannot tell a PES is complete until
    // the next one starts.
    std::string header = pes_header(0xE0, pts, pts, es.size(), false);
    // Cut offsets are given within the elementary stream; shifting them by the header size keeps
    // them landing in the same ES byte.
    for (size_t& c : cuts) c += header.size();
    return b.pes(kVideo, header + es, cuts);
}

std::string audio_pes(TsBuilder& b, int64_t pts, const std::string& es, uint8_t sid = 0xC0)
{
    // Audio PES carry their length, so the demuxer can deliver them as soon as the last byte
    // arrives.
    return b.pes(kAudio, pes_header(sid, pts, pts, es.size(), true) + es);
}

TEST(TsDemuxer, AccessUnitsWithoutDelimitersOneUnitLate)
{
    // Without a flush only the IDR unit comes out; the flush then releases the P unit, and both
    // lose their leading delimiter.
    TsBuilder b;
    // Pieces of one PID are made one after the other: they advance its continuity counter.
    std::string s = head(b) + video_pes(b, 3600, kAud + kSps + kPps + kIdr);
    s += video_pes(b, 7200, kAud + kP1);
    Collector partial = demux(s, false);
    ASSERT_EQ(1u, partial.frames.size()); // the second waits for what follows it
    Collector c = demux(s);
    ASSERT_EQ(2u, c.frames.size());
    // The delimiter kAud is not part of the delivered data; the parameter sets stay with the IDR
    // slice.
    EXPECT_EQ(kSps + kPps + kIdr, c.frames[0].data);
    EXPECT_EQ(PSI_STREAM_H264, c.frames[0].codec);
    EXPECT_EQ(kVideo, c.frames[0].pid);
    EXPECT_EQ(1, c.frames[0].program);
    EXPECT_EQ(MPEG_FLAG_IDR_FRAME, c.frames[0].flags);
    EXPECT_EQ(3600, c.frames[0].pts);
    EXPECT_EQ(kP1, c.frames[1].data);
    EXPECT_EQ(0, c.frames[1].flags);
    EXPECT_EQ(7200, c.frames[1].pts);
}

TEST(TsDemuxer, TwoPicturesInOnePesGiveTwoFrames)
{
    TsBuilder b;
    // The delimiter in the middle of the PES splits it, giving kSps+kPps+kIdr and then kP1 without
    // the delimiter.
    std::string s = head(b) + video_pes(b, 3600, kSps + kPps + kIdr + kAud + kP1);
    Collector c = demux(s);
    ASSERT_EQ(2u, c.frames.size());
    EXPECT_EQ(kSps + kPps + kIdr, c.frames[0].data);
    EXPECT_EQ(kP1, c.frames[1].data);
    // Without a delimiter a slice starting a picture (first_mb_in_slice 0) ends the unit.
    c = demux(head(b) + video_pes(b, 3600, kSps + kPps + kIdr + kP1 + kP2));
    ASSERT_EQ(3u, c.frames.size());
    EXPECT_EQ(kP2, c.frames[2].data);
}

// A start code cut between two TS packets at every offset is still found.
TEST(TsDemuxer, StartCodeSplitAcrossPacketsAtEveryOffset)
{
    // Four frames are expected: first, kP1 and kP2 from the cut PES, then kP1 of the last PES
    // after the flush.
    const std::string first = kSps + kPps + kIdr;
    const std::string second = kP1 + kP2; // two units without a delimiter between them
    // cut runs from 0 to 5, covering the 3-byte start code of kP1 and the two bytes after it; the
    // second cut falls at the same spots in kP2, which starts at ES offset 255.
    for (size_t cut = 0; cut <= 5; ++cut) {
        SCOPED_TRACE(cut);
        TsBuilder b;
        // Cut inside the start code of the second unit's slice P2 (and of P1).
        std::string s = head(b) + video_pes(b, 3600, first);
        s += video_pes(b, 7200, second, {cut, kP1.size() + cut});
        s += video_pes(b, 10800, kAud + kP1);
        Collector c = demux(s);
        ASSERT_EQ(4u, c.frames.size());
        EXPECT_EQ(first, c.frames[0].data);
        EXPECT_EQ(kP1, c.frames[1].data);
        EXPECT_EQ(kP2, c.frames[2].data);
        EXPECT_EQ(kP1, c.frames[3].data);
    }
}

TEST(TsDemuxer, VideoWaitsForTheNextPesAudioIsDeliveredWhenComplete)
{
    TsBuilder b;
    // A PES whose first bytes carry a start code but no H.264 unit; with type MPEG2 it is
    // delivered whole, one PES per frame.
    const std::string mpeg2 = bytes({0, 0, 1, 0x00, 0x12, 0x34}) + std::string(400, 'v');
    const std::string adts = bytes({0xFF, 0xF1, 0x50, 0x80, 0x0D, 0x1F, 0xFC}) + std::string(97, 'a');
    std::string s = head(b, PSI_STREAM_MPEG2) + video_pes(b, 3600, mpeg2) + audio_pes(b, 3000, adts);
    // Without flush the audio PES, being bounded and complete, comes out at once while the video
    // PES waits for the next video PES.
    Collector c = demux(s, false);
    ASSERT_EQ(1u, c.frames.size());
    EXPECT_EQ(kAudio, c.frames[0].pid);
    EXPECT_EQ(adts, c.frames[0].data);
    EXPECT_EQ(3000, c.frames[0].pts);
    s += video_pes(b, 7200, mpeg2);
    c = demux(s, true); // flush delivers nothing of a non-H.26x stream
    ASSERT_EQ(2u, c.frames.size());
    EXPECT_EQ(kVideo, c.frames[1].pid);
    EXPECT_EQ(mpeg2, c.frames[1].data);
    EXPECT_EQ(3600, c.frames[1].pts);
}

TEST(TsDemuxer, FlushWithFewPendingBytesDeliversNothing)
{
    TsBuilder b;
    // A 4-byte ES is all that is pending at flush, and no frame is delivered for it.
    Collector c = demux(head(b) + video_pes(b, 3600, bytes({0, 0, 1, 0x09})));
    EXPECT_TRUE(c.frames.empty());
}

TEST(TsDemuxer, StreamTypeGuesses)
{
    TsBuilder b;
    // Type 0 with parameter sets and an IDR slice: H.264.
    std::string s = head(b, 0) + video_pes(b, 3600, kSps + kPps + kIdr);
    s += video_pes(b, 7200, kAud + kP1);
    Collector c = demux(s);
    ASSERT_EQ(2u, c.frames.size());
    EXPECT_EQ(PSI_STREAM_H264, c.frames[0].codec);
    EXPECT_EQ(kSps + kPps + kIdr, c.frames[0].data);
    EXPECT_EQ(PSI_STREAM_H264, c.frames[1].codec);

    // Type 0x91 whose PES carry exactly tiling ADTS frames: AAC, the first frame included.
    const std::string adts = bytes({0xFF, 0xF1, 0x50, 0x80, 0x02, 0x1F, 0xFC}) + std::string(9, 'a');
    s = head(b, PSI_STREAM_H264, PSI_STREAM_AUDIO_G711U) + audio_pes(b, 0, adts + adts);
    s += audio_pes(b, 10, adts);
    c = demux(s);
    ASSERT_EQ(2u, c.frames.size());
    EXPECT_EQ(PSI_STREAM_AAC, c.frames[0].codec);
    EXPECT_EQ(PSI_STREAM_AAC, c.frames[1].codec);
    // Not tiling: the type stays.
    c = demux(head(b, PSI_STREAM_H264, PSI_STREAM_AUDIO_G711U) + audio_pes(b, 0, adts + "xyz"));
    ASSERT_EQ(1u, c.frames.size());
    EXPECT_EQ(PSI_STREAM_AUDIO_G711U, c.frames[0].codec);
}

TEST(TsDemuxer, ContinuityGapFlagsTheFrameAndTheNext)
{
    // With the PES header the 500 bytes fill three packets; dropping the middle one removes 184 ES
    // bytes, so frame 0 holds 500 - 184 = 316 bytes.
    const std::string es(500, 'a'); // three packets
    TsBuilder b;
    std::string s = head(b) + audio_pes(b, 0, es);
    // s.size() - 2 * 188 is the start of the second-to-last packet, which is the middle one of the
    // three just added.
    s.erase(s.size() - 2 * 188, 188); // the middle packet of the PES
    s += audio_pes(b, 1920, es);
    s += audio_pes(b, 3840, es);
    Collector c = demux(s);
    ASSERT_EQ(3u, c.frames.size());
    // The damaged frame is marked lost and corrupt; the next frame still carries the lost flag,
    // and the third is clean.
    EXPECT_EQ(MPEG_FLAG_PACKET_LOST | MPEG_FLAG_PACKET_CORRUPT, c.frames[0].flags);
    EXPECT_EQ(es.size() - 184, c.frames[0].data.size());
    EXPECT_EQ(MPEG_FLAG_PACKET_LOST, c.frames[1].flags);
    EXPECT_EQ(0, c.frames[2].flags);
}

TEST(TsDemuxer, FirstPacketOfAStreamIsNotLostAndBadPacketsAreDropped)
{
    TsBuilder b;
    std::string s = head(b);
    std::string pes = audio_pes(b, 0, std::string(100, 'a'));
    // The first packet of the audio PID gets counter 9 instead of the builder's value; the frame
    // must still come out without the lost flag.
    pes[3] = static_cast<char>((pes[3] & 0xF0) | 9); // any counter for a first packet
    s += pes;
    std::string no_sync = audio_pes(b, 0, std::string(100, 'x'));
    // Changing the sync byte makes this packet be dropped, so the 'x' payload never appears in a
    // frame.
    no_sync[0] = 0x46;
    s += no_sync;
    std::string full_adaptation = b.packet(kAudio, false, "");
    // Adaptation field control set to adaptation only: the packet has no payload and adds nothing
    // to any frame.
    full_adaptation[3] = static_cast<char>(0x20 | (full_adaptation[3] & 0x0F)); // no payload
    s += full_adaptation;
    Collector c = demux(s);
    ASSERT_EQ(1u, c.frames.size());
    EXPECT_EQ(0, c.frames[0].flags);
    EXPECT_EQ(std::string(100, 'a'), c.frames[0].data);
}

TEST(TsDemuxer, PmtKeepsFourStreamsAndANewVersionRebuildsTheTable)
{
    // Six streams of type 0x0f on PIDs 0x101 to 0x106; the PMT keeps only four.
    const std::vector<std::pair<uint16_t, uint8_t>> six = {{0x101, 0x0f}, {0x102, 0x0f}, {0x103, 0x0f},
                                                           {0x104, 0x0f}, {0x105, 0x0f}, {0x106, 0x0f}};
    // The next PMT lists 0x105 and 0x106 first, so a rebuilt table keeps 0x105, 0x106, 0x101 and
    // 0x102.
    const std::vector<std::pair<uint16_t, uint8_t>> fifth_first = {{0x105, 0x0f}, {0x106, 0x0f}, {0x101, 0x0f},
                                                                   {0x102, 0x0f}, {0x103, 0x0f}};
    auto pids = [](const Collector& c) {
        std::vector<int> out;
        for (const Frame& f : c.frames) out.push_back(f.pid);
        return out;
    };
    // One bounded 10-byte PES per PID, in PID order 0x101 to 0x106, each delivered as one frame if
    // its PID is kept.
    auto one_frame_each = [](TsBuilder& b) {
        std::string s;
        for (uint16_t pid = 0x101; pid <= 0x106; ++pid)
            s += b.pes(pid, pes_header(0xC0, 0, 0, 10, true) + std::string(10, 'a'));
        return s;
    };
    for (uint32_t version : {0u, 3u}) { // a first version other than 0 must not make the reader loop
        TsBuilder b;
        std::string s = b.pat({{1, kPmtPid}}) + b.pmt(kPmtPid, 1, six, version) + one_frame_each(b);
        // Only the first four PIDs of the PMT give frames.
        EXPECT_EQ((std::vector<int>{0x101, 0x102, 0x103, 0x104}), pids(demux(s)));
        // The same version again changes nothing; a new one with the fifth stream first rebuilds.
        std::string same = s + b.pmt(kPmtPid, 1, fifth_first, version) + one_frame_each(b);
        // The PMT with the same version is ignored, so the second round again gives 0x101 to
        // 0x104.
        EXPECT_EQ((std::vector<int>{0x101, 0x102, 0x103, 0x104, 0x101, 0x102, 0x103, 0x104}), pids(demux(same)));
        std::string rebuilt = s + b.pmt(kPmtPid, 1, fifth_first, version + 1) + one_frame_each(b);
        // After the new version the kept PIDs are 0x105, 0x106, 0x101 and 0x102; frames arrive in
        // PID order, giving 0x101, 0x102, 0x105, 0x106.
        EXPECT_EQ((std::vector<int>{0x101, 0x102, 0x103, 0x104, 0x101, 0x102, 0x105, 0x106}), pids(demux(rebuilt)));
    }
}

// Past 10 MiB without an access-unit boundary the pending data is dropped
// and the stream recovers at its next PES.
TEST(TsDemuxer, OverflowDropsThePendingDataAndTheNextPesIsDelivered)
{
    TsBuilder b;
    // (21 << 20) / 2 is 11010048 bytes, 10.5 MiB, in one unbounded video PES with no start code
    // inside.
    std::string s = head(b) + video_pes(b, 3600, std::string((21u << 20) / 2, '\x5A'));
    s += video_pes(b, 7200, kAud + kSps + kPps + kIdr);
    s += video_pes(b, 10800, kAud + kP1);
    Collector c;
    ts_demuxer_t* ts = ts_demuxer_create(collect, &c);
    std::vector<int> results = feed(ts, s);
    ts_demuxer_flush(ts);
    // Exactly one input call reports a non-zero result, the value -22; feed collects only non-zero
    // results.
    EXPECT_EQ(std::vector<int>{-22}, results);
    // Reads the demuxer's own stream state: the dropped count must reach PES_MAX_PENDING.
    EXPECT_GE(ts->pmts[0].streams[0].dropped_bytes, PES_MAX_PENDING);
    ts_demuxer_destroy(ts);
    ASSERT_EQ(2u, c.frames.size());
    EXPECT_EQ(kSps + kPps + kIdr, c.frames[0].data);
    // The first frame after the drop carries the lost flag along with the IDR flag, and its PTS is
    // that of the PES at 7200.
    EXPECT_EQ(MPEG_FLAG_PACKET_LOST | MPEG_FLAG_IDR_FRAME, c.frames[0].flags);
    EXPECT_EQ(7200, c.frames[0].pts);
    EXPECT_EQ(kP1, c.frames[1].data);
}

TEST(TsDemuxer, CallbackResultStopsAndIsReturned)
{
    TsBuilder b;
    Collector c;
    // A non-zero callback result is passed back by ts_demuxer_input; only one input call returns
    // it.
    c.result = 7;
    ts_demuxer_t* ts = ts_demuxer_create(collect, &c);
    EXPECT_EQ(std::vector<int>{7}, feed(ts, head(b) + audio_pes(b, 0, "abc")));
    // Program 2 is not in the PAT, so the service lookup fails with -1.
    EXPECT_EQ(-1, ts_demuxer_getservice(ts, 2, nullptr, 0, nullptr, 0));
    ts_demuxer_destroy(ts);
}

// The start code search: the offset just past the first 00 00 01 with at
// least two zeros before it, and how many bytes the start code has (its
// zeros, at most three, and the 01).
TEST(StartCodes, FoundWhereTwoZerosStandBeforeA01)
{
    // offset is the expected return value, -1 when no start code is found; size is checked only
    // when one is found.
    struct Case {
        std::vector<uint8_t> bytes;
        int offset;
        size_t size;
    };
    std::vector<uint8_t> long_run(1000, 0xff);
    long_run.insert(long_run.end(), {0, 0, 1, 0x65});
    std::vector<uint8_t> ones(5000, 1);
    // Worked cases: {0,0,0,0,0,1} gives offset 6 with size 4, the zeros counted at most three;
    // {0,0,2,1} and {0,1,0,1} have no two zeros before a 01 and give -1.
    const std::vector<Case> cases = {
        {{0, 0, 1, 0x65}, 3, 3},
        {{0, 0, 0, 1, 0x65}, 4, 4},
        {{0, 0, 0, 0, 0, 1}, 6, 4},
        {{1, 0, 0, 1}, 4, 3},
        {{0, 1, 0, 0, 1}, 5, 3},
        {{0xff, 0, 0, 2, 0, 0, 1}, 7, 3},
        {{0, 0, 1}, 3, 3},
        {{0x41, 0, 1, 0, 1, 1, 0, 0, 0, 1, 9}, 10, 4},
        {long_run, 1003, 3},
        {{}, -1, 0},
        {{0, 0}, -1, 0},
        {{0, 0, 2, 1}, -1, 0},
        {{0, 1, 0, 1}, -1, 0},
        {ones, -1, 0},
    };
    // size is reset for each case so a value left from an earlier case cannot pass.
    for (size_t i = 0; i < cases.size(); ++i) {
        size_t size = 0;
        EXPECT_EQ(cases[i].offset, mpeg_h264_find_nalu(cases[i].bytes.data(), cases[i].bytes.size(), &size))
            << "case " << i;
        if (cases[i].offset >= 0) {
            EXPECT_EQ(cases[i].size, size) << "case " << i;
        }
    }
}

// CRC-32/MPEG-2 check value of "123456789": 0x0376E6E7, stored big-endian.
TEST(TsWriters, SectionCrc)
{
    // The low byte of the returned value is the first byte stored, the same order TsBuilder::pmt
    // uses when it appends its CRC.
    uint32_t crc = mpeg_crc32(0xFFFFFFFF, "123456789", 9);
    const uint8_t stored[4] = {static_cast<uint8_t>(crc), static_cast<uint8_t>(crc >> 8),
                               static_cast<uint8_t>(crc >> 16), static_cast<uint8_t>(crc >> 24)};
    EXPECT_EQ(0x03, stored[0]);
    EXPECT_EQ(0x76, stored[1]);
    EXPECT_EQ(0xE6, stored[2]);
    EXPECT_EQ(0xE7, stored[3]);
}

// ---- Against ffmpeg and ffprobe -----------------------------------------

struct PesPacket {
    // One frame or packet as either tool reports it; key is 1 for a key frame, and missing times
    // hold PTS_NO_VALUE.
    int64_t pts, dts;
    int key;
    size_t size;
};

std::string ts_dump_path()
{
    // The ts_dump tool's path comes from the TS_DUMP macro.
    return TS_DUMP;
}

int64_t time_or_none(const std::string& s)
{
    // Both "-" and "N/A" mean no time; anything else must parse as an integer or std::stoll
    // throws.
    return s == "-" || s == "N/A" ? PTS_NO_VALUE : std::stoll(s);
}

// ts_dump's frames by PID, and the codec of each PID.
std::map<int, std::vector<PesPacket>> ts_dump_frames(const std::string& file, std::map<int, std::string>* codecs,
                                                 size_t* total)
{
    // Each ts_dump output line is read as PID, codec, PTS, DTS, key, size; a line whose first
    // field is "frames" gives the total instead.
    ProgramRun run = run_program({ts_dump_path(), file});
    EXPECT_EQ(0, run.status) << run.err;
    std::map<int, std::vector<PesPacket>> out;
    std::istringstream lines(run.out);
    *total = static_cast<size_t>(-1);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream f(line);
        std::string pid, codec, pts, dts;
        int key = 0;
        size_t size = 0;
        f >> pid >> codec;
        if (pid == "frames") {
            *total = std::stoul(codec);
            continue;
        }
        f >> pts >> dts >> key >> size;
        (*codecs)[std::stoi(pid)] = codec;
        out[std::stoi(pid)].push_back({time_or_none(pts), time_or_none(dts), key, size});
    }
    return out;
}

std::vector<std::string> csv_fields(const std::string& line)
{
    std::vector<std::string> f;
    std::istringstream in(line);
    for (std::string field; std::getline(in, field, ',');) f.push_back(field);
    return f;
}

// ffprobe's packets by PID (its "id"), and each PID's codec.
std::map<int, std::vector<PesPacket>> ffprobe_packets(const std::string& file, std::map<int, std::string>* codecs)
{
    // ffprobe prints each stream's id in hex, such as 0x100; std::stoi with base 16 accepts the 0x
    // prefix.
    std::map<int, int> pid_of; // stream index -> PID
    ProgramRun streams = run_program({"ffprobe", "-v", "error", "-show_entries", "stream=index,codec_name,id", "-of",
                                      "csv=p=0", file});
    EXPECT_EQ(0, streams.status) << streams.err;
    std::istringstream slines(streams.out);
    for (std::string line; std::getline(slines, line);) {
        std::vector<std::string> f = csv_fields(line);
        if (f.size() < 3) continue;
        pid_of[std::stoi(f[0])] = std::stoi(f[2], nullptr, 16);
        (*codecs)[std::stoi(f[2], nullptr, 16)] = f[1];
    }
    ProgramRun packets = run_program({"ffprobe", "-v", "error", "-show_entries",
                                      "packet=stream_index,pts,dts,size,flags", "-of", "csv=p=0", file});
    EXPECT_EQ(0, packets.status) << packets.err;
    std::map<int, std::vector<PesPacket>> out;
    std::istringstream plines(packets.out);
    for (std::string line; std::getline(plines, line);) {
        std::vector<std::string> f = csv_fields(line);
        // Fields are read as stream index, PTS, DTS, size and flags; lines whose first field is
        // not a number are skipped, and 'K' in the flags marks a key packet.
        if (f.size() < 5 || f[0].empty() || !isdigit(static_cast<unsigned char>(f[0][0]))) continue;
        out[pid_of[std::stoi(f[0])]].push_back(
            {time_or_none(f[1]), time_or_none(f[2]), f[4].find('K') != std::string::npos, std::stoul(f[3])});
    }
    return out;
}

// The access-unit delimiter the splitter cuts from the front of each unit.
size_t delimiter_size(const std::string& codec)
{
    // 6 bytes is kAud's size for H.264; 0 for other codecs also marks them as not video for
    // expect_same_as_ffprobe.
    return codec == "h264" ? 6 : codec == "hevc" ? 7 : 0;
}

// ts_dump's frames against ffprobe's packets, stream by stream; the PIDs
// ffprobe lists beyond the demuxer's four per program are given in skip.
void expect_same_as_ffprobe(const std::string& file, const std::vector<int>& skip = {})
{
    std::map<int, std::string> our_codecs, their_codecs;
    size_t total = 0;
    auto ours = ts_dump_frames(file, &our_codecs, &total);
    auto theirs = ffprobe_packets(file, &their_codecs);
    // PIDs the demuxer does not keep are removed from ffprobe's side before the counts are
    // compared.
    for (int pid : skip) theirs.erase(pid);
    ASSERT_FALSE(theirs.empty());
    size_t sum = 0;
    for (const auto& [pid, list] : ours) sum += list.size();
    // The per-PID frames listed by ts_dump must add up to the total it reports.
    EXPECT_EQ(sum, total);
    ASSERT_EQ(theirs.size(), ours.size());
    for (const auto& [pid, expected] : theirs) {
        SCOPED_TRACE("pid " + std::to_string(pid) + " " + their_codecs[pid]);
        ASSERT_EQ(their_codecs[pid], our_codecs[pid]);
        const std::vector<PesPacket>& got = ours[pid];
        ASSERT_EQ(expected.size(), got.size());
        // Only codecs with a delimiter are treated as video here, H.264 and HEVC.
        bool video = delimiter_size(their_codecs[pid]) > 0;
        for (size_t i = 0; i < expected.size(); ++i) {
            SCOPED_TRACE("frame " + std::to_string(i));
            EXPECT_EQ(expected[i].pts, got[i].pts);
            EXPECT_EQ(expected[i].dts, got[i].dts);
            // ffmpeg marks audio PES as not aligned, so only video carries the key flag.
            if (video) {
                EXPECT_EQ(expected[i].key, got[i].key);
                // The delimiter ffmpeg puts in front of each unit is cut; a zero
                // byte between two start codes may count on either side.
                size_t cut = expected[i].size - got[i].size, delimiter = delimiter_size(their_codecs[pid]);
                // For H.264 the difference may be 0 or 5 to 7 bytes, the 6-byte delimiter give or
                // take one zero byte; a larger frame on our side makes the unsigned difference
                // wrap and fail.
                EXPECT_TRUE(cut == 0 || (cut + 1 >= delimiter && cut <= delimiter + 1))
                    << expected[i].size << " " << got[i].size;
            } else if (their_codecs[pid] == "opus") {
                // Opus frames are compared only as larger than ffprobe's, because ours keep a
                // header ffprobe's packets lack.
                EXPECT_GT(got[i].size, expected[i].size); // ours keeps the control header
            } else {
                EXPECT_EQ(expected[i].size, got[i].size);
            }
        }
    }
}

class FfmpegFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Skips the whole fixture when either tool is missing, before the temporary directory is
        // checked.
        if (!installed("ffmpeg") || !installed("ffprobe")) GTEST_SKIP() << "ffmpeg is not installed";
        ASSERT_TRUE(dir.made());
    }

    // Makes dir/name with ffmpeg from a test picture and tone.
    std::string make(const std::string& name, const std::vector<std::string>& args)
    {
        // Every file is one second of a 160x120, 25 fps test picture and a 440 Hz tone at 44100
        // Hz; args choose the maps and codecs.
        std::vector<std::string> all = {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                        "testsrc2=s=160x120:r=25", "-f", "lavfi", "-i", "sine=r=44100:f=440",
                                        "-t", "1"};
        all.insert(all.end(), args.begin(), args.end());
        all.push_back(dir.path(name));
        ProgramRun run = run_program(all);
        EXPECT_EQ(0, run.status) << run.err;
        return dir.path(name);
    }

    TempDir dir;
};

// A key frame at most every 10 frames, so one second of video holds several key frames.
const std::vector<std::string> kH264 = {"-c:v", "libx264", "-preset", "ultrafast", "-g", "10"};
const std::vector<std::string> kAac = {"-c:a", "aac", "-pes_payload_size", "0"};

std::vector<std::string> join(std::initializer_list<std::vector<std::string>> parts)
{
    std::vector<std::string> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST_F(FfmpegFiles, H264AndAac)
{
    // With B-frames off, DTS equals PTS for every video frame.
    expect_same_as_ffprobe(make("av.ts", join({{"-map", "0:v", "-map", "1:a"}, kH264, kAac, {"-bf", "0"}})));
}

TEST_F(FfmpegFiles, H264WithBFrames)
{
    // Two B-frames make DTS differ from PTS, testing both times and delivery order.
    expect_same_as_ffprobe(make("bf.ts", join({{"-map", "0:v"}, {"-c:v", "libx264", "-bf", "2", "-g", "12"}})));
}

TEST_F(FfmpegFiles, H265)
{
    expect_same_as_ffprobe(make("hevc.ts", join({{"-map", "0:v", "-map", "1:a", "-c:v", "libx265", "-preset",
                                                   "ultrafast", "-x265-params", "log-level=none:keyint=10"},
                                                  kAac})));
}

TEST_F(FfmpegFiles, NullPacketsAndStuffing)
{
    // A fixed mux rate of 2 Mbit/s pads the file with null packets and stuffing, which must not
    // change any frame.
    expect_same_as_ffprobe(make("cbr.ts", join({{"-map", "0:v", "-map", "1:a"}, kH264, kAac, {"-muxrate", "2M"}})));
}

TEST_F(FfmpegFiles, TwoProgramsWithServiceNames)
{
    // Video goes to program 7 and audio to program 9, so each program has one stream.
    std::string file = make("programs.ts", join({{"-map", "0:v", "-map", "1:a"}, kH264, kAac,
                                                 {"-program", "program_num=7:title=first:st=0", "-program",
                                                  "program_num=9:title=second:st=1"}}));
    expect_same_as_ffprobe(file);

    Collector c;
    ts_demuxer_t* ts = ts_demuxer_create(collect, &c);
    feed(ts, TempDir::read_file(file));
    std::map<int, int> program_of;
    for (const Frame& f : c.frames) program_of[f.pid] = f.program;
    // Video PID 0x100 belongs to program 7 and audio PID 0x101 to program 9.
    EXPECT_EQ((std::map<int, int>{{0x100, 7}, {0x101, 9}}), program_of);
    // The names as ffprobe reads them.
    ProgramRun services = run_program({"ffprobe", "-v", "error", "-show_entries",
                                       "program=program_num:program_tags=service_provider,service_name", "-of",
                                       "default=nw=1", file});
    std::map<int, std::map<std::string, std::string>> programs;
    int number = 0;
    std::istringstream lines(services.out);
    for (std::string line; std::getline(lines, line);) {
        size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        if (key == "program_num")
            number = std::stoi(value);
        else
            programs[number][key] = value;
    }
    int seen = 0;
    for (auto& [program, tags] : programs) {
        ++seen;
        char provider[64], name[64];
        // Names are read from the demuxer still open after feeding the whole file.
        ASSERT_EQ(0, ts_demuxer_getservice(ts, program, provider, sizeof(provider), name, sizeof(name)));
        EXPECT_EQ(tags["TAG:service_provider"], provider);
        EXPECT_EQ(tags["TAG:service_name"], name);
        char small[5];
        // A 5-byte buffer holds the first four characters of the provider name and its terminator.
        ASSERT_EQ(0, ts_demuxer_getservice(ts, program, small, sizeof(small), name, sizeof(name)));
        EXPECT_EQ(tags["TAG:service_provider"].substr(0, 4), small);
    }
    // Exactly two programs must have had tags, which guards against a loop that never runs.
    EXPECT_EQ(2, seen) << services.out;
    ts_demuxer_destroy(ts);
}

TEST_F(FfmpegFiles, MoreThanFourStreamsWithANonZeroTableVersion)
{
    std::vector<std::string> args = {"-map", "0:v"};
    // One video and five audio streams: six PIDs, 0x100 to 0x105.
    for (int i = 0; i < 5; ++i) args.insert(args.end(), {"-map", "1:a"});
    std::string file = make("many.ts", join({args, kH264, kAac, {"-tables_version", "3"}}));
    // The demuxer keeps the first four streams: the video and three audio streams.
    expect_same_as_ffprobe(file, {0x104, 0x105});
}

TEST_F(FfmpegFiles, OpusStreamIsAnnounced)
{
    std::string file = make("opus.ts", {"-map", "1:a", "-c:a", "libopus", "-ac", "2", "-pes_payload_size", "0"});
    expect_same_as_ffprobe(file);
    struct Seen {
        int codec = 0;
        std::string extra;
        int finish = 0;
    } seen;
    // Records the codec, the extra data and the finish flag passed to the notify callback.
    ts_demuxer_notify_t notify = {[](void* param, int, int codecid, const void* extra, int bytes, int finish) {
        auto* s = static_cast<Seen*>(param);
        s->codec = codecid;
        s->extra.assign(static_cast<const char*>(extra), bytes);
        s->finish = finish;
    }};
    Collector c;
    ts_demuxer_t* ts = ts_demuxer_create(collect, &c);
    ts_demuxer_set_notify(ts, &notify, &seen);
    feed(ts, TempDir::read_file(file));
    ts_demuxer_destroy(ts);
    EXPECT_EQ(PSI_STREAM_AUDIO_OPUS, seen.codec);
    EXPECT_EQ(1, seen.finish);
    // A 30-byte extra blob must start with "OpusHead", with the channel count at byte 9.
    ASSERT_EQ(30u, seen.extra.size());
    EXPECT_EQ("OpusHead", seen.extra.substr(0, 8));
    EXPECT_EQ(2, seen.extra[9]); // channels
}

// A stream made with our own table and PES writers reads back in ffprobe
// (which drops sections whose CRC is wrong).
TEST_F(FfmpegFiles, FfprobeReadsWhatOurWritersMake)
{
    std::string adts = TempDir::read_file(make("tone.aac", {"-map", "1:a", "-c:a", "aac", "-f", "adts"}));
    TsBuilder b;
    std::string s = b.pat({{1, kPmtPid}});
    uint8_t sdt[256];
    // The SDT goes on PID 0x11 after the PAT, for program 1.
    s += b.section(0x11, sdt, sdt_write(1, 1, sdt, sizeof(sdt)));
    s += b.pmt(kPmtPid, 1, {{kAudio, PSI_STREAM_AAC}});
    int frames = 0;
    for (size_t at = 0; at + 7 <= adts.size(); ++frames) {
        // The 13-bit ADTS frame length spans bytes 3 to 5 of the header; the loop stops once fewer
        // than 7 bytes, one header, remain.
        size_t length = ((adts[at + 3] & 0x03) << 11) | (static_cast<uint8_t>(adts[at + 4]) << 3) |
                        (static_cast<uint8_t>(adts[at + 5]) >> 5);
        // 1024 samples at 44100 Hz are 1024 * 90000 / 44100, about 2089.8 ticks of the 90 kHz
        // clock, rounded to 2090 per frame.
        s += audio_pes(b, 90000 + frames * 2090, adts.substr(at, length));
        at += length;
    }
    std::string file = dir.write("ours.ts", s);
    std::map<int, std::string> codecs;
    auto packets = ffprobe_packets(file, &codecs);
    EXPECT_EQ("aac", codecs[kAudio]);
    // ffprobe must find every frame, one packet per PES, which it does only if our PAT and PMT
    // CRCs are right.
    ASSERT_EQ(static_cast<size_t>(frames), packets[kAudio].size());
    EXPECT_EQ(90000, packets[kAudio][0].pts);
    EXPECT_EQ(90000 + 2090, packets[kAudio][1].pts);
    ProgramRun programs = run_program(
        {"ffprobe", "-v", "error", "-show_entries", "program_tags=service_provider,service_name", "-of", "csv=p=0", file});
    // Both the provider and the service name sdt_write puts in the SDT must appear in ffprobe's
    // program tags.
    EXPECT_NE(std::string::npos, programs.out.find("mirrorbox receiver")) << programs.out;
    EXPECT_NE(std::string::npos, programs.out.find("Service01")) << programs.out;
}

TEST_F(FfmpegFiles, TsDumpRefusesWhatItCannotRead)
{
    // A missing file, a 400-byte text file and a run with no arguments must each give a non-zero
    // exit status.
    ProgramRun missing = run_program({ts_dump_path(), dir.path("missing.ts")});
    EXPECT_NE(0, missing.status);
    EXPECT_NE(std::string::npos, missing.err.find("cannot open")) << missing.err;
    ProgramRun text = run_program({ts_dump_path(), dir.write("text.ts", std::string(400, 'x'))});
    EXPECT_NE(0, text.status);
    EXPECT_NE(std::string::npos, text.err.find("not an MPEG transport stream")) << text.err;
    EXPECT_NE(0, run_program({ts_dump_path()}).status);
}

} // namespace
