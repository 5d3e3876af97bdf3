#pragma once

// Joins the AirPlay receiver and the message server at start-up: the glue's
// starts and stops of sources go to the server's loop, the server reaches
// the receiver (sender addresses, kick-out, volume), and the in-process
// restart ends every AirPlay sender first.
void install_airplay_hooks();
