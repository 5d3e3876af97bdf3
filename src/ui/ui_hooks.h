#pragma once

// Plugs the on-screen display into the parts that drive it: the UI thread
// (made, set up, its timers run), the supervisor (which line it shows first)
// and the display (set up again after a mode change, home text, status
// lines). Called once at start-up, before the threads start.
void install_ui_hooks();
