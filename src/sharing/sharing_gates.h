#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "main.h"
#include "mpp/mpi_enc.h"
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

// Waits until the display and the on-screen display are set up, then while
// the box is busy. The display; null when shutdown began first.
std::shared_ptr<Display> wait_for_sharing_start(CMirrorCtrl& ctx);

// Waits (10 ms steps) until the encoder kept in `slot` exists and is set
// up; null when shutdown began first.
std::shared_ptr<MppEncoder> wait_for_encoder(const CMirrorCtrl& ctx, const SharedService<MppEncoder>& slot);

// An output thread's packet buffer of MppEncoder::kPacketCapacity bytes;
// null (logged) when none can be had.
std::unique_ptr<unsigned char[]> make_packet_buffer();

// Sleeps what is left of a frame interval (30 ms unless given) after
// `spent_us` of work, in whole milliseconds rounded up: pictures begin at
// least an interval apart.
void pace_frame(const CMirrorCtrl& ctx, int64_t spent_us, int64_t interval_us = 30000);

// The time a picture begun at `t0_us` (steady clock) stands for in a
// stream of `fps` pictures a second: t0 on that grid of the steady clock,
// so that pictures begun at least an interval apart get times whole
// intervals apart, as a player reading the stream at its rate expects.
int64_t frame_time_us(int64_t t0_us, int fps);
