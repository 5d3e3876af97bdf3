#pragma once

// Makes the firmware updater and puts it behind the entries the rest of the
// box asks it through: the display's updating flag and update picture, and
// the web upgrade. Called once at start-up, after the main context exists.
void install_update_hooks();
