#pragma once
// The connection record shared by the request and reply halves.
#include "protocol/http_parser.h"
#include "protocol/rtsp_server.h"

#include <ctime>

struct rtsp_server_t {
    char ip[65];
    unsigned short port;
    rtsp_server_handler_t handler;
    void* param;
    void* sendparam;
    http_parser_t* parser;

    // Of the current request, or set by its SETUP reply.
    char session[128]; // empty = no session
    int session_timeout; // ms
    unsigned int cseq;
    time_t (*clock)(time_t*); // the time of the replies' Date header; time() unless a test sets it

    char reply[RTSP_SERVER_REPLY_SIZE];
};
