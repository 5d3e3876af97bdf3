#pragma once

#include <cstdint>

namespace loopback {

// Data segments the kernel has sent on a TCP socket so far (TCP_INFO), or
// -1 when it cannot be read. With no-delay on, every write that finds the
// socket idle leaves as a segment of its own.
int64_t data_segments_sent(int fd);

} // namespace loopback
