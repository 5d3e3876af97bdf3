#pragma once

#include <atomic>
#include <cstdint>

#include "hotplug/uevent.h"

class CMirrorCtrl;

// The three hotplug watchers, started detached by start-up. Each makes its
// wake-up eventfd (kept in the main context), listens to the kernel's
// uevents (and under a root to run/uevent) and hands every event to
// parse_uevent with its own type, until shutdown writes its eventfd.
void pairing_thread(); // "pairthread": dongles; pairs one already plugged in first
void udisk_thread();   // "udisk-thread": USB disks
void hdmi_thread();    // "hdmi-thread": the HDMI output

// The listener loop of one watcher, on the calling thread: returns when the
// eventfd in `efd_slot` is written or the quit flag is set, or at once when
// it has nothing to listen to. With scan_dongles, pairs a dongle already
// plugged in before listening.
void run_uevent_watcher(CMirrorCtrl& ctx, const char* name, std::atomic<int32_t>& efd_slot, UEVENT_TYPE type,
                        bool scan_dongles);

// Hands every uevent waiting on `fd` (the kernel's netlink socket, or the
// root's relay when not `kernel`) to parse_uevent with `type`.
void dispatch_waiting_uevents(int fd, bool kernel, UEVENT_TYPE type);

// Looks through /dev/hidraw0 to 7 for a casting dongle, once the on-screen
// display is ready, and pairs the first found (pairing_state). False when
// shutdown began while it waited.
bool scan_hidraw_dongles(CMirrorCtrl& ctx);
