#pragma once

// A monitor plugged into a running box, as the kernel tells it: the HDMI
// connector's status and mode files change, and a change event of the DRM
// card follows (sent by the send_uevent tool at `send_uevent`). The box
// takes events only once its start-up is done, so the event is sent again
// until the screen has the monitor's size. False when it never does.

#include <chrono>
#include <cstdint>
#include <string>

#include "box_harness.h"
#include "common/program.h"
#include "drm/virtual_screen.h"

namespace e2e {

inline bool plug_monitor(const TestRoot& root, const char* send_uevent, const std::string& modes, uint32_t width,
                         uint32_t height, std::chrono::milliseconds timeout = std::chrono::seconds(60))
{
    root.write("/sys/class/drm/card0-HDMI-A-1/modes", modes);
    root.write("/sys/class/drm/card0-HDMI-A-1/status", "connected\n");
    const auto screen_follows = [&] {
        VirtualScreen screen;
        return read_virtual_screen(root.path("/tmp/vdrm/screen"), screen) == 0 && screen.width == width &&
               screen.height == height;
    };
    return wait_until(
        [&] {
            run_program({send_uevent, "-r", root.dir(), "change@/devices/platform/display-subsystem/drm/card0"},
                        std::chrono::seconds(10));
            return wait_until(screen_follows, std::chrono::seconds(1));
        },
        timeout);
}

} // namespace e2e
