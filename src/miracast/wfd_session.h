#pragma once

// The sink's half of a Wi-Fi Display session on the TCP connection to the
// source's port 7236: capability exchange and session set-up (M1 to M7),
// answers to the source's queries and keep-alives, and the requests the
// sink sends later (key frame, audio mute). One blocking loop per peer, in
// the peer's session thread.

#include <memory>

struct CConnInfo;
struct CP2pDevice;
struct rtsp_server_t;

// The session loop: returns when the connection ends, a send fails or the
// peer's rtsp_quit is set. The peer's rtsp_fd, rtp_fd, rtp_port and
// session_no are set before. 0, or -1 when the session could not start.
int rtsp_proc(std::shared_ptr<CP2pDevice>& device);
// Sends a pending key-frame or mute request: 0 when none was pending or it
// went out, -1 when sending failed (the session then ends).
int miracast_async_do(std::shared_ptr<CP2pDevice>& device, rtsp_server_t* rtsp, int fd);
// The decoder of a Miracast source needs a key frame (any thread).
void miracast_req_idr(std::shared_ptr<CConnInfo>& conn);
// The source lost the audio (mute 1) or got it back (0). Nothing is sent:
// the box stops and starts the source's sound on its own side (any thread).
void miracast_audio_mute(const std::shared_ptr<CConnInfo>& conn, int mute);
