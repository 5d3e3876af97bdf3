// Fuzz target: the FEC receivers' slice reader. The first byte picks the
// receiver's kind (video or audio); the rest is a run of datagrams, each
// behind a 2-byte big-endian length. Every frame handed back must fit the
// largest frame a sender may send.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fec/fec_format.h"
#include "fec/fec_receiver.h"

namespace {

void check_frame(int index, unsigned char* data, int len)
{
    if (index != 0 || !data || len <= 0 || static_cast<uint32_t>(len) > kFecMaxFrame) abort();
    volatile unsigned char sink = data[0] ^ data[len - 1];
    (void)sink;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    const int kind = data[0] & 1 ? kFecKindVideo : kFecKindAudio;
    if (FecReceiverInit(0, kind) != 0) abort();
    FecSetOnFrameCallback(0, check_frame);
    for (size_t at = 1; at + 2 <= size;) {
        size_t n = (data[at] << 8) | data[at + 1];
        at += 2;
        if (n > size - at) n = size - at;
        // A copy of exactly the datagram's size, writable as a socket's buffer is.
        std::vector<unsigned char> datagram(data + at, data + at + n);
        FecReceiverWriteSlice(0, datagram.empty() ? nullptr : datagram.data(), static_cast<int>(n));
        at += n;
    }
    FecReceiverUninit(0);
    return 0;
}
