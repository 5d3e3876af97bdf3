#pragma once

// Starting and stopping a peer's Miracast source through the message
// server, which alone decides what is on the screen.

#include <memory>

struct CP2pDevice;

// Asks for the source to start and waits up to 5 s for it: 0 once the
// peer is marked play_started, -1 otherwise.
int start_miracast_play(std::shared_ptr<CP2pDevice>& device);
// Ends the peer's source when it has one, and its session; its input back
// channel too when `stop_uibc`.
void stop_miracast_play(std::shared_ptr<CP2pDevice>& device, bool stop_uibc);
