#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "evpp/tcp_callbacks.h"
#include "msgsrv/frame_resync.h"

namespace evpp {
class Buffer;
} // namespace evpp

// Small frames, closed with a reset and never kept alive by the kernel: a
// silent peer is found by the server's silence check.
void tune_framed_connection(const evpp::TCPConnPtr& conn);

// Frames are a 4-byte big-endian body length, then the body. Both readers
// take every whole frame off the front of a connection's input and hand
// each body to `on_body`.
using FrameBodyHandler = std::function<void(const uint8_t* body, uint32_t length)>;

// For the senders: a header declaring a body longer than `max_body` ends
// the reading (nothing of that frame is handled, `peer` is logged) and -1
// tells the caller to close the connection; 0 otherwise.
int take_frames(evpp::Buffer* input, const std::string& peer, uint32_t max_body, const FrameBodyHandler& on_body);

// For the local sharing client: an incomplete frame waits for its bytes
// while its body is at most 64 KiB; a larger declared length that has not
// arrived whole (a length with the top bit set never has) is skipped one
// byte at a time until a plausible header comes, counted in `resync`.
void take_frames_resync(evpp::Buffer* input, const std::string& peer, FrameResync& resync,
                        const FrameBodyHandler& on_body);
