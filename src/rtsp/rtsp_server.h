#pragma once

// The restreaming RTSP server: serves the box's own screen (H.264) and the
// sound it plays (AAC) as the resource "/live" to at most 16 clients, over
// RTP on UDP or interleaved in the RTSP connection. Clients that show no
// sign of life for 65 s are dropped.
//
// Every table here is guarded by g_rtsp_server_locker (recursive). The
// handlers run on the asynchronous-socket workers, the liveness check on
// the server thread, and the send threads walk the client table to send.

#include <atomic>
#include <list>
#include <map>
#include <memory>
#include <string>

#include "protocol/rtsp_server_listen.h"
#include "rtsp/frame_pool.h"
#include "rtsp/live_source.h"
#include "rtsp/rtp_transport.h"

struct rtsp_server_media_t {
    std::shared_ptr<IMyMediaSource> source;
    std::shared_ptr<IMyRTPTransport> transport; // the one set up last
    uint8_t next_channel = 0; // next interleaved pair for a client that names none
};

struct RtspSrvFileDescription {
    std::string sdp; // the SDP media text of the resource
    uint64_t headers_generation = 0; // of the stream headers it was made from
};

// Keyed by the connection: the address of the peer text inside its
// rtsp_server_t, so that two connections from one host have two entries.
using RtspClientKey = const char*;

extern std::map<RtspClientKey, rtsp_server_media_t> g_client_ip_media_map;
extern std::list<int> g_port_for_client;
extern std::map<RtspClientKey, int> g_client_ip_port_map;
// The SDP of "live", made at the first DESCRIBE after the encoder's stream
// headers were found, and made again once they change (a new encoder).
extern std::map<std::string, RtspSrvFileDescription> g_rtsp_server_describes;
// Some client plays: the producers queue and the video sender runs.
extern std::atomic<int> g_rtsp_server_start_play;
// Audio may flow: set once video beginning with an SPS went out, never cleared.
extern std::atomic<int> g_rtsp_audio_start;

constexpr int kRtspMaxClients = 16;
// Connections the listener keeps at a time: the clients, and a few more so
// that a client over the limit still hears why (453), or one can come
// while another's connection is going away.
constexpr int kRtspMaxConnections = kRtspMaxClients + 4;

// What the server runs with; tests change them before the thread starts.
struct RtspServerOptions {
    int port = 554; // read when the thread starts
    int check_interval_ms = 1000; // read when the thread starts
    std::atomic<int> alive_timeout_ms{65000}; // the liveness check's silence limit, read at every pass
};
RtspServerOptions& rtsp_server_options();

// Thread body; returns when the quit flag of the main context is set, or at
// once when the port cannot be listened on.
void rtsp_server_thread();
// The listener of the running server (null when none), for tests.
rtsp_server_listener_t* rtsp_server_listener();

// One pass of the liveness check.
void rtsp_server_check_alive();
// The request URI's path, URL-decoded, into path; path is left as it was
// when the URI does not parse.
void rtsp_server_uri_parse(const char* uri, std::string& path);
// n characters: letters and digits when alnum, else any bytes.
std::string makeSessionStr(int n, bool alnum);

// The request handlers.
int rtsp_server_onclose(void* ptr2);
int rtsp_server_ondescribe(void* ptr, rtsp_server_t* rtsp, const char* uri);
int rtsp_server_onsetup(void* ptr, rtsp_server_t* rtsp, const char* uri, const char* session,
                        const rtsp_header_transport_t transports[], size_t num);
int rtsp_server_onplay(void* ptr, rtsp_server_t* rtsp, const char* uri, const char* session, const int64_t* npt,
                       const double* scale);
int rtsp_server_onpause(void* ptr, rtsp_server_t* rtsp, const char* uri, const char* session, const int64_t* npt);
int rtsp_server_onteardown(void* ptr, rtsp_server_t* rtsp, const char* uri, const char* session);
int rtsp_server_onannounce(void* ptr, rtsp_server_t* rtsp, const char* uri, const void* sdp, int bytes);
int rtsp_server_onrecord(void* ptr, rtsp_server_t* rtsp, const char* uri, const char* session, const int64_t* npt,
                         const double* scale);
int rtsp_server_onoptions(void* ptr, rtsp_server_t* rtsp, const char* uri);
int rtsp_server_ongetparameter(void* ptr, rtsp_server_t* rtsp, const char* uri, const char* session,
                               const void* content, int bytes);
int rtsp_server_onsetparameter(void* ptr, rtsp_server_t* rtsp, const char* uri, const char* session,
                               const void* content, int bytes);
int rtsp_server_onerror(void* ptr, rtsp_server_t* rtsp, int code);
