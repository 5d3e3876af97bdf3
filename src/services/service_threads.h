#pragma once

#include <atomic>
#include <cstdint>

class CMirrorCtrl;
namespace evpp {
class EventLoop;
} // namespace evpp

// Bodies of the box's long-lived service threads, started detached by
// start-up. Each names itself, logs a start and a quit line, and ends when
// the main context's quit flag is set or its event loop is stopped.

void led_thread();       // "ledthread": the LED controller and its cycle
void update_thread();    // "updatethread": USB-disk update check, sibling program
void misc_thread();      // "miscthread": the supervisor (supervisor.h)
void async_thread();     // "asyncthread": in-process commands (async_thread.h)
void msg_thread();       // "msgthread": the sender message server on its loop
void jpg_thread();       // "jpgthread": the HDMI video-sharing server on its loop
void miracast_thread();  // "miracastth": the Miracast sink
void audio_thread();     // "audiothread": PCM playback
void ui_thread();        // "ui_thread": the on-screen display's timers
void msg_cli_thread();   // "msgclithread": the heartbeat client

// Waits (10 ms polls) until the display exists and is set up; false when
// shutdown began first.
bool wait_for_display(const CMirrorCtrl& ctx);

// An event loop kept in the main context (msg_loop, jpg_loop) so shutdown
// can stop it. The owner withdraws it before destroying it; stopping and
// withdrawing exclude each other, so a loop is never stopped after it is gone.
void publish_loop(std::atomic<evpp::EventLoop*>& slot, evpp::EventLoop* loop);
void stop_published_loop(std::atomic<evpp::EventLoop*>& slot);

// The 18-byte heartbeat frame: length 14 (big-endian), type 0xAE, three
// zero bytes, the process id (little-endian) and the product code "VKT305".
constexpr int kHeartbeatFrameSize = 18;
void heartbeat_frame(uint32_t pid, uint8_t (&frame)[kHeartbeatFrameSize]);
