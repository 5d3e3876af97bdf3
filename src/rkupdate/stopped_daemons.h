#pragma once

#include <string>
#include <utility>
#include <vector>

#include "process/process_helpers.h"

// What a firmware update stops before it writes the flash: the daemons that
// could write to it, each ended by name, and / made read-only. An update
// that fails brings back what it stopped, so that the box is as it was for
// another try (a user on its access point among them); one that is done
// restarts the box instead.
class StoppedDaemons {
public:
    // Notes each of the daemons that runs and how it was started, then runs
    // "killall" for each, in order, and "mount -o remount,ro /", and gives
    // them 2 s to end.
    void stop();
    // "mount -o remount,rw /"; each daemon noted that no longer runs is
    // started again with the command line it ran with, the access point and
    // the uplink (hostapd, wpa_supplicant, dhcpcd) as start-up starts them,
    // and dnsmasq, when one ran, by its init script as the system starts it.
    void bring_back();

private:
    // Each daemon of the box's own user that ran, by the name it was ended by.
    std::vector<std::pair<std::string, RunningProgram>> noted_;
    // Whether a dnsmasq ran, whatever its user.
    bool dhcp_server_ran_ = false;
};
