#pragma once

// Client of the supplicant's control interface: a unix datagram socket per
// interface, on which a command goes out as one datagram and its reply comes
// back as one; an attached client also receives event lines ("<level>text").
// A connection has no lock: one request must end before the next starts on
// it, since replies are matched only by their order.

#include <sys/un.h>

#include <cstddef>

struct wpa_ctrl {
    int s;
    struct sockaddr_un local;
    struct sockaddr_un dest;
};

// Opens a connection to the supplicant's socket at ctrl_path ("@abstract:"
// names an abstract socket). The local socket is made in cli_path when it
// is an absolute folder, else in the box's /tmp. Null on failure.
struct wpa_ctrl* wpa_ctrl_open(const char* ctrl_path);
struct wpa_ctrl* wpa_ctrl_open2(const char* ctrl_path, const char* cli_path);
// Removes the local socket, closes and frees; null is ignored.
void wpa_ctrl_close(struct wpa_ctrl* ctrl);

// Sends cmd and waits up to 10 s for the reply (event lines that come first
// go to msg_cb, terminated, and the wait goes on). 0 with *reply_len set
// (the reply is not terminated), -1 on a send or receive error, -2 on a
// time-out.
int wpa_ctrl_request(struct wpa_ctrl* ctrl, const char* cmd, size_t cmd_len, char* reply, size_t* reply_len,
                     void (*msg_cb)(char* msg, size_t len));
// "ATTACH" / "DETACH", expecting exactly "OK\n": 0, or negative.
int wpa_ctrl_attach(struct wpa_ctrl* ctrl);
int wpa_ctrl_detach(struct wpa_ctrl* ctrl);
// One waiting datagram into reply: 0 with *reply_len set, negative on error.
int wpa_ctrl_recv(struct wpa_ctrl* ctrl, char* reply, size_t* reply_len);
// 1 when a datagram waits, else 0.
int wpa_ctrl_pending(struct wpa_ctrl* ctrl);
int wpa_ctrl_get_fd(struct wpa_ctrl* ctrl);
