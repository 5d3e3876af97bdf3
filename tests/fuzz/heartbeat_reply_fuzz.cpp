// Fuzz target: the heartbeat client's reading of the supervising process's
// replies, fed whole and in slices; the two must agree, and every search
// for a header must have ended or still be under way at the end.
#include "msgcli/msg_client.h"

#include "buffer_slices.h"
#include "evpp/buffer.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

std::string take_all(const uint8_t* data, size_t size, size_t slice)
{
    evpp::Buffer buffer;
    FrameResync resync;
    LogBudget log("fuzz");
    std::string out;
    feed_in_slices(data, size, slice, buffer, [&] {
        take_replies(&buffer, log, resync, [&](const uint8_t* body, uint32_t length) {
            if (length > 65536) abort(); // never waited for, never handed on
            out += std::to_string(length) + (length ? ":" + std::to_string(body[0]) : "") + ";";
        });
        if (buffer.length() >= 4 + 65536 + 4) abort(); // what is kept stays bounded
        return true;
    });
    resync.end(log);
    return out + "left " + std::to_string(buffer.length());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Slices of any size, multiples of four or not: the search skips four
    // bytes at a time.
    check_whole_and_sliced(data, size, take_all);
    return 0;
}
