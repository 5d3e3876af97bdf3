// The heartbeat to the local supervising process on port 65000: one
// 18-byte frame every 500 ms, the first about 8 s after start.
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "evpp/event_loop_thread.h"
#include "log/CurrentThread.h"
#include "log/Logging.h"
#include "main.h"
#include "rkdrm/display_hooks.h"
#include "services/service_hooks.h"
#include "services/service_threads.h"
#include "thread_util.h"

using namespace std::chrono_literals;

void heartbeat_frame(uint32_t pid, uint8_t (&frame)[kHeartbeatFrameSize])
{
    // Bytes 0 to 2 stay zero, so the length 14 (18 bytes minus the 4-byte length field) sits in
    // byte 3 as the low byte of a big-endian word. Bytes 5 to 7 also stay zero.
    memset(frame, 0, sizeof(frame));
    frame[3] = 14; // body length, big-endian
    frame[4] = 0xAE;
    // The pid goes in low byte first, so pid 0x1234 gives bytes 8 to 11 as 34 12 00 00.
    for (int i = 0; i < 4; ++i) frame[8 + i] = static_cast<uint8_t>(pid >> (8 * i));
    memcpy(frame + 12, "VKT305", 6);
}

void msg_cli_thread()
{
    LOG_DEBUG << " start";
    CurrentThread::setName("msgclithread");
    std::shared_ptr<CMirrorCtrl> holder = spMirrorCtrlPtr;
    const ServiceHooks& hooks = service_hooks();
    if (!holder || !hooks.start_heartbeat || !hooks.heartbeat_write) {
        LOG_DEBUG << " quit ";
        return;
    }
    CMirrorCtrl& ctx = *holder;

    evpp::EventLoopThread loop_thread;
    loop_thread.set_name("heartbeat");
    loop_thread.Start(true);
    // The wait is 8 s, then continues in 1 s steps while a firmware update runs. A quit at any
    // point skips the connection.
    bool quit = sleep_unless_quit(ctx, 8s);
    while (!quit && firmware_update_running()) quit = sleep_unless_quit(ctx, 1s);

    // The client is made on the loop thread's loop, so the thread is started first. It is stopped
    // before stop_heartbeat, so the client is released only once its loop no longer runs.
    if (!quit && hooks.start_heartbeat(*loop_thread.loop(), "127.0.0.1:65000")) {
        uint8_t frame[kHeartbeatFrameSize];
        heartbeat_frame(static_cast<uint32_t>(getpid()), frame);
        // A frame goes out at once, then one every 500 ms until sleep_unless_quit reports
        // shutdown.
        do {
            hooks.heartbeat_write(frame, sizeof(frame));
        } while (!sleep_unless_quit(ctx, 500ms));
    }
    loop_thread.Stop(true);
    if (hooks.stop_heartbeat) hooks.stop_heartbeat();
    LOG_DEBUG << " quit ";
}
