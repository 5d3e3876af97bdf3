#pragma once
// Transport header of an RTSP SETUP request: one alternative at a time.
#include <cstdint>

enum {
    RTSP_TRANSPORT_RTP_UDP = 1,
    RTSP_TRANSPORT_RTP_TCP = 2,
    RTSP_TRANSPORT_RAW = 3,
};

enum {
    RTSP_TRANSPORT_UNICAST = 0,
    RTSP_TRANSPORT_MULTICAST = 1,
};

enum {
    RTSP_TRANSPORT_PLAY = 1,
    RTSP_TRANSPORT_RECORD = 2,
};

struct rtsp_header_transport_t {
    int transport; // RTSP_TRANSPORT_RTP_UDP (default), _RTP_TCP or _RAW
    int multicast; // RTSP_TRANSPORT_UNICAST (default) or _MULTICAST
    char destination[65];
    char source[65];
    int layer;
    int mode;   // 0 not given, RTSP_TRANSPORT_PLAY or _RECORD
    int append; // 1 when "append" is given
    int interleaved1, interleaved2;
    // The multicast ttl shares storage with the client ports, the multicast
    // ports with the server ports.
    union {
        struct {
            int ttl;
            unsigned short port1, port2;
        } m;
        struct {
            unsigned short client_port1, client_port2;
            unsigned short server_port1, server_port2;
            unsigned int ssrc;
        } u;
    } rtp;
};

// Parses one alternative, up to ",", CR, LF or the end. -1 only when the
// destination or source is longer than 64 characters.
int rtsp_header_transport(const char* value, rtsp_header_transport_t* transport);
