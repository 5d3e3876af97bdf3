#pragma once

// Once, on the main thread at start-up: reconciles the access point's
// network name across its configuration files, reads the volume, the sender
// limit and the message-server port into the main context, sets up the PIN
// and, on the first start after boot (no pid file yet), starts the access
// point and brings up the wired or the Wi-Fi station uplink.
void parse_conf();

// Starts the access point (when the settings have it on) and the uplink
// again, as start-up starts them, once start-up has got to them (or found
// them up after a restart of the program): after a failed firmware update
// stopped their daemons. Nothing before that: start-up then starts them.
void restart_network();

// Redraws the home on-screen display unless USB-disk or AirPlay URL
// playback, or the HDMI input, covers it.
void update_home_osd();

// Restores the factory configuration and reboots; returns the reboot
// command's result (in practice it does not return).
int factory_recovery();
