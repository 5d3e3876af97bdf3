// Composing 1, 4 or 9 1920x1080 NV12 pictures into their windows of a
// 1920x1080 display buffer, as the display does for that many sources (one
// 2D blit each), from rotating decoder buffers: each source cycles through
// four pictures, as a decoder's buffers come and go, so no picture is in
// the cache when it is read. Beside it, memcpy of the same source pictures
// from the same rotating buffers. Times are per screen (all windows once).

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "drm/dmabuf.h"
#include "rga/rga.h"
#include "rkdrm/layout.h"

namespace {

constexpr int kW = 1920, kH = 1080, kStrideH = 1088;
constexpr size_t kPicture = size_t(kW) * kStrideH * 3 / 2;
constexpr int kPicturesPerSource = 4;

struct Buffers {
    std::vector<std::shared_ptr<DmaBuf>> sources; // source s, picture p at s * kPicturesPerSource + p
    std::shared_ptr<DmaBuf> display;
    explicit Buffers(int windows)
    {
        for (int i = 0; i < windows * kPicturesPerSource; ++i) {
            sources.push_back(DmaBuf::create(kPicture, "bench-picture"));
            if (sources.back()) memset(sources.back()->data, 0x40 + i, kPicture);
        }
        display = DmaBuf::create(kPicture, "bench-display");
    }
    bool ok() const
    {
        for (const auto& s : sources)
            if (!s) return false;
        return display != nullptr;
    }
};

void Compose(benchmark::State& state)
{
    const int windows = static_cast<int>(state.range(0));
    Buffers buffers(windows);
    if (!buffers.ok()) return state.SkipWithError("no memory");
    std::vector<rga_info_t> dst(windows);
    for (int ch = 0; ch < windows; ++ch) {
        LayoutInput in{kW, kH, DISPLAY_MODE_GRID, windows, ch, false, false, kW, kH};
        const myCoordinate r = window_rect(in);
        dst[ch].fd = buffers.display->fd;
        rga_set_rect(&dst[ch].rect, r.x, r.y, r.width, r.height, kW, kStrideH, RK_FORMAT_YCbCr_420_SP);
    }
    int turn = 0;
    for (auto _ : state) {
        for (int ch = 0; ch < windows; ++ch) {
            rga_info_t src{};
            src.fd = buffers.sources[ch * kPicturesPerSource + turn]->fd;
            rga_set_rect(&src.rect, 0, 0, kW, kH, kW, kStrideH, RK_FORMAT_YCbCr_420_SP);
            if (c_RkRgaBlit(&src, &dst[ch], nullptr) != 0) return state.SkipWithError("blit failed");
        }
        turn = (turn + 1) % kPicturesPerSource;
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kPicture) * windows);
}
BENCHMARK(Compose)->Arg(1)->Arg(4)->Arg(9)->Unit(benchmark::kMillisecond);

void MemcpySameBytes(benchmark::State& state)
{
    const int windows = static_cast<int>(state.range(0));
    Buffers buffers(windows);
    if (!buffers.ok()) return state.SkipWithError("no memory");
    int turn = 0;
    for (auto _ : state) {
        for (int ch = 0; ch < windows; ++ch)
            memcpy(buffers.display->data, buffers.sources[ch * kPicturesPerSource + turn]->data, kPicture);
        benchmark::DoNotOptimize(buffers.display->data);
        benchmark::ClobberMemory();
        turn = (turn + 1) % kPicturesPerSource;
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kPicture) * windows);
}
BENCHMARK(MemcpySameBytes)->Arg(1)->Arg(4)->Arg(9)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
