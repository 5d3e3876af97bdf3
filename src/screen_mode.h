#pragma once

class CMirrorCtrl;

// Reads the split-screen setting and sets the main context's decoder-channel
// count n (1, 2, 4, 6 or 9 windows; a multishow receiver has one). Returns
// the screen-mode value read, 0 for a multishow receiver.
int update_screen_mode();

// Windows of a screen-mode value: 0 -> 1, 1 -> 2, 2 -> 4, 3 -> 6, 4 -> 9, other -> 4.
int windows_of_screen_mode(long screen_mode);

// Miracast sinks to offer: one, or one per window up to four for Miracast type 2.
int miracast_sink_count(const CMirrorCtrl& ctx);
