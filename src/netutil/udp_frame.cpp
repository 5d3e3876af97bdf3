// UDP datagrams and the length field of the dongle frame header.
#include "netutil/netutil.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

int hh_udp_socket_read(int fd, char* buffer, int size, struct sockaddr_in* from)
{
    if (fd < 0) return -1;
    for (;;) {
        // Short periods, so a descriptor closed meanwhile ends the wait soon.
        pollfd entry{fd, POLLIN, 0};
        int ready = poll(&entry, 1, 100);
        if (ready < 0) return -1;
        if (ready == 0) continue;
        socklen_t length = sizeof(*from);
        ssize_t got = recvfrom(fd, buffer, size, 0, reinterpret_cast<sockaddr*>(from), &length);
        if (got >= 0) return static_cast<int>(got);
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return -1;
    }
}

int hh_udp_socket_readEx(int fd, char* buffer, int size, struct sockaddr_in* from)
{
    if (size < 1) return 0;
    int gathered = 0;
    while (gathered < size) {
        socklen_t length = sizeof(*from);
        ssize_t got = recvfrom(fd, buffer + gathered, size - gathered, 0, reinterpret_cast<sockaddr*>(from), &length);
        if (got < 0) break;
        gathered += static_cast<int>(got);
    }
    return gathered;
}

int hh_udp_write(int fd, const char* buffer, int length, const struct sockaddr_in* to)
{
    if (length == 0) return 0;
    // A datagram carries at most 65535 bytes; a longer one is an error, not
    // something to cut short.
    if (length < 0 || length > 65535) return -1;
    const char* next = buffer;
    int left = length;
    while (left > 0) {
        ssize_t sent = sendto(fd, next, left, 0, reinterpret_cast<const sockaddr*>(to), sizeof(*to));
        if (sent >= 0) {
            next += sent;
            left -= static_cast<int>(sent);
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            // A full send buffer: wait until it drains instead of spinning.
            pollfd entry{fd, POLLOUT, 0};
            poll(&entry, 1, 100);
            continue;
        }
        if (errno != EINTR) return -1;
    }
    return length;
}

void frameLen_to_char(unsigned char* header, int length)
{
    auto value = static_cast<unsigned int>(length);
    header[5] = static_cast<unsigned char>(value >> 24);
    header[6] = static_cast<unsigned char>(value >> 16);
    header[7] = static_cast<unsigned char>(value >> 8);
    header[8] = static_cast<unsigned char>(value);
}

void char_to_frameLen(const unsigned char* header, int* length)
{
    unsigned int value = (static_cast<unsigned int>(header[5]) << 24) | (static_cast<unsigned int>(header[6]) << 16) |
                         (static_cast<unsigned int>(header[7]) << 8) | header[8];
    *length = static_cast<int>(value);
}
