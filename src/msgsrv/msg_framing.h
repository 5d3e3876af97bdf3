#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "evpp/tcp_callbacks.h"

namespace evpp {
class Buffer;
} // namespace evpp

// Small frames, closed with a reset and never kept alive by the kernel: a
// silent peer is found by the server's silence check.
void tune_framed_connection(const evpp::TCPConnPtr& conn);

// Takes every whole frame (4-byte big-endian body length, then the body)
// off the front of a connection's input and hands each body to `on_body`.
// An incomplete frame waits for its bytes while its body is at most 64 KiB;
// a larger declared length that has not arrived whole (a length with the
// top bit set never has) is logged with `peer` and skipped one byte at a
// time, so the stream resynchronises on the next plausible header.
using FrameBodyHandler = std::function<void(const uint8_t* body, uint32_t length)>;
void take_frames(evpp::Buffer* input, const std::string& peer, const FrameBodyHandler& on_body);
