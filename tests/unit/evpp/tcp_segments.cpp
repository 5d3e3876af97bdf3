// Kept apart: <linux/tcp.h> (the full tcp_info) and <netinet/tcp.h> cannot
// be included together.
#include "tcp_segments.h"

#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>

namespace loopback {

int64_t data_segments_sent(int fd)
{
    struct tcp_info info = {};
    socklen_t len = sizeof info;
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return -1;
    if (len < offsetof(struct tcp_info, tcpi_data_segs_out) + sizeof info.tcpi_data_segs_out) return -1;
    return info.tcpi_data_segs_out;
}

} // namespace loopback
