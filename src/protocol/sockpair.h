#pragma once
// UDP socket pairs for RTP and RTCP on two adjacent ports, the even one
// first, and the address helper they share.
#include <sys/socket.h>

// Turns address text into an IPv4 socket address with port 0: dotted text
// directly, anything else through the resolver. Null or empty text gives the
// any-address and 0; text that cannot be resolved gives the any-address and
// -1.
int socket_addr_from(const char* ip, struct sockaddr_storage* addr, socklen_t* len);

enum {
    SOCKPAIR_MODE_LIST = 0,   // the next port of a fixed list
    SOCKPAIR_MODE_RANDOM = 1, // an even port drawn between the base port and 5000 above it
};

// sockets[0]/ports[0] are RTP on port P, sockets[1]/ports[1] RTCP on P + 1,
// bound to ip (null or empty: any IPv4 address). 0, or -1 when ip cannot be
// resolved, a socket cannot be made at all, or no pair could be bound
// within a bounded number of attempts.
int sockpair_create_srv(int mode, const char* ip, int sockets[2], unsigned short ports[2]);
int sockpair_create2_srv(int mode, const struct sockaddr* addr, int sockets[2], unsigned short ports[2]);
// A client-side pair on a random even port of the configured range.
int sockpair_create(const char* ip, int sockets[2], unsigned short ports[2]);
int sockpair_create2(const struct sockaddr* addr, int sockets[2], unsigned short ports[2]);

// The configured range (base 50000, count 50000); a base rounded up to even
// loses one from the count. Ports above 65535 are never drawn.
int sockpair_set_port_range(unsigned short base, unsigned short count);
int sockpair_get_port_range(unsigned short* base, unsigned short* count);
// The multicast base address (at most 45 characters) and count (250).
int sockpair_set_multicast_range(const char* ip, int count);
// buffer takes at least 46 bytes.
int sockpair_get_multicast_range(char* buffer, int* count);
