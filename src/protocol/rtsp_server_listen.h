#pragma once
// The RTSP server over TCP: a listening socket whose clients each become a
// session running the RTSP protocol layer on an asynchronous transport.
// Sessions read in 4096-byte pieces, hand interleaved "$" frames to onrtp,
// and end with onerror (then onclose) on peer close, error or time-out.
#include "protocol/rtsp_server.h"

#include <cstddef>
#include <cstdint>

// The 12 callbacks of rtsp_server_handler_t (its send is not used: a session
// queues what is sent on its connection, and its transport sends it), then:
struct rtsp_listen_handler_t : rtsp_server_handler_t {
    // The session ends because of code: a negative parser or reply status, a
    // socket error number, 104 when the peer closed, 110 after a time-out.
    int (*onerror)(void* param, rtsp_server_t* rtsp, int code);
    // One interleaved frame received on channel.
    int (*onrtp)(void* param, uint8_t channel, const void* data, uint16_t bytes);
};

struct rtsp_server_listener_t;

// Session time-outs in ms: a client silent this long is dropped (one that
// is sent to stays while the sends go out); a client that takes what is
// sent to it slower than the send time-out is dropped; a client whose
// request head is not whole this long after its first byte (the first
// request's: after the accept) is dropped.
constexpr int RTSP_SESSION_RECV_TIMEOUT = 65000;
constexpr int RTSP_SESSION_SEND_TIMEOUT = 10000;
constexpr int RTSP_SESSION_HEAD_TIMEOUT = 10000;
// Bytes a session holds for a client that reads slower than it is sent to:
// an interleaved frame past them is dropped, a reply may go a little over.
constexpr size_t RTSP_SESSION_MEDIA_BACKLOG = 2 * 1024 * 1024;
constexpr size_t RTSP_SESSION_REPLY_ROOM = 64 * 1024;
// The longest request body a session keeps: no request it answers needs
// more than a few KiB, and each connection could otherwise hold 64 MiB.
constexpr size_t RTSP_SESSION_MAX_BODY = 64 * 1024;

// ip null: every local address. Null when no socket could be bound or
// accepting could not start.
rtsp_server_listener_t* rtsp_server_listen(const char* ip, int port, const rtsp_listen_handler_t* handler,
                                           void* param);
// Stops accepting; the record goes once the last pending accept is done.
int rtsp_server_unlisten(rtsp_server_listener_t* listener);
// The port bound (useful when 0 was asked for).
int rtsp_server_listen_port(rtsp_server_listener_t* listener);
// Time-outs of the sessions accepted from now on (0 or less: none for
// receiving; values held to 100 .. 7200000 ms).
void rtsp_server_listen_set_timeout(rtsp_server_listener_t* listener, int recv_ms, int send_ms);
// At most `count` sessions at a time (0 or less: no limit, the start): a
// client over it is accepted and closed at once.
void rtsp_server_listen_set_max_sessions(rtsp_server_listener_t* listener, int count);
// With `on`, one client address holds at most NewcomerLimit::kPerAddress
// sessions that have not yet sent a whole request (off at the start): a
// further one from it is closed at its accept.
void rtsp_server_listen_limit_newcomers(rtsp_server_listener_t* listener, bool on);
