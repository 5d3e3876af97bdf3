#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "log_budget.h"

// One connection's search for the next frame header after an impossible
// length: the bytes skipped are counted, and the search is logged once,
// with its count, when it ends (a plausible header found, or the
// connection gone), not once for every byte it skips.
class FrameResync {
public:
    // `bytes` skipped at a header that declared `length`.
    void skip(uint32_t length, size_t bytes)
    {
        if (skipped_ == 0) first_length_ = length;
        skipped_ += bytes;
    }
    // The search, if one was under way, is over; its line counts against
    // the connection's `log`, which names the peer.
    void end(LogBudget& log)
    {
        if (skipped_ == 0) return;
        LOG_WITHIN(log, ERROR) << log.who() << " Invalid length " << first_length_ << ", " << skipped_
                               << " bytes skipped";
        skipped_ = 0;
    }
    bool searching() const { return skipped_ != 0; }

private:
    uint64_t skipped_ = 0;
    uint32_t first_length_ = 0;
};
