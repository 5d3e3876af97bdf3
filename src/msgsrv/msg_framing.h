#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "evpp/tcp_callbacks.h"
#include "log_budget.h"
#include "msgsrv/frame_resync.h"

namespace evpp {
class Buffer;
} // namespace evpp

// Small frames, closed with a reset and never kept alive by the kernel: a
// silent peer is found by the server's silence check.
void tune_framed_connection(const evpp::TCPConnPtr& conn);

// Frames are a 4-byte big-endian body length, then the body.
using FrameBodyHandler = std::function<void(const uint8_t* body, uint32_t length)>;
// Handles a body from offset `from` on and returns where it stopped: its
// length once the body is done, less when the handler's turn is over.
using FramePartHandler = std::function<uint32_t(const uint8_t* body, uint32_t length, uint32_t from)>;

// One connection's reader of frames, for the senders and the local sharing
// client alike, with the connection's share of the log. Loop thread.
class FrameReader {
public:
    // `peer` names the connection in the log.
    explicit FrameReader(std::string peer) : log_(std::move(peer)) {}

    // Takes every whole frame off the front of `input` and hands each body
    // to `on_body`. An incomplete frame waits for its bytes while its body
    // is at most 64 KiB; a larger declared length that has not arrived
    // whole (a length with the top bit set never has) is skipped one byte
    // at a time until a plausible header comes, and the search is logged
    // once as it ends.
    void take(evpp::Buffer* input, const FrameBodyHandler& on_body);
    // The same, for a handler that may stop inside a body: the frame then
    // stays at the front of `input`, the next call hands it again from where
    // its handling stopped, and this one returns true (frames are left for
    // another turn).
    bool take_turn(evpp::Buffer* input, const FramePartHandler& on_part);
    // The connection is gone: a search under way and the lines held back
    // are logged now.
    void end();
    // Whether `input` (just read into) holds a whole frame it did not hold
    // when last asked, whether or not its turn to be handled has come: what
    // a peer last sent counts from when its bytes were read.
    bool frame_completed(const evpp::Buffer* input);

    // For the lines logged about what the connection's frames hold.
    LogBudget& log() { return log_; }
    bool searching() const { return resync_.searching(); }

private:
    LogBudget log_;
    FrameResync resync_;
    // Where the handling of the frame at the front of the input stopped.
    uint32_t resume_at_ = 0;
    // Counted from the first byte ever read: the bytes taken off the input,
    // and how far frame_completed has walked.
    uint64_t taken_ = 0;
    uint64_t walked_to_ = 0;
};
