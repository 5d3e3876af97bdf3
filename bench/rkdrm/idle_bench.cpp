// What the display costs while nothing is shown but the start-up picture: a
// display set up as at start-up on the virtual device at 1080p and at 4K,
// then left alone. Reports the process's CPU time as a share of one core.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "log/Logging.h"
#include "main.h"
#include "rkdrm/display.h"

namespace {

double process_cpu_seconds()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

void BM_IdleDisplay(benchmark::State& state, const char* monitor_mode)
{
    char pattern[] = "/tmp/idlebench.XXXXXX";
    std::string root = mkdtemp(pattern);
    setenv("BOX_ROOT", root.c_str(), 1);
    std::filesystem::create_directories(root + "/sys/class/drm/card0-HDMI-A-1");
    std::filesystem::create_directories(root + "/params/conf");
    std::filesystem::create_directories(root + "/tmp");
    std::ofstream(root + "/sys/class/drm/card0-HDMI-A-1/status") << "connected\n";
    std::ofstream(root + "/sys/class/drm/card0-HDMI-A-1/modes") << monitor_mode << " preferred\n";
    Logger::setLogLevel(Logger::WARN);
    spMirrorCtrlPtr = std::make_shared<CMirrorCtrl>();
    {
        Display display;
        if (display.do_res_change(true, "") != 0) state.SkipWithError("no display");
        double cpu = 0, wall = 0;
        for (auto _ : state) {
            double c0 = process_cpu_seconds();
            auto t0 = std::chrono::steady_clock::now();
            std::this_thread::sleep_for(std::chrono::seconds(2));
            cpu += process_cpu_seconds() - c0;
            wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        }
        state.counters["cpu_percent_of_one_core"] = 100.0 * cpu / wall;
    }
    spMirrorCtrlPtr.reset();
    std::filesystem::remove_all(root);
    unsetenv("BOX_ROOT");
}
BENCHMARK_CAPTURE(BM_IdleDisplay, 1080p, "1920x1080 60")->Iterations(3)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_IdleDisplay, 4k, "3840x2160 30")->Iterations(3)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
