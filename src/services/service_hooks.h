#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace evpp {
class EventLoop;
} // namespace evpp

// What the core's threads and commands need of the parts of the box built on
// top of them. Each part installs its entries at start-up, before the threads
// that use them run; an entry left empty means the part is not there, and the
// step that needs it is skipped (a host thread without its object ends after
// its start line). The display's own needs are in rkdrm/display_hooks.h; the
// home on-screen display, the firmware-update flag and the AirPlay players
// are asked through those entries.
struct ServiceHooks {
    // Message server (msg_thread): makes it on the loop with the listen
    // address, keeps it in the main context and starts it; false when there
    // is none or it did not start (the loop is then not run).
    std::function<bool(evpp::EventLoop& loop, const std::string& address)> start_msg_server;
    // Every source on the screen ends (factory reset).
    std::function<void()> stop_all_sources;
    // Every AirPlay source ends (AirPlay restart); returns once they have.
    std::function<void()> stop_all_airplay;
    // The forward-error-correction receivers of channels 0 to `last` are released.
    std::function<void(int last)> release_fec_receivers;

    // Firmware updater (update_thread): makes it, keeps it in the main
    // context and runs the start-up check for an update image on a USB disk
    // (which may flash and reboot); true when an update is under way after it.
    std::function<bool()> usb_update_check;

    // HDMI video-sharing server (jpg_thread), as start_msg_server.
    std::function<bool(evpp::EventLoop& loop, const std::string& address)> start_jpg_server;

    // HDMI-input capture: disables its input channels before a reboot
    // (nothing when the capture object does not exist).
    std::function<void()> capture_disable;

    // AirPlay receiver at start-up: makes it, keeps it in the main context
    // and initialises it; negative on failure (the publisher helper then
    // does not start).
    std::function<int()> start_airplay;
    // AirPlay receiver: deinit and init again; negative on failure. Empty
    // while the box holds no receiver.
    std::function<int()> restart_airplay;
    // The receiver's current volume word, or 0 while there is none.
    std::function<int()> airplay_volume;

    // Miracast sink (miracast_thread): makes the Miracast media server with
    // `channels` sockets; then runs the sink until it ends, 0 normally, -1
    // when it could not run. miracast_quit makes a running sink return.
    std::function<void(int channels)> open_miracast_server;
    std::function<int(int channels, int mode)> miracast_run;
    std::function<void()> miracast_quit;

    // PCM output (audio_thread): makes and initialises it for the sample
    // rate, negative on failure; then plays frames of 16-bit stereo PCM
    // (the block is scaled in place by the volume).
    std::function<int(int samplerate)> open_pcm_output;
    std::function<int(uint8_t* data, int frames)> pcm_write;
    // A block the speaker skips, to stay within about 100 ms of the sound
    // that came: handed on to what takes the played sound beside the
    // devices (the restream), not played.
    std::function<void(const uint8_t* data, int frames)> pcm_skip;
    // The USB-disk player's "video_mute" option.
    std::function<bool()> local_video_muted;

    // On-screen display (ui_thread): makes and initialises it, negative on
    // failure; then whether it is initialised, one run of its timers (the
    // caller holds the LVGL lock) and its address-line mode.
    std::function<int()> open_ui;
    std::function<bool()> ui_inited;
    std::function<void()> ui_timer_handler;
    std::function<int()> ui_address_mode;

    // Heartbeat client (msg_cli_thread): made on the loop with the address
    // and connected, false when there is none; then one frame written; let
    // go once the loop has stopped.
    std::function<bool(evpp::EventLoop& loop, const std::string& address)> start_heartbeat;
    std::function<void(const void* data, size_t length)> heartbeat_write;
    std::function<void()> stop_heartbeat;
};

ServiceHooks& service_hooks();
