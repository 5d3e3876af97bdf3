// Demuxing an MPEG-TS stream made by ffmpeg (H.264 720p at 16 Mbit/s with
// AAC, as a Miracast source sends) held in memory: our demuxer fed its
// 188-byte packets, beside libavformat's demuxer reading the same bytes in
// the same process (av_read_frame over a memory reader). Both give whole
// frames of every stream; times are per pass over the stream.
#include "protocol/mpeg_ts.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavformat/avio.h>
#include <libavutil/mem.h>
}

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/media_tools.h"
#include "common/program.h"
#include "common/temp_dir.h"

namespace {

// Ten seconds of 1280x720 at 30 frames a second with sound.
const std::vector<uint8_t>& stream()
{
    // The stream is made once per process, on first use, and shared by both benchmarks; an empty
    // vector marks failure.
    static std::vector<uint8_t> bytes = [] {
        TempDir dir;
        const std::string file = dir.path("/stream.ts");
        // Encodes ten seconds with no B-frames ("-bf 0"), giving ffmpeg up to five minutes.
        ProgramRun run = run_program({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                                      "testsrc2=s=1280x720:r=30", "-f", "lavfi", "-i", "sine=r=48000", "-t", "10",
                                      "-c:v", "libx264", "-preset", "ultrafast", "-b:v", "16M", "-bf", "0", "-c:a",
                                      "aac", "-f", "mpegts", file},
                                     std::chrono::minutes(5));
        return run.status == 0 ? read_bytes(file) : std::vector<uint8_t>();
    }();
    return bytes;
}

// Counts each frame the demuxer delivers into the size_t behind param.
int count_frame(void* param, int, int, int, int, int64_t, int64_t, const void*, size_t)
{
    ++*static_cast<size_t*>(param);
    return 0;
}

void Demux(benchmark::State& state)
{
    const std::vector<uint8_t>& ts = stream();
    if (ts.empty()) return state.SkipWithError("ffmpeg could not make the stream");
    size_t frames = 0;
    for (auto _ : state) {
        ts_demuxer_t* demuxer = ts_demuxer_create(count_frame, &frames);
        // Feeds only whole 188-byte packets, so a trailing partial packet is dropped. For example,
        // 1000 bytes give 5 packets (940 bytes) and 60 bytes are left out.
        for (size_t at = 0; at + 188 <= ts.size(); at += 188) ts_demuxer_input(demuxer, ts.data() + at, 188);
        // Flushing emits the frames still held at the end of the stream.
        ts_demuxer_flush(demuxer);
        ts_demuxer_destroy(demuxer);
    }
    // frames keeps adding up across iterations, so dividing gives the count for one pass.
    state.counters["frames"] = double(frames) / double(state.iterations());
    state.SetBytesProcessed(int64_t(state.iterations() * ts.size()));
}
BENCHMARK(Demux)->Unit(benchmark::kMillisecond);

struct Reader {
    const std::vector<uint8_t>* bytes;
    size_t at = 0;
};

int read_packet(void* opaque, uint8_t* buf, int size)
{
    auto* r = static_cast<Reader*>(opaque);
    const size_t left = r->bytes->size() - r->at;
    // at never passes the size, since n is at most left; once everything is read, AVERROR_EOF ends
    // av_read_frame.
    if (left == 0) return AVERROR_EOF;
    const size_t n = std::min(left, size_t(size));
    memcpy(buf, r->bytes->data() + r->at, n);
    r->at += n;
    return static_cast<int>(n);
}

void DemuxLibavformat(benchmark::State& state)
{
    const std::vector<uint8_t>& ts = stream();
    if (ts.empty()) return state.SkipWithError("ffmpeg could not make the stream");
    av_log_set_level(AV_LOG_QUIET);
    const AVInputFormat* mpegts = av_find_input_format("mpegts");
    size_t frames = 0;
    AVPacket* packet = av_packet_alloc();
    for (auto _ : state) {
        Reader reader{&ts};
        // A read buffer of 64 TS packets, 12032 bytes.
        constexpr int kChunk = 188 * 64;
        auto* chunk = static_cast<uint8_t*>(av_malloc(kChunk));
        AVIOContext* io = avio_alloc_context(chunk, kChunk, 0, &reader, read_packet, nullptr, nullptr);
        AVFormatContext* format = avformat_alloc_context();
        format->pb = io;
        // No URL is needed because pb is already set, and giving mpegts directly skips format
        // probing.
        if (avformat_open_input(&format, nullptr, mpegts, nullptr) != 0) return state.SkipWithError("not opened");
        while (av_read_frame(format, packet) == 0) {
            ++frames;
            av_packet_unref(packet);
        }
        avformat_close_input(&format);
        // Frees io->buffer rather than chunk, since libavformat may replace the buffer while
        // reading.
        av_freep(&io->buffer);
        avio_context_free(&io);
    }
    av_packet_free(&packet);
    state.counters["frames"] = double(frames) / double(state.iterations());
    state.SetBytesProcessed(int64_t(state.iterations() * ts.size()));
}
BENCHMARK(DemuxLibavformat)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
