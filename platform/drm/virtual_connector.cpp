/*
 * Describes the virtual HDMI monitor from text files under the box root: whether the connector
 * exists, whether a monitor is attached, and which modes it offers. Each call opens the files
 * anew, so their contents can change between calls. virtual_mode turns a "WxH" name and a refresh
 * rate into a full mode record by adding fixed blanking to the visible size.
 */
#include "drm/virtual_connector.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "boxroot/box_root.h"

std::string virtual_hdmi_status_path() { return box_path("/sys/class/drm/card0-HDMI-A-1/status"); }

std::string virtual_hdmi_modes_path() { return box_path("/sys/class/drm/card0-HDMI-A-1/modes"); }

bool virtual_hdmi_present()
{
    struct stat st;
    return stat(box_path("/sys/class/drm/card0-HDMI-A-1").c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

drmModeConnection virtual_hdmi_connection()
{
    std::ifstream in(virtual_hdmi_status_path());
    std::string word;
    // An empty or missing file reads as disconnected.
    if (!(in >> word) || word == "disconnected") return DRM_MODE_DISCONNECTED;
    return word == "connected" ? DRM_MODE_CONNECTED : DRM_MODE_UNKNOWNCONNECTION;
}

drmModeModeInfo virtual_mode(const char* name, int refresh, bool preferred)
{
    drmModeModeInfo mode{};
    std::snprintf(mode.name, sizeof(mode.name), "%s", name);
    unsigned w = 0, h = 0;
    // A name that does not parse, or a side above 8192, gives a zero-sized mode that keeps its
    // name.
    if (std::sscanf(name, "%ux%u", &w, &h) != 2 || w > 8192 || h > 8192) w = h = 0;
    mode.hdisplay = static_cast<uint16_t>(w);
    mode.hsync_start = static_cast<uint16_t>(w + 88);
    mode.hsync_end = static_cast<uint16_t>(w + 132);
    mode.htotal = static_cast<uint16_t>(w + 280);
    mode.vdisplay = static_cast<uint16_t>(h);
    mode.vsync_start = static_cast<uint16_t>(h + 4);
    mode.vsync_end = static_cast<uint16_t>(h + 9);
    mode.vtotal = static_cast<uint16_t>(h + 45);
    mode.vrefresh = static_cast<uint32_t>(refresh);
    // Pixel clock in kHz is htotal*vtotal*refresh/1000: 1920x1080 at 60 gives 2200*1125*60/1000 =
    // 148500.
    mode.clock = static_cast<uint32_t>(uint64_t{mode.htotal} * mode.vtotal * static_cast<uint64_t>(refresh) / 1000);
    mode.flags = DRM_MODE_FLAG_PHSYNC | DRM_MODE_FLAG_PVSYNC;
    mode.type = DRM_MODE_TYPE_DRIVER | (preferred ? DRM_MODE_TYPE_PREFERRED : 0);
    return mode;
}

std::vector<drmModeModeInfo> virtual_hdmi_modes()
{
    std::vector<drmModeModeInfo> modes;
    std::ifstream in(virtual_hdmi_modes_path());
    std::string line;
    // The 64-mode cap is checked before each line is read.
    while (modes.size() < 64 && std::getline(in, line)) {
        std::istringstream words(line);
        std::string name, flag;
        int refresh = 0;
        // The name must fit DRM_DISPLAY_MODE_LEN with its terminator, and refresh must lie in
        // 1..1000.
        if (!(words >> name >> refresh) || name.size() >= DRM_DISPLAY_MODE_LEN || refresh <= 0 || refresh > 1000)
            continue;
        // The third word is optional; only "preferred" marks the mode.
        words >> flag;
        modes.push_back(virtual_mode(name.c_str(), refresh, flag == "preferred"));
    }
    return modes;
}
