#pragma once

#include <netinet/in.h>

#include <cstdint>

// The sockets of the multicast casting library. Both return the descriptor,
// or -1 for a group that is not an IPv4 multicast address or an unknown
// interface, -3 when the socket cannot be set up.

// Bound to the group's port, a member of the group on the interface only.
int multicast_receive_socket(const char* netif, const char* group, uint16_t port);
// Connected to the group's port; sends out of the interface, time-to-live 1.
int multicast_send_socket(const char* netif, const char* group, uint16_t port);
