#pragma once

#include "main.h"
#include "rkdrm/display.h"
#include "rkdrm/display_hooks.h"

// A firmware update or a factory reset is under way: sharing idles.
inline bool box_busy(const CMirrorCtrl& ctx) { return firmware_update_running() || ctx.factory_resetting != 0; }

// The display is changing its mode, or the box is busy: sharing idles.
inline bool sharing_paused(const CMirrorCtrl& ctx, const Display& display)
{
    return display.mResChanging || box_busy(ctx);
}

// Something is on the screen: a source, USB-disk or AirPlay playback, or
// the HDMI input.
inline bool screen_has_picture(const CMirrorCtrl& ctx)
{
    return ctx.media_num != 0 || ctx.local_playing || ctx.url_playing || hdmi_in_showable();
}
