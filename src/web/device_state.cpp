// Web callback of the device state: activity, running time, CPU load,
// memory and temperature.
#include <sys/sysinfo.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "boxroot/box_root.h"
#include "log/Logging.h"
#include "main.h"
#include "rkdrm/display_hooks.h"
#include "sysinfo/system.h"
#include "web/web_callbacks.h"

namespace {

constexpr int kCores = 4;

struct CoreTicks {
    uint32_t user = 0, nice = 0, system = 0, idle = 0;
};

std::mutex g_cpu_lock;
CoreTicks g_prev[kCores];

// One line of /proc/stat that must be a "cpu" line with its ten counts:
// the number of items read, 11 when it is one.
int read_cpu_line(FILE* fp, unsigned long long (&v)[10])
{
    char line[512];
    if (!fgets(line, sizeof(line), fp)) return 0;
    char name[32];
    int n = sscanf(line, "%31s %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu", name, &v[0], &v[1], &v[2], &v[3],
                   &v[4], &v[5], &v[6], &v[7], &v[8], &v[9]);
    if (n < 1 || strncmp(name, "cpu", 3) != 0) return 0;
    return n;
}

} // namespace

int cpuPercent()
{
    std::lock_guard<std::mutex> guard(g_cpu_lock);
    FILE* fp = fopen(box_path("/proc/stat").c_str(), "re");
    if (!fp) return 0;
    unsigned long long v[10];
    CoreTicks now[kCores];
    // The aggregate line, then one line per core, read line by line: on a
    // machine of fewer cores the next line is no "cpu" line at all.
    for (int line = 0; line <= kCores; ++line) {
        int n = read_cpu_line(fp, v);
        if (n != 11) {
            LOG_ERROR.format("fscanf err %d!", n);
            fclose(fp);
            return 0;
        }
        if (line > 0) {
            now[line - 1] = {static_cast<uint32_t>(v[0]), static_cast<uint32_t>(v[1]), static_cast<uint32_t>(v[2]),
                             static_cast<uint32_t>(v[3])};
        }
    }
    fclose(fp);
    float total = 0;
    for (int c = 0; c < kCores; ++c) {
        const CoreTicks& a = g_prev[c];
        const CoreTicks& b = now[c];
        if (b.user < a.user || b.nice < a.nice || b.system < a.system || b.idle < a.idle) {
            total += -1;
        } else {
            double busy = (double(b.user) + b.nice + b.system) - (double(a.user) + a.nice + a.system);
            double all = busy + (double(b.idle) - a.idle);
            // Two readings within one clock tick: nothing measured.
            if (all > 0) total += static_cast<float>(busy * 100 / all);
        }
        g_prev[c] = b;
    }
    return static_cast<int>(total);
}

int32_t dev_state_read(tagDeviceState* st)
{
    if (!st) return -1;
    std::shared_ptr<CMirrorCtrl> ctx = spMirrorCtrlPtr;
    if (firmware_update_running()) snprintf(st->acState, sizeof(st->acState), "upgrade");
    else if (ctx && ctx->media_num.load() != 0) snprintf(st->acState, sizeof(st->acState), "share");
    else snprintf(st->acState, sizeof(st->acState), "idle");

    struct sysinfo info;
    if (sysinfo(&info) == 0) {
        st->iRunTime = static_cast<int32_t>(info.uptime);
    } else {
        LOG_INFO << "Failed to get sysinfo:" << strerror(errno);
        st->iRunTime = static_cast<int32_t>(time(nullptr));
    }
    System system;
    long total = system.MemoryTotal();
    long available = system.MemoryAvailable();
    st->iMemUsed = static_cast<int32_t>((total - available) / 1024 - 20);
    st->iMemTotal = static_cast<int32_t>(total / 1024);
    st->iStorageUsed = 0;
    st->iStorageTotal = 0;
    st->iCpuTemp = static_cast<int32_t>(system.CpuTemp() / 1000);
    int cpu = cpuPercent();
    st->iCpuUsed = cpu == 0 ? 1 : cpu;
    st->iCpuMax = 400;
    return 0;
}
