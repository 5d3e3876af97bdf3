// Fuzz target: the framing of the senders' control connection, with its
// search for a header after an impossible length, and the walk over each
// body's sub-messages, with what the server reads out of each message. The
// bytes are fed whole and in slices; the two must agree.
#include "msgsrv/msg_framing.h"
#include "msgsrv/msg_protocol.h"

#include "buffer_slices.h"
#include "evpp/buffer.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// What the server makes of one sub-message, as text.
void read_message(const uint8_t* msg, uint32_t remaining, std::string* out)
{
    const size_t size = sender_msg_size(msg[0]);
    if (size == 0 || size > remaining) abort(); // the walk hands only whole, known messages
    *out += std::to_string(msg[0]) + ":";
    if (msg[0] == MSG_SENDER_INFO) {
        SenderInfo info;
        memcpy(&info, msg + 1, sizeof info);
        *out += std::to_string(sender_kind_of_name(info.name, sizeof info.name));
        *out += connection_code_matches("1234", 5, info.code) ? "m" : "x";
    } else if (msg[0] == MSG_CAPABILITY) {
        CapabilityCfg_tag remote;
        memcpy(&remote, msg + 4, sizeof remote);
        const CapabilityCfg_tag result = CapabilityNegotiate(g_stCapability, remote);
        // Exactly one codec and one size class.
        if (__builtin_popcount(result.video.protocol) != 1 || __builtin_popcount(result.video.dimension) != 1) abort();
        *out += std::to_string(result.video.protocol) + "," + std::to_string(result.video.dimension);
    }
    *out += ";";
}

std::string take_all(const uint8_t* data, size_t size, size_t slice)
{
    evpp::Buffer buffer;
    FrameReader reader("fuzz");
    std::string out;
    feed_in_slices(data, size, slice, buffer, [&] {
        reader.take(&buffer, [&](const uint8_t* body, uint32_t length) {
            out += "[" + std::to_string(length) + "]";
            walk_sub_messages(body, length, 0, [](const uint8_t*) { return true; },
                              [&](const uint8_t* msg, uint32_t remaining) { read_message(msg, remaining, &out); });
        });
        // Only an incomplete frame of at most 64 KiB of body is kept.
        if (buffer.length() >= 4 + 65536) abort();
        return true;
    });
    reader.end();
    return out + "left " + std::to_string(buffer.length());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    check_whole_and_sliced(data, size, take_all);
    return 0;
}
