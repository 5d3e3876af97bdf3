// Fuzz target: the HDMI video-sharing server's requests, framed as its
// connection reads them (with the search for a header after a bad length)
// and each body read as the server reads it. Fed whole and in slices; the
// two must agree. Each request type gets its own answer and no other.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "buffer_slices.h"
#include "evpp/buffer.h"
#include "jpgsrv/jpg_server.h"
#include "log/Logging.h"
#include "msgsrv/msg_framing.h"

namespace {

void drop_log(const char*, size_t) {}

// Request type -> answer type; every other type is not answered.
int answer_of(uint8_t type)
{
    switch (type) {
    case 0: return 1;
    case 2: return 3;
    case 4: return 5;
    case 7: return 8;
    default: return -1;
    }
}

void check(const uint8_t* body, uint32_t len, const HdmiVSRequest& request)
{
    if (request.answer != (len ? answer_of(body[0]) : -1)) abort();
    if (request.change == HdmiVSRequest::kStop && body[0] != 7) abort();
    if (request.change != HdmiVSRequest::kStart) return;
    const tagHdmiVSStartMsg& s = request.start;
    if (body[0] != 4 || len < 24) abort();
    if (s.width == 0 || s.width > kHdmiVSMaxWidth || s.height == 0 || s.height > kHdmiVSMaxHeight || s.bitrate == 0 ||
        s.framerate == 0 || s.framerate > kHdmiVSMaxFramerate)
        abort();
    // Width at body offset 8, little-endian.
    if (s.width != (uint32_t{body[8]} | uint32_t{body[9]} << 8 | uint32_t{body[10]} << 16 | uint32_t{body[11]} << 24))
        abort();
}

std::string take_all(const uint8_t* data, size_t size, size_t slice)
{
    evpp::Buffer buffer;
    FrameReader reader("fuzz");
    std::string out;
    feed_in_slices(data, size, slice, buffer, [&] {
        reader.take(&buffer, [&](const uint8_t* body, uint32_t len) {
            HdmiVSRequest request = read_hdmi_vs_request(body, len, reader.log());
            check(body, len, request);
            out += std::to_string(request.answer) + "," + std::to_string(request.change) + ";";
        });
        return true;
    });
    reader.end();
    return out + "left " + std::to_string(buffer.length());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool quiet = [] {
        Logger::setOutput(drop_log);
        return true;
    }();
    (void)quiet;
    check_whole_and_sliced(data, size, take_all);
    return 0;
}
