#pragma once

// A demonstration of the display's cursor: a thread that walks a table of
// steps, blinking the cursor and moving it across the screen so that it
// bounces off the edges. Nothing in the box starts it; it shows the cursor
// calls work on a display device.

#include <cstdint>

// Records the cursor of a display device (its descriptor, the cursor
// image's buffer handle, the CRTC, the screen and cursor sizes). The cursor
// starts in the middle of the screen and steps by +1 on both axes. 0, or -1
// when the descriptor names no display device.
int cursor_init(int drm_fd, uint32_t bo_handle, uint32_t crtc_id, int screen_w, int screen_h, int cursor_w,
                int cursor_h);
// Starts the walk ("cursor_thread starting... "); -1 when it runs already
// or cursor_init was not called.
int cursor_start();
// Ends the walk and waits for it ("cursor stopped").
void cursor_stop();
// Where the walk put the cursor last, and whether it is shown.
void cursor_demo_state(int* x, int* y, bool* shown);
