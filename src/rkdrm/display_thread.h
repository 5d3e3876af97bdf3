#pragma once

#include <cstdint>
#include <memory>

#include "rkdrm/drm_frame.h"

struct CConnInfo;

// The display thread: makes the Display, sets the screen mode, then shows
// every frame put on the main context's display list until the quit flag.
void display_thread();

// The frame loop of the display thread: shows every frame put on the display
// list until the quit flag, then frees the kept AirPlay frames.
class CMirrorCtrl;
class Display;
void display_loop(CMirrorCtrl& ctx, Display& display);

// True on the display thread itself.
bool on_display_thread();

// Shows the last AirPlay picture of each window again: `periodic` (once a
// second, the supervisor) re-queues pictures older than a second while the
// re-show budget lasts; otherwise (the layout changed) the budget is set to
// two re-shows.
void update_airplay_frame_cache(bool periodic);

// Frees the last AirPlay picture kept for each window (the last source has
// left). One the display thread is showing is freed by it when it is done.
void free_airplay_frame_cache();

// The AirPlay source of window `from` moved to window `to`: so does its kept
// picture (one kept for `to` is freed).
void move_airplay_frame(int from, int to);

// Takes the frames of one display channel off the display list and frees
// them; a kept AirPlay picture stays with its window.
void remove_channel_frames(int channel);

// The producer side: hands a frame of `source` to the display. The frame is
// released instead (and -1 returned) when the source already has `limit`
// frames on the display list or held by the display.
constexpr uint32_t kMaxFramesInFlight = 3;
int display_frame_push(CDrmFrame* frame, const std::shared_ptr<CConnInfo>& source,
                       uint32_t limit = kMaxFramesInFlight);

// The dma-buf descriptor of a frame's picture (decoder frame, capture
// buffer or its own buffer); -1 when none.
int drm_frame_fd(const CDrmFrame& frame);
// Releases a frame's picture (decoder frame or capture buffer) and deletes it.
void release_drm_frame(CDrmFrame* frame);
