#pragma once

// Shared by the socket makers of this folder: sets a list of options and
// prints the matching line for the first that fails.

#include <initializer_list>

struct SocketOption {
    int level;
    int name;
    int value;           // for SO_LINGER: the linger time, with lingering on
    const char* failure; // printed when the option cannot be set
};

// false (with the failure line printed) at the first option that fails;
// with_reason appends ":" and the error text to the line.
bool set_socket_options(int fd, std::initializer_list<SocketOption> options, bool with_reason);

// A new IPv4 socket (kind 0 TCP, 1 UDP) that is closed on exec; -1 for
// another kind or when the kernel refuses.
int new_ipv4_socket(int kind);
