#pragma once
// Which local address the kernel would use toward a peer, asked through a
// netlink route socket.
#include <cstddef>

// Writes the text of the local IPv4 address toward destination (dotted text
// or a host name; null: the any-address) into local_ip, which takes at least
// 46 bytes. 0, or negative with local_ip untouched when the route cannot be
// found (the caller then falls back to, say, its connection's own address).
int ip_route_get(const char* destination, char* local_ip);
// Reads the interface list: 0, or -errno when it cannot be read.
int ip_local();

// One message to or from the kernel on a netlink socket: the bytes moved,
// or -1 (also when a received message did not fit).
int netlink_send(int socket, const void* data, size_t bytes);
int netlink_recv(int socket, void* buffer, size_t bytes);
