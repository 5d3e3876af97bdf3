#pragma once

#include <functional>
#include <memory>

struct CConnInfo;
struct CP2pDevice;

// What the Miracast sink asks of the parts around it: the message server
// (which alone decides what is on the screen) and the input back channel.
// Installed at start-up (install_miracast_hooks); an entry left empty means
// that part is not there, and the step is skipped.
struct SinkHooks {
    // Ends every shown source, or only the oldest one; returns at once.
    std::function<void(bool oldest_only)> notify_quit;
    // The peer becomes a shown source: the server makes its record (the
    // peer's source()), its media session and receive, and marks the peer
    // play_started. Returns at once.
    std::function<void(std::shared_ptr<CP2pDevice> peer)> start_media;
    // The source ends: the server stops it, sets the peer's rtsp_quit and
    // gives the RTP socket back to the pool. Returns at once.
    std::function<void(std::shared_ptr<CConnInfo> source)> drop_media;
    // The input back channel of a peer: connected when the source enables
    // it (0, or -1), stopped when it disables it or the session stops.
    std::function<int(std::shared_ptr<CP2pDevice>& peer)> uibc_init;
    std::function<void(std::shared_ptr<CP2pDevice>& peer)> uibc_deinit;
};

SinkHooks& sink_hooks();
