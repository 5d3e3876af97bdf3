#pragma once
// The request side of one RTSP 1.0 connection, independent of any socket:
// the owner feeds received bytes, each complete request is validated and
// dispatched to the owner's callbacks, and the owner answers through the
// reply builders, which pass the formatted reply to the owner's send.
#include "protocol/rtsp_header_transport.h"

#include <cstddef>
#include <cstdint>

struct rtsp_server_t;

// param is the user parameter, sendparam the send parameter given at
// creation. Each request callback returns the result of the reply it sends
// (0 = sent); session is null when the request has none; npt is the Range
// start in ms and scale the Scale value, each null when absent.
struct rtsp_server_handler_t {
    int (*onclose)(void* sendparam);
    int (*send)(void* sendparam, const void* data, size_t bytes);
    int (*ondescribe)(void* param, rtsp_server_t* rtsp, const char* uri);
    int (*onsetup)(void* param, rtsp_server_t* rtsp, const char* uri, const char* session,
                   const rtsp_header_transport_t transports[], size_t count);
    int (*onplay)(void* param, rtsp_server_t* rtsp, const char* uri, const char* session, const int64_t* npt,
                  const double* scale);
    int (*onpause)(void* param, rtsp_server_t* rtsp, const char* uri, const char* session, const int64_t* npt);
    int (*onteardown)(void* param, rtsp_server_t* rtsp, const char* uri, const char* session);
    int (*onannounce)(void* param, rtsp_server_t* rtsp, const char* uri, const void* sdp, int bytes);
    int (*onrecord)(void* param, rtsp_server_t* rtsp, const char* uri, const char* session, const int64_t* npt,
                    const double* scale);
    int (*onoptions)(void* param, rtsp_server_t* rtsp, const char* uri);
    int (*ongetparameter)(void* param, rtsp_server_t* rtsp, const char* uri, const char* session,
                          const void* content, int bytes);
    int (*onsetparameter)(void* param, rtsp_server_t* rtsp, const char* uri, const char* session,
                          const void* content, int bytes);
};

// Most Transport alternatives of one SETUP handed to onsetup.
constexpr int RTSP_SERVER_MAX_TRANSPORTS = 16;
// Size of the reply buffer: no reply is longer.
constexpr int RTSP_SERVER_REPLY_SIZE = 4096;

// ip (cut at 64 characters, null = empty) and port name the peer.
rtsp_server_t* rtsp_server_create(const char* ip, unsigned short port, const rtsp_server_handler_t* handler,
                                  void* param, void* sendparam);
// Calls onclose(sendparam) when set, then frees the connection.
int rtsp_server_destroy(rtsp_server_t* rtsp);

// Feeds received bytes. While the request is incomplete: 1 or 2 (more
// input needed), or negative for a malformed or too large message (the
// parser is then reset, so the next message can follow). When a request is
// complete it is answered and the reply's send result is returned; *bytes
// then holds the count of bytes not consumed, to be fed again.
int rtsp_server_input(rtsp_server_t* rtsp, const void* data, size_t* bytes);

// A header of the current request (case-insensitive), null when absent.
const char* rtsp_server_get_header(rtsp_server_t* rtsp, const char* name);
unsigned int rtsp_server_get_cseq(rtsp_server_t* rtsp);
const char* rtsp_server_get_client(rtsp_server_t* rtsp, unsigned short* port);
void rtsp_server_set_session_timeout(rtsp_server_t* rtsp, int seconds);
// The longest request body kept (64 MiB unless set lower); a request with a
// longer one fails its input with a negative result.
void rtsp_server_set_body_limit(rtsp_server_t* rtsp, size_t bytes);
const char* rtsp_get_reason_phrase(int code);

// Reply builders: each returns the send callback's result, or -1 where said.
int rtsp_server_reply(rtsp_server_t* rtsp, int code);
int rtsp_server_reply_options(rtsp_server_t* rtsp, int code);
// content_base, when given, goes out as the Content-Base header: the URL
// against which a client resolves the SDP's relative track controls.
int rtsp_server_reply_describe(rtsp_server_t* rtsp, int code, const char* sdp, const char* content_base = nullptr);
int rtsp_server_reply_describe1(rtsp_server_t* rtsp, int code, int port, const char* sdp, const char* session,
                                const char* content_base = nullptr);
// -1 (nothing sent) when session is longer than 127 characters or the
// Transport header longer than 1023.
int rtsp_server_reply_setup(rtsp_server_t* rtsp, int code, const char* session, const char* transport);
// -1 (nothing sent) when the extra headers are longer than 1023 characters.
int rtsp_server_reply_play(rtsp_server_t* rtsp, int code, const int64_t* nptstart, const int64_t* nptend,
                           const char* rtpinfo);
int rtsp_server_reply_record(rtsp_server_t* rtsp, int code, const int64_t* nptstart, const int64_t* nptend);
int rtsp_server_reply_pause(rtsp_server_t* rtsp, int code);
int rtsp_server_reply_teardown(rtsp_server_t* rtsp, int code);
int rtsp_server_reply_announce(rtsp_server_t* rtsp, int code);
int rtsp_server_reply_get_parameter(rtsp_server_t* rtsp, int code, const void* content, int bytes);
int rtsp_server_reply_set_parameter(rtsp_server_t* rtsp, int code);
// The caller's ready-made message, sent as is; -1 when longer than the reply
// buffer.
int rtsp_server_reply_quib(rtsp_server_t* rtsp, const void* data, int bytes);
// An already framed interleaved packet, passed straight to send.
int rtsp_server_send_interleaved_data(rtsp_server_t* rtsp, const void* data, size_t bytes);
