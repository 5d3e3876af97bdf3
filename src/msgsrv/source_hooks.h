#pragma once

#include <functional>
#include <memory>
#include <string>

// What the message server needs of the sources built on top of it: the
// AirPlay receiver, the HDMI-input capture and the Miracast sink register
// their sources with the server and are called back through these entries.
// Each part installs its entries at start-up; an entry left empty means the
// part is not there, and the server does without it. Called on the server's
// loop thread.

struct CConnInfo;
struct _Player_s; // a player of the AirPlay receiver
class MiraCast; // the media session of a Miracast source
struct CP2pDevice; // a Miracast peer

// What a Miracast source's start reads of its peer.
struct MiracastPeerInfo {
    int rtp_fd = -1; // the peer's pooled RTP socket and its port
    int rtp_port = 0;
    int width = 0; // negotiated video size
    int height = 0;
    bool h264 = true; // else H.265
    bool aac = false; // AAC audio
    std::string name; // the device's name
    std::string ip; // the peer's IPv4 address as text
};

struct SourceHooks {
    // AirPlay: the sender's address text of a player; ends one sender in the
    // receiver (0, or the library's error code); the volume the receiver's
    // audio plays at (0..255; -1 while no AirPlay sender owns the audio).
    std::function<std::string(const _Player_s* player)> airplay_address;
    std::function<int(const std::string& address)> airplay_kickout;
    std::function<void(int volume)> set_airplay_volume;

    // HDMI input: the capture's source record (empty while none); the
    // capture object exists and its input signal is stable; its capture
    // state (0 may be shown, 1 displaced or ended, 2 displaced and the screen
    // free again; -1 without a capture object) and the setter.
    std::function<std::shared_ptr<CConnInfo>()> hdmi_source;
    std::function<bool()> hdmi_signal;
    std::function<int()> hdmi_capture_state;
    std::function<void(int state)> set_hdmi_capture_state;

    // Miracast: what the start reads of a peer; the peer keeps the record
    // made for it; the peer's media started (true) or stopped (false).
    std::function<bool(CP2pDevice& peer, MiracastPeerInfo& out)> miracast_peer;
    std::function<void(CP2pDevice& peer, const std::shared_ptr<CConnInfo>& source)> miracast_peer_source;
    std::function<void(CP2pDevice& peer, bool playing)> miracast_peer_media;
    // The media session of a source (empty when it cannot be made); whether
    // its media thread still runs; wakes that thread to see the source's stop.
    std::function<std::shared_ptr<MiraCast>(std::shared_ptr<CConnInfo>& source)> open_miracast_session;
    std::function<bool(const MiraCast& session)> miracast_session_running;
    std::function<void(MiraCast& session)> wake_miracast_session;
    // Gives a stopped source's RTP socket back to the sink's pool.
    std::function<void(int port, int fd)> return_miracast_socket;
    // A Miracast source lost the audio (mute 1) or got it back (0): its
    // peer is asked to mute or to play its sound again.
    std::function<void(const std::shared_ptr<CConnInfo>& source, int mute)> miracast_audio_mute;
};

SourceHooks& source_hooks();
