// Demuxing throughput: our MPEG-TS demuxer over a 200 MB file made by
// ffmpeg, beside `ffmpeg -i FILE -c copy -f null -` on the same file in the
// same run. Prints MB/s for both.
//   ts_demux_bench [FILE]   (without FILE one is made in /tmp and removed)
#include "protocol/mpeg_ts.h"

#include "common/program.h"

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr double kMB = 1000.0 * 1000.0;

int count_frame(void* param, int, int, int, int, int64_t, int64_t, const void*, size_t bytes)
{
    auto* totals = static_cast<uint64_t*>(param);
    totals[0] += 1;
    totals[1] += bytes;
    return 0;
}

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A 10-second 1280x720 clip at about 16 Mbit/s, looped with -c copy to
// about 200 MB.
bool make_file(const std::string& file)
{
    std::string clip = file + ".clip.ts";
    ProgramRun a = run_program({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=s=1280x720:r=30", "-f",
                                "lavfi", "-i", "sine=r=48000", "-t", "10", "-c:v", "libx264", "-preset", "ultrafast",
                                "-b:v", "16M", "-c:a", "aac", "-f", "mpegts", clip},
                               std::chrono::minutes(5));
    if (a.status != 0) {
        fprintf(stderr, "ffmpeg could not make the clip: %s\n", a.err.c_str());
        return false;
    }
    ProgramRun b = run_program({"ffmpeg", "-v", "error", "-y", "-stream_loop", "-1", "-i", clip, "-c", "copy", "-fs",
                                "200000000", "-f", "mpegts", file},
                               std::chrono::minutes(5));
    remove(clip.c_str());
    if (b.status != 0) fprintf(stderr, "ffmpeg could not loop the clip: %s\n", b.err.c_str());
    return b.status == 0;
}

} // namespace

int main(int argc, char** argv)
{
    std::string file = argc > 1 ? argv[1] : "/tmp/ts_demux_bench." + std::to_string(getpid()) + ".ts";
    bool made = argc <= 1;
    if (made && !make_file(file)) return 1;

    FILE* in = fopen(file.c_str(), "rb");
    if (!in) {
        fprintf(stderr, "cannot open %s\n", file.c_str());
        return 1;
    }
    std::vector<uint8_t> chunk(188 * 4096);
    uint64_t totals[2] = {0, 0};
    uint64_t bytes = 0;
    ts_demuxer_t* ts = ts_demuxer_create(count_frame, totals);
    auto start = std::chrono::steady_clock::now();
    for (size_t n; (n = fread(chunk.data(), 1, chunk.size(), in)) > 0;) {
        for (size_t at = 0; at + 188 <= n; at += 188) ts_demuxer_input(ts, chunk.data() + at, 188);
        bytes += n;
    }
    ts_demuxer_flush(ts);
    double ours = seconds_since(start);
    ts_demuxer_destroy(ts);
    fclose(in);

    start = std::chrono::steady_clock::now();
    ProgramRun ffmpeg = run_program({"ffmpeg", "-v", "error", "-i", file, "-c", "copy", "-f", "null", "-"},
                                    std::chrono::minutes(5));
    double theirs = seconds_since(start);
    if (made) remove(file.c_str());

    printf("file: %.1f MB, %llu frames, %.1f MB of frames\n", bytes / kMB, static_cast<unsigned long long>(totals[0]),
           totals[1] / kMB);
    printf("ts_demuxer:                   %8.1f MB/s (%.3f s)\n", bytes / kMB / ours, ours);
    if (ffmpeg.status == 0)
        printf("ffmpeg -c copy -f null:       %8.1f MB/s (%.3f s, process start included)\n", bytes / kMB / theirs,
               theirs);
    else
        printf("ffmpeg -c copy -f null failed: %s\n", ffmpeg.err.c_str());
    return 0;
}
