#pragma once

#include <functional>
#include <string>

// What the display needs of the parts of the box built on top of it (the
// decoder, the HDMI-input capture, the message server, AirPlay, the external
// player, the on-screen display). Each part installs its entries at start-up,
// before the threads that use the display run; an entry left empty means the
// part is not there, and the display does without it.
struct DisplayHooks {
    // Decoder frames: the dma-buf descriptor of a frame's buffer, and its release.
    std::function<int(void* mpp_frame)> mpp_frame_fd;
    std::function<void(void* mpp_frame)> mpp_frame_release;
    // HDMI-input media buffers.
    std::function<int(void* buffer)> capture_buffer_fd;
    std::function<void(void* buffer)> capture_buffer_release;
    // The capture object exists, its input signal is stable and its state is 0.
    std::function<bool()> hdmi_in_signal;
    // Players of the AirPlay receiver; -1 while no receiver runs.
    std::function<int()> airplay_players;
    // Message server: encoder size notices, and the number of its sources.
    std::function<void(int position)> notify_sender_change_res_ch;
    std::function<void()> notify_sender_change_res;
    std::function<int()> source_map_size;
    // A command to the external media player (14 stop, 16 then 15 resume).
    std::function<void(int cmd, int arg)> notify_player;
    // A firmware update is under way.
    std::function<bool()> update_running;
    // The picture shown when the firmware is written ("/picture/update.jpg"
    // when empty or unset), as the box names it.
    std::function<std::string()> update_picture_path;
    // On-screen display: made again for a new output size; home text redrawn.
    std::function<void()> osd_reinit;
    std::function<void()> osd_draw_home;
    std::function<void(const char* text)> osd_draw_info;
};

DisplayHooks& display_hooks();

// A firmware update is under way (false when no updater is installed).
bool firmware_update_running();

// The HDMI input may be shown (multishow off or this box the sender), loop
// display is on, and its capture reports a stable signal.
bool hdmi_in_showable();
