/*
 * Turns the device's display data into log lines: a fourcc as four characters, a mode as one line
 * with its refresh rate and sync flags, an object's properties with names looked up through the
 * device's KmsDevice, and format or encoder codes as names. The functions keep no state and depend
 * on no call order. The property dump hands back every record it gets before it returns.
 */
#include <drm_fourcc.h>

#include <cinttypes>
#include <cstdio>

#include "log/Logging.h"
#include "rkdrm/sp_dev.h"

// What the device holds, written to the log for whoever brings a board up.

void dump_fourcc(uint32_t fourcc)
{
    // Bytes are printed lowest first, the order a fourcc's characters are packed in, so the code
    // reads as its four letters.
    LOG_INFO.format(" %c%c%c%c", fourcc & 0xff, (fourcc >> 8) & 0xff, (fourcc >> 16) & 0xff, (fourcc >> 24) & 0xff);
}

void dump_modes(const drmModeModeInfo* mode, int index)
{
    // Refresh in Hz comes from the pixel clock in kHz: a clock of 148500 with totals of 2200 by
    // 1125 gives 148500000 / 2475000 = 60.00. A zero total gives 0 rather than a division by zero.
    float refresh = mode->htotal && mode->vtotal
                        ? mode->clock * 1000.0f / (static_cast<float>(mode->htotal) * mode->vtotal)
                        : 0.0f;
    // One line for the mode and its flags.
    char line[512];
    // n is the length the text wanted. It can exceed the buffer when the text is cut short, or be
    // negative on error.
    int n = snprintf(line, sizeof line, "  #%i %s %.2f %d %d %d %d %d %d %d %d %d %d %d %d %d flags: ", index,
                     mode->name, refresh, mode->hdisplay, mode->hsync_start, mode->hsync_end, mode->htotal,
                     mode->vdisplay, mode->vsync_start, mode->vsync_end, mode->vtotal, mode->hskew, mode->vscan,
                     mode->clock, mode->flags, mode->type);
    struct Flag {
        uint32_t bit;
        const char* name;
    } const flags[] = {{DRM_MODE_FLAG_PHSYNC, "phsync"}, {DRM_MODE_FLAG_NHSYNC, "nhsync"},
                       {DRM_MODE_FLAG_PVSYNC, "pvsync"}, {DRM_MODE_FLAG_NVSYNC, "nvsync"},
                       {DRM_MODE_FLAG_INTERLACE, "interlace"}, {DRM_MODE_FLAG_DBLSCAN, "dblscan"}};
    for (const Flag& f : flags) {
        // Appending stops once n is negative or has reached the buffer's size, because line + n
        // would then point past the buffer. A name that is cut short leaves n past the end, so
        // nothing more is appended.
        if ((mode->flags & f.bit) && n >= 0 && static_cast<size_t>(n) < sizeof line)
            n += snprintf(line + n, sizeof line - static_cast<size_t>(n), "%s ", f.name);
    }
    LOG_INFO << line;
}

void dump_props(sp_dev* dev, uint32_t object_id, uint32_t object_type)
{
    if (!dev) return;
    // Each record got here is handed back through the same KmsDevice before returning.
    drmModeObjectProperties* props = dev->kms->get_object_properties(object_id, object_type);
    if (!props) {
        LOG_ERROR.format("failed to get properties of object %u", object_id);
        return;
    }
    LOG_INFO.format("object %u: %u properties", object_id, props->count_props);
    for (uint32_t i = 0; i < props->count_props; ++i) {
        drmModePropertyRes* prop = dev->kms->get_property(props->props[i]);
        // A property that cannot be read is left out without a message. prop_values shares the
        // index i with props.
        if (!prop) continue;
        LOG_INFO.format("    %u %s: %" PRIu64, prop->prop_id, prop->name, props->prop_values[i]);
        dev->kms->free_property(prop);
    }
    dev->kms->free_object_properties(props);
}

const char* drmformat2str(uint32_t fourcc)
{
    // Only these formats have names. Any other format, valid or not, gives "unknown".
    switch (fourcc) {
    case DRM_FORMAT_XRGB8888: return "XRGB8888";
    case DRM_FORMAT_XBGR8888: return "XBGR8888";
    case DRM_FORMAT_RGBX8888: return "RGBX8888";
    case DRM_FORMAT_BGRX8888: return "BGRX8888";
    case DRM_FORMAT_ARGB8888: return "ARGB8888";
    case DRM_FORMAT_ABGR8888: return "ABGR8888";
    case DRM_FORMAT_RGBA8888: return "RGBA8888";
    case DRM_FORMAT_BGRA8888: return "BGRA8888";
    case DRM_FORMAT_RGB888: return "RGB888";
    case DRM_FORMAT_BGR888: return "BGR888";
    case DRM_FORMAT_RGB565: return "RGB565";
    case DRM_FORMAT_BGR565: return "BGR565";
    case DRM_FORMAT_XRGB2101010: return "XRGB2101010";
    case DRM_FORMAT_ARGB2101010: return "ARGB2101010";
    case DRM_FORMAT_NV12: return "NV12";
    case DRM_FORMAT_NV21: return "NV21";
    case DRM_FORMAT_NV16: return "NV16";
    case DRM_FORMAT_NV61: return "NV61";
    case DRM_FORMAT_YUV420: return "YUV420";
    case DRM_FORMAT_YVU420: return "YVU420";
    case DRM_FORMAT_YUYV: return "YUYV";
    case DRM_FORMAT_YVYU: return "YVYU";
    case DRM_FORMAT_UYVY: return "UYVY";
    case DRM_FORMAT_VYUY: return "VYUY";
    default: return "unknown";
    }
}

const char* drmencodertype2str(uint32_t type)
{
    // Types not listed here give "unknown".
    switch (type) {
    case DRM_MODE_ENCODER_NONE: return "NONE";
    case DRM_MODE_ENCODER_DAC: return "DAC";
    case DRM_MODE_ENCODER_TMDS: return "TMDS";
    case DRM_MODE_ENCODER_LVDS: return "LVDS";
    case DRM_MODE_ENCODER_TVDAC: return "TVDAC";
    case DRM_MODE_ENCODER_VIRTUAL: return "VIRTUAL";
    case DRM_MODE_ENCODER_DSI: return "DSI";
    case DRM_MODE_ENCODER_DPMST: return "DPMST";
    case DRM_MODE_ENCODER_DPI: return "DPI";
    default: return "unknown";
    }
}
