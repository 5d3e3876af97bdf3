#pragma once

// The one dispatcher of device events (uevents): the hotplug watchers and
// the input-device listener hand it each event text with the kind of
// listener they are, which selects the rules that apply.

// The listener an event comes from.
enum UEVENT_TYPE {
    UEVENT_DONGLE = 0, // USB casting dongles: pairing_thread
    UEVENT_UDISK = 2,  // USB disks: udisk_thread
    UEVENT_INPUT = 3,  // keyboards, mice, touch screens: the input-device listener
    UEVENT_HDMI = 4,   // the HDMI output: hdmi_thread
};

// Acts on one event: `text` is the event as received, terminated after its
// length; its tests see the action, "@" and the device path (up to the
// first NUL). Every event is dropped while a firmware update or a factory
// reset runs. An event's text is logged with its control bytes escaped,
// and each kind of listener writes a few lines a second at most.
// - HDMI: a change of card0 after start-up; when a monitor has come
//   (connector status 0 -> 1) the display takes its preferred mode.
// - Dongle: one plugged in while none is paired is paired; pulling out a
//   paired one makes the box ready for the next (pairing_state).
// - USB disk: a partition of sda, sdb or sdc removed tells the external
//   player (command 13) a second later.
// - Input: devices plugged in are counted; each removal lowers the count,
//   and input capture is told to stop a second after a removal that comes
//   more than 200 ms after the last input event. A dongle's own input
//   device counts neither way.
void parse_uevent(UEVENT_TYPE type, char* text);
