// Composing nine 1920x1080 NV12 pictures into the windows of a 1920x1080
// output, as the display does for a full screen of nine sources (one 2D
// blit each), against copying the same source bytes with memcpy.

#include <benchmark/benchmark.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "rga/rga.h"
#include "rkdrm/layout.h"

namespace {

constexpr int kW = 1920, kH = 1080, kStrideH = 1088;
constexpr size_t kPicture = size_t(kW) * kH * 3 / 2;

struct Memfd {
    int fd;
    uint8_t* map;
    size_t size;
    explicit Memfd(size_t bytes) : size(bytes)
    {
        fd = memfd_create("bench", MFD_CLOEXEC);
        if (ftruncate(fd, static_cast<off_t>(bytes)) != 0) abort();
        map = static_cast<uint8_t*>(mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
        memset(map, 0x80, bytes);
    }
    ~Memfd()
    {
        munmap(map, size);
        close(fd);
    }
};

double memcpy_ns()
{
    static double ns = [] {
        std::vector<uint8_t> src(kPicture * 9, 1), dst(kPicture * 9);
        double best = 1e18;
        for (int i = 0; i < 20; ++i) {
            auto t0 = std::chrono::steady_clock::now();
            memcpy(dst.data(), src.data(), src.size());
            benchmark::DoNotOptimize(dst.data());
            best = std::min(best, double((std::chrono::steady_clock::now() - t0).count()));
        }
        return best;
    }();
    return ns;
}

void BM_ComposeNineWindows(benchmark::State& state)
{
    std::vector<std::unique_ptr<Memfd>> sources;
    for (int i = 0; i < 9; ++i) sources.push_back(std::make_unique<Memfd>(kPicture));
    Memfd output(size_t(kW) * kStrideH * 8); // as the display's buffer: 32 bpp, two heights
    std::vector<rga_info_t> src(9), dst(9);
    for (int ch = 0; ch < 9; ++ch) {
        LayoutInput in{kW, kH, DISPLAY_MODE_GRID, 9, ch, false, false, kW, kH};
        myCoordinate r = window_rect(in);
        src[ch].fd = sources[ch]->fd;
        rga_set_rect(&src[ch].rect, 0, 0, kW, kH, kW, kH, RK_FORMAT_YCbCr_420_SP);
        dst[ch].fd = output.fd;
        rga_set_rect(&dst[ch].rect, r.x, r.y, r.width, r.height, kW, kStrideH, RK_FORMAT_YCbCr_420_SP);
    }
    double total = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        for (int ch = 0; ch < 9; ++ch)
            if (c_RkRgaBlit(&src[ch], &dst[ch], nullptr) != 0) state.SkipWithError("blit failed");
        total += double((std::chrono::steady_clock::now() - t0).count());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kPicture) * 9);
    state.counters["x_memcpy"] = total / double(state.iterations()) / memcpy_ns();
    state.counters["memcpy_ms"] = memcpy_ns() / 1e6;
}
BENCHMARK(BM_ComposeNineWindows)->Unit(benchmark::kMillisecond);

void BM_MemcpySameBytes(benchmark::State& state)
{
    std::vector<uint8_t> src(kPicture * 9, 1), dst(kPicture * 9);
    for (auto _ : state) {
        memcpy(dst.data(), src.data(), src.size());
        benchmark::DoNotOptimize(dst.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(src.size()));
}
BENCHMARK(BM_MemcpySameBytes)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
