// The box's program: start-up in a fixed order, then the main thread parks
// until a signal shuts the box down.
#include "main.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "boxroot/box_root.h"
#include "config/ini.h"
#include "log/CurrentThread.h"
#include "log/Logging.h"
#include "rkdrm/display_thread.h"
#include "screen_mode.h"
#include "shutdown.h"
#include "thread_util.h"

namespace {

std::string mpp_ini() { return box_path(kMppIni); }

void read_startup_settings(CMirrorCtrl& ctx)
{
    const std::string ini = mpp_ini();
    ctx.multishow_on = static_cast<int32_t>(ini_getl("multishow", "multishow_on", 0, ini.c_str()));
    ctx.multishow_type = static_cast<int32_t>(ini_getl("multishow", "multishow_type", 0, ini.c_str()));
    ctx.multishow_mode = static_cast<int32_t>(ini_getl("multishow", "multishow_mode", 0, ini.c_str()));
    ctx.miracast_on = ini_getl("mpp", "miracast_on", 0, ini.c_str()) != 0 ? 1 : 0;
    ctx.miracast_type = static_cast<int32_t>(ini_getl("mpp", "miracast_type", 1, ini.c_str()));
    ctx.hdmi_cam = static_cast<int32_t>(ini_getl("mpp", "hdmi_cam", 0, ini.c_str()));
    ctx.audio_samplerate = static_cast<int32_t>(ini_getl("mpp", "audio_samplerate", 44100, ini.c_str()));
    ctx.screen_lock = static_cast<int32_t>(ini_getl("multiscreen", "screen_lock", 1, ini.c_str()));

    char version[512] = {};
    ini_gets("", "version", "unknown", version, sizeof(version), box_path(kSettingIni).c_str());
    snprintf(g_version, sizeof(g_version), "%s", version);
    LOG_DEBUG << __DATE__ << " " << __TIME__ << " " << g_version;
}

// Writes a kernel tunable the way the board's shell does.
void echo_into(const char* file, int value, int times = 1)
{
    std::string command = "echo";
    for (int i = 0; i < times; ++i) command += " " + std::to_string(value);
    command += " > " + box_shell_path(file);
    ExecCommand(command.c_str());
}

// The kernel's UDP buffers, sized for the box's multishow role.
void tune_socket_buffers(const CMirrorCtrl& ctx)
{
    bool sender = ctx.multishow_on.load() != 0 && ctx.multishow_mode.load() == 1;
    if (sender) {
        echo_into("/proc/sys/net/core/wmem_default", 16777216);
        echo_into("/proc/sys/net/core/wmem_max", 16777216);
        echo_into("/proc/sys/net/ipv4/udp_mem", 10485760, 3);
        echo_into("/proc/sys/net/ipv4/udp_wmem_min", 10485760);
        return;
    }
    int rmem = ctx.multishow_on.load() == 0 ? 4718592 : 2097152;
    int udp = ctx.multishow_on.load() == 0 ? 4718592 : 1048576;
    echo_into("/proc/sys/net/core/rmem_default", rmem);
    echo_into("/proc/sys/net/core/rmem_max", rmem);
    echo_into("/proc/sys/net/ipv4/udp_mem", udp, 3);
    echo_into("/proc/sys/net/ipv4/udp_rmem_min", udp);
}

void make_frame_buffers(int channels)
{
    for (int ch = 0; ch < channels && ch < kMaxChannels; ++ch)
        spFrameBuf[ch] = std::shared_ptr<uint8_t[]>(new (std::nothrow) uint8_t[kFrameBufSize]);
}

} // namespace

int main(int, char**)
{
    // Signals are taken by one thread; every thread started later inherits the mask.
    block_box_signals();
    Logger::setTimeZone(TimeZone(28800, "CST"));
    Logger::setLogLevel(1);
    start_signal_thread();

    spMirrorCtrlPtr = std::shared_ptr<CMirrorCtrl>(new (std::nothrow) CMirrorCtrl);
    if (!spMirrorCtrlPtr) {
        LOG_DEBUG << "====== make_shared spMirrorCtrlPtr failed !!!";
        return -1;
    }
    CMirrorCtrl& ctx = *spMirrorCtrlPtr;

    read_startup_settings(ctx);
    tune_socket_buffers(ctx);

    // The long-lived service threads, in their start-up order.
    start_detached_thread(display_thread);

    // The channel count is settled before anything is sized by it.
    update_screen_mode();

    ctx.miracast_sink_num = miracast_sink_count(ctx);
    make_frame_buffers(ctx.dec_ch_num.load());

    if (PidfileCreate(box_path(kPidFile).c_str()) < 0) LOG_ERROR << " $$$$$$$ pid file create failed %%%%%%%%";

    CurrentThread::setName("mainthread");
    for (int i = 0; i < 5; ++i) sleep(1);
    ctx.startup_done = 1;

    sem_wait(&ctx.exit_sem);
    LOG_DEBUG << " exit..";
    // The shutdown thread ends the process with _exit(0) a second after the
    // post; returning here would run the context's destructor under threads
    // that still use it.
    for (;;) pause();
}
