#pragma once

#include <xf86drmMode.h>

#include <string>
#include <vector>

// The monitor behind the virtual HDMI-A connector, as tests and scripts
// describe it in files under the box's root.

std::string virtual_hdmi_status_path(); // "/sys/class/drm/card0-HDMI-A-1/status"

// Whether the device has its HDMI-A connector: the kernel lists a connector
// in /sys/class/drm/card0-HDMI-A-1 exactly while it exists, so a root
// without that folder is a device whose HDMI output is not there.
bool virtual_hdmi_present();
std::string virtual_hdmi_modes_path(); // "/sys/class/drm/card0-HDMI-A-1/modes"

// DRM_MODE_CONNECTED for "connected", DRM_MODE_DISCONNECTED for
// "disconnected" or a missing file, DRM_MODE_UNKNOWNCONNECTION otherwise.
drmModeConnection virtual_hdmi_connection();

// The monitor's modes: one a line, "<width>x<height> <refresh> [preferred]";
// unreadable lines are skipped, at most 64 modes.
std::vector<drmModeModeInfo> virtual_hdmi_modes();

// A mode record with plausible timings for a size and refresh.
drmModeModeInfo virtual_mode(const char* name, int refresh, bool preferred);
