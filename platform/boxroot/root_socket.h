#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// On a PC no kernel, web page or peer raises some of the events the box
// waits for, so a box running under a root also takes them as datagrams at
// Unix sockets of its own inside the root (run/uevent, run/async).

// Binds a Unix datagram socket at `absolute_path` inside the root, open to
// the root's owner only; an old socket file there is replaced. The
// descriptor (close-on-exec), or -1 with errno set.
int bind_root_datagram_socket(std::string_view absolute_path);

// Sends one datagram to the Unix socket at `absolute_path` inside the root
// folder `root` (a tool's side of such a socket): 0, or -1 with errno set.
int send_root_datagram(const std::string& root, std::string_view absolute_path, const void* data, size_t size);
