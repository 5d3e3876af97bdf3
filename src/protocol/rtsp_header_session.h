#pragma once
// Session header of RTSP requests: identifier and time-out.

struct rtsp_header_session_t {
    char session[128]; // at most 127 characters
    int timeout;       // ms; 60000 when not given
};

// -1 when the identifier is longer than 127 characters.
int rtsp_header_session(const char* value, rtsp_header_session_t* session);
