#pragma once

#include <netinet/in.h>

#include <string>

// Socket helpers of the event-loop library (IPv4).
namespace evpp::sock {

// A non-blocking UDP socket bound to 0.0.0.0:port, or -1. The address is
// not shared (no SO_REUSEADDR), so a busy port fails here.
int CreateUDPServer(int port);

// A non-blocking, close-on-exec TCP socket, or -1.
int CreateNonblockingSocket();

bool SetKeepAlive(int fd, bool on);
bool SetTCPNoDelay(int fd, bool on);
// The pending error of a socket (SO_ERROR), or errno when it cannot be read.
int GetSocketError(int fd);

// "a.b.c.d:port" into an address; false when it is not that form.
bool ParseFromIPPort(const std::string& address, struct sockaddr_in* out);
std::string ToIPPort(const struct sockaddr_in& address);
// The local or peer address of a socket as "a.b.c.d:port" (empty on error).
std::string LocalAddress(int fd);
std::string PeerAddress(int fd);

} // namespace evpp::sock
