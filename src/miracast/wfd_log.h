#pragma once

// What a Wi-Fi Display session writes to the log. The source's text is
// written as other outside text is, control bytes as \xHH, so it can neither
// split a line nor reach a terminal as an escape sequence; of the reads that
// bring one message of the source (and what comes with it in them) at most
// kShownPerMessage characters are written, and the count of the rest once
// the message is over; and every line counts against the session's budget,
// so a source that sends without end costs a few lines a second.
//
// Session thread only.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "log_budget.h"

class WfdSessionLog {
public:
    static constexpr size_t kShownPerMessage = 2048;
    // A line that quotes a value of the source.
    static constexpr size_t kLineMax = 256;
    // The set-up of a session (M1 to M7) writes about sixty lines at once.
    static constexpr int kBurstLines = 80;

    // A new session with the source at `ip`: a full budget.
    void start(const char* ip);
    // As a read from the source begins.
    void settle() { budget_.settle(); }
    // The session is over: tells what was held back.
    void end();

    // One line in printf form, cut at kLineMax characters; a final line
    // feed is left out.
    void line(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    // What a read from the source brought, after `label`, within what its
    // message may still show. `repeat`: the same bytes shown again after a
    // change, not counted a second time.
    void received(const char* label, std::string_view text, bool repeat = false);
    // The message the reads since the last call belong to is over: the count
    // of what was not shown is told.
    void message_done();
    // A message of the sink's own (it quotes the source's values).
    void sent(std::string_view text);

private:
    LogBudget budget_{{}, kBurstLines};
    size_t shown_ = 0;       // of the current message
    uint64_t not_shown_ = 0; // bytes of the current message
};
