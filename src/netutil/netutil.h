#pragma once

// Network and socket helpers shared by the whole box. Plain functions on
// descriptors and text buffers, no state kept between calls. Unless a
// comment says otherwise they return 0 (or a descriptor) on success and -1
// on failure, and write the reason to the log.

#include <netinet/in.h>
#include <sys/types.h>

// ---- interface queries (interface names such as "eth0", "wlan0", "sta0") ----

// First address of `family` (AF_INET or AF_INET6) on an interface that is up;
// IPv6 skips multicast, link-local, site-local, unspecified and loopback.
// Writes the text only when it fits `size` (with its terminator).
int GetIP_v4_and_v6_linux(int family, char* address, int size, const char* interface);
// 0 when the interface is up and has an IPv4 address.
int link_check(const char* interface);
// IPv4 address of the interface into `ip` (16 bytes); 1 found, -1 not.
int getCardIp(const char* interface, char* ip);
// Address and netmask as dotted text into 16-byte buffers (either may be null).
int get_ip_netmask(const char* interface, char* ip, char* netmask);
// Gateway of the interface's first gateway route in /proc/net/route; `raw`
// (may be null) gets the field as the kernel wrote it.
int GetIPV4Gateway(const char* interface, char* gateway, int size, unsigned int* raw);
// Resolver name servers as dotted text, one per 16-byte entry; `dns` must hold
// MAXNS (3) entries. Returns how many were written.
int get_dns_from_resovlh(char (*dns)[16]);
// MAC address as "AA:BB:CC:DD:EE:FF" (18 bytes) or "AABBCCDDEEFF" (13 bytes).
int get_mac_addr(const char* interface, char* mac);
int get_mac_addr1(const char* interface, char* mac);
// Operational state: 1 "up", 0 "down", -1 anything else.
int interface_up_chk(const char* interface);
// Carrier as the driver reports it: 1 link, 0 none, -1 when it cannot be asked.
int get_netlink_status(const char* interface);
// 0 when the interface is listed in /proc/net/dev.
int InterfaceChk(const char* interface);

// ---- checks ----

// 0 for a strict dotted quad whose first number is 1 to 255.
int isValidIPv4(const char* ip);
// Pings `host` `count` times: 0 when at least one reply came back.
int checkConnect(const char* host, int count);
// 0 when the Wi-Fi station reports state COMPLETED.
int checkWifiConnection();

// ---- access-point PIN ----

// Check digit of the Wi-Fi Protected Setup PIN rule.
int pin_checksum(unsigned long pin);
// A code from 1010 to 9999 whose last digit checks the first three; the first
// `length` characters go to `out`, which needs `length` + 1 bytes.
void generate_pincode(char* out, int length);

// ---- streams and sockets ----

ssize_t writen(int fd, const void* buffer, size_t count);
ssize_t readn(int fd, void* buffer, size_t count);
void hh_network_error(const char* text);
int SetSocketStimeout(int fd, int milliseconds);
int SetSocketRtimeout(int fd, int milliseconds);
int hh_socket_nonblock(int fd, int on);
// Fills an IPv4 address (null text: any address); returns its size.
int hh_make_sockAddr(struct sockaddr_in* address, const char* ip, int port);
int hh_set_socket(int fd);
// Buffer sizes as the kernel reports them, 0 on error.
int getSendBufferSize(int fd);
int getReceiveBufferSize(int fd);
int hh_setSendBufferTo(int fd, int size);
int hh_setReceiveBufferTo(int fd, int size);
int hh_increaseSendBufferTo(int fd, int size);
int hh_increaseReceiveBufferTo(int fd, int size);
// 1 when set, 0 otherwise.
int hh_set_socket_sendBUf(int fd, int size);
int hh_set_socket_recvBUf(int fd, int size);
// kind 0 TCP (with keep-alive timing), 1 UDP; non-blocking.
int hh_socket(int kind);
// As hh_socket without keep-alive, bound to ip (null: any) and port.
int hh_socket_creat(int kind, int port, const char* ip);
void hh_socket_close(int fd);
// Local port, 0 on error.
int hh_socket_getPort(int fd);
// Peer address text in a per-thread buffer, null on error.
const char* hh_socket_getPeerIp(int fd);

// ---- connecting (non-blocking TCP sockets) ----

// Only a connect that completes at once.
int tcp_connect_quick(const char* ip, int port);
// Waits up to 1 s; a failure pauses 1 s before returning.
int tcp_connect(const char* ip, int port);
// Waits up to timeout_ms; local_port is never bound.
int short_tcp_connect(int local_port, const char* ip, int port, int timeout_ms);

// ---- UDP and framing ----

// Waits (in 100 ms periods) for one datagram; returns its length.
int hh_udp_socket_read(int fd, char* buffer, int size, struct sockaddr_in* from);
// Gathers datagrams until `size` bytes arrived or a receive fails.
int hh_udp_socket_readEx(int fd, char* buffer, int size, struct sockaddr_in* from);
// One datagram; returns `length`, -1 on error or a length above 65535.
int hh_udp_write(int fd, const char* buffer, int length, const struct sockaddr_in* to);
// The 32-bit big-endian frame length at header bytes 5 to 8.
void frameLen_to_char(unsigned char* header, int length);
void char_to_frameLen(const unsigned char* header, int* length);
