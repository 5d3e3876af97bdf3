#pragma once

// Gives the libraries that write log lines of their own (FFmpeg, ALSA,
// libevent) a callback that writes them through the box's logger, each of
// their messages a place of its own with the logger's backstop, instead of
// on standard error. Start-up calls it once, before any thread uses them.
void route_library_logs();
