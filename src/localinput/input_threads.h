#pragma once

// The two threads of local input, started by start-up whatever the box's
// role. Both end when the quit flag is set or their wake-up is written.

// "ts_listen_th": listens to the device events (uevents) of input devices
// and, once 0.8 s have passed without one while devices are pending, asks
// the capture thread to open them.
void ts_listen_thread();

// "ts_capture_th": takes start, stop and quit on its command channel
// (ts_capture_efd), opens the devices present at start (event4 to event18),
// reads the open ones and hands their events to InputCapture.
void ts_capture_thread();
