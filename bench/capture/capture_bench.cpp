// What one captured 1080p picture of the HDMI input costs: to the screen
// (the 2D blit into a full-screen window of the output buffer, as the
// display composes it) and as a shared JPEG (the blit into the 1280x720
// MJPEG encoder's input, the encode and the packet taken out), beside
// ffmpeg scaling and encoding the same raw frames
// (`ffmpeg -vf scale=1280:720 -c:v mjpeg`), as a ratio (x_ffmpeg).

#include <benchmark/benchmark.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "common/program.h"
#include "common/temp_dir.h"
#include "mpp/mpi_enc.h"
#include "rga/rga.h"
#include "rkmedia/rkmedia_api.h"

namespace {

constexpr unsigned kW = 1920, kH = 1080;
constexpr int kFrames = 30;

// Raw 1080p NV12 frames made by ffmpeg, the capture device of a root whose
// chip reports a stable 1080p signal; empty when ffmpeg failed.
struct Input {
    TempDir root;
    std::string frames;
    Input()
    {
        frames = root.path("dev/video0");
        root.write("dev/.keep", "");
        if (run_program({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                         "testsrc2=s=1920x1080:r=30", "-frames:v", std::to_string(kFrames), "-pix_fmt", "nv12", "-f",
                         "rawvideo", frames})
                .status != 0)
            frames.clear();
        root.write("sys/class/sii9293/sii9293_stable_status", "1 7 80 4 38 3c\n");
        setenv("BOX_ROOT", root.path().c_str(), 1);
    }
};

Input& input()
{
    static Input in;
    return in;
}

// The captured pictures, taken once from the capture library's video
// channel and given back at exit.
struct Captured {
    std::vector<MEDIA_BUFFER> buffers;
    Captured()
    {
        if (input().frames.empty()) return;
        VI_CHN_ATTR_S attr{"/dev/video0", kW, kH, IMAGE_TYPE_NV12, 8, VI_WORK_MODE_NORMAL, VI_CHN_BUF_TYPE_DMA};
        if (RK_MPI_SYS_Init() != 0 || RK_MPI_VI_SetChnAttr(0, 0, &attr) != 0 || RK_MPI_VI_EnableChn(0, 0) != 0 ||
            RK_MPI_VI_StartStream(0, 0) != 0)
            return;
        for (int i = 0; i < 8; ++i)
            if (MEDIA_BUFFER mb = RK_MPI_SYS_GetMediaBuffer(RK_ID_VI, 0, 1000)) buffers.push_back(mb);
    }
    ~Captured()
    {
        for (MEDIA_BUFFER mb : buffers) RK_MPI_MB_ReleaseBuffer(mb);
        RK_MPI_VI_DisableChn(0, 0);
    }
};

std::vector<MEDIA_BUFFER>& captured()
{
    static Captured pictures;
    return pictures.buffers;
}

void source_rect(rga_info_t& src, MEDIA_BUFFER mb)
{
    MB_IMAGE_INFO_S info{};
    RK_MPI_MB_GetImageInfo(mb, &info);
    src.fd = RK_MPI_MB_GetFD(mb);
    rga_set_rect(&src.rect, 0, 0, int(info.u32Width), int(info.u32Height), int(info.u32HorStride),
                 int(info.u32VerStride), RK_FORMAT_YCbCr_420_SP);
}

// ffmpeg's own time per frame for the same scaling and JPEG encoding, over
// ten loops of the frames (its start-up spread over 300 pictures).
double ffmpeg_ns_per_frame()
{
    static double ns = [] {
        if (input().frames.empty()) return 0.0;
        const auto t0 = std::chrono::steady_clock::now();
        ProgramRun run = run_program({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-stream_loop", "9",
                                      "-f", "rawvideo", "-pix_fmt", "nv12", "-s", "1920x1080", "-i", input().frames,
                                      "-vf", "scale=1280:720", "-c:v", "mjpeg", "-threads", "1", "-f", "null", "-"});
        const double total = double((std::chrono::steady_clock::now() - t0).count());
        return run.status == 0 ? total / (kFrames * 10) : 0.0;
    }();
    return ns;
}

void report(benchmark::State& state, double total_ns)
{
    const double per_frame = total_ns / double(state.iterations());
    state.counters["ms_per_picture"] = per_frame / 1e6;
    if (ffmpeg_ns_per_frame() > 0) {
        state.counters["ffmpeg_ms"] = ffmpeg_ns_per_frame() / 1e6;
        state.counters["x_ffmpeg"] = per_frame / ffmpeg_ns_per_frame();
    }
}

void BM_CapturedPictureToTheScreen(benchmark::State& state)
{
    std::vector<MEDIA_BUFFER>& buffers = captured();
    if (buffers.empty()) return state.SkipWithError("no captured pictures (ffmpeg missing?)");
    // The display's output buffer: NV12 at 1920 x 1088 rows, in a memfd.
    const size_t bytes = size_t(kW) * 1088 * 3 / 2;
    int fd = memfd_create("screen", MFD_CLOEXEC);
    if (fd < 0 || ftruncate(fd, off_t(bytes)) != 0) return state.SkipWithError("no memfd");
    rga_info_t dst{};
    dst.fd = fd;
    rga_set_rect(&dst.rect, 0, 0, kW, kH, kW, 1088, RK_FORMAT_YCbCr_420_SP);
    double total = 0;
    size_t n = 0;
    for (auto _ : state) {
        rga_info_t src{};
        source_rect(src, buffers[n++ % buffers.size()]);
        const auto t0 = std::chrono::steady_clock::now();
        if (c_RkRgaBlit(&src, &dst, nullptr) != 0) state.SkipWithError("blit failed");
        total += double((std::chrono::steady_clock::now() - t0).count());
    }
    close(fd);
    report(state, total);
}
BENCHMARK(BM_CapturedPictureToTheScreen)->Unit(benchmark::kMillisecond);

void BM_CapturedPictureAsSharedJpeg(benchmark::State& state)
{
    std::vector<MEDIA_BUFFER>& buffers = captured();
    if (buffers.empty()) return state.SkipWithError("no captured pictures (ffmpeg missing?)");
    MppEncoder encoder(-1);
    if (encoder.init(MPP_VIDEO_CodingMJPEG, MPP_FMT_YUV420SP, MPP_ENC_RC_MODE_CBR, 1280, 720, 25, 50, 4000000) != 0)
        return state.SkipWithError("no MJPEG encoder");
    std::vector<unsigned char> packet(MppEncoder::kPacketCapacity);
    double total = 0;
    size_t n = 0;
    for (auto _ : state) {
        rga_info_t src{}, dst{};
        source_rect(src, buffers[n++ % buffers.size()]);
        const auto t0 = std::chrono::steady_clock::now();
        dst.fd = encoder.get_cur_fd();
        rga_set_rect(&dst.rect, 0, 0, encoder.width, encoder.height, encoder.hor_stride, encoder.ver_stride,
                     RK_FORMAT_YCbCr_420_SP);
        if (c_RkRgaBlit(&src, &dst, nullptr) != 0 || encoder.encode(ENCODER_CMD_ENCODE) != 0)
            state.SkipWithError("encode failed");
        int len = 0;
        for (int tries = 0; tries < 1000 && len <= 0; ++tries)
            if (encoder.get_packet(packet.data(), &len, MppEncoder::kPacketCapacity) != 0) len = 0;
        total += double((std::chrono::steady_clock::now() - t0).count());
        if (len <= 0) state.SkipWithError("no JPEG came out");
    }
    encoder.deinit();
    report(state, total);
}
BENCHMARK(BM_CapturedPictureAsSharedJpeg)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
