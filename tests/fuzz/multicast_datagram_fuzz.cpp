// Fuzz target: what a receiving box makes of the multicast datagrams it
// hears. The input is a list of datagrams, each a control byte, a 2-byte
// big-endian length and its bytes (at most 2048, as the socket reads). The
// control byte's low two bits pick the sending address (three boxes, two of
// them on one address), the rest how long before it the datagram was heard
// (0 to 6.3 s, in steps of 100 ms), so that a followed box may fall silent.
// One fresh follower takes every datagram of an input.
//
// What the callbacks see is checked against the wire layout: a box is
// followed only from a state datagram saying busy; units, starts, stops and
// the host record come only from the box followed, in order; units are
// within their kind's size, a video unit led by a 4-byte start code.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "multicast/multicast_receiver.h"
#include "multicast/multicast_wire.h"

namespace {

constexpr size_t kMostDatagrams = 64;
constexpr size_t kLongestDatagram = 2048;
constexpr int64_t kStepMs = 100;

struct Source {
    uint32_t ip;
    uint16_t port;
};
const Source kSources[4] = {
    {htonl(0xC0A80A02), htons(18000)},
    {htonl(0xC0A80A02), htons(40000)},
    {htonl(0xC0A80A03), htons(18000)},
    {htonl(0xC0A80A03), htons(18000)},
};

// The datagram being handed over, and the box followed since the last start.
struct Watch {
    const uint8_t* datagram = nullptr;
    size_t length = 0;
    Source from{};
    bool following = false;
    Source followed{};
    uint32_t followed_sender = 0;
} g_watch;

uint32_t sender_of(const uint8_t* d) { return uint32_t{d[8]} << 24 | uint32_t{d[9]} << 16 | uint32_t{d[10]} << 8 | d[11]; }

bool is_state(const uint8_t* d, size_t length)
{
    return length == 88 && memcmp(d, "VQMC", 4) == 0 && d[4] == 1 && d[5] == 1;
}

// Only the followed box may reach the program, during one of its datagrams.
void from_followed()
{
    if (!g_watch.following || !g_watch.datagram || g_watch.length < 12) abort();
    if (g_watch.from.ip != g_watch.followed.ip || g_watch.from.port != g_watch.followed.port ||
        sender_of(g_watch.datagram) != g_watch.followed_sender)
        abort();
}

int on_start()
{
    // Followed from its first word that it is busy.
    if (g_watch.following || !g_watch.datagram || !is_state(g_watch.datagram, g_watch.length) ||
        g_watch.datagram[12] != 1)
        abort();
    g_watch.following = true;
    g_watch.followed = g_watch.from;
    g_watch.followed_sender = sender_of(g_watch.datagram);
    return 0;
}

int on_stop()
{
    if (!g_watch.following) abort();
    // Said by the box itself (a state datagram without busy) or by its silence.
    if (g_watch.datagram) {
        from_followed();
        if (!is_state(g_watch.datagram, g_watch.length) || g_watch.datagram[12] == 1) abort();
    }
    g_watch.following = false;
    return 0;
}

int on_video(unsigned char* unit, int length)
{
    from_followed();
    if (length <= 4 || length > 2 * 1024 * 1024) abort();
    if (unit[0] != 0 || unit[1] != 0 || unit[2] != 0 || unit[3] != 1) abort();
    (void)unit[length - 1];
    return 0;
}

int on_audio(unsigned char* unit, int length)
{
    from_followed();
    if (length <= 0 || length > 8192) abort();
    (void)unit[length - 1];
    return 0;
}

int on_host_info(void* info)
{
    const auto* record = static_cast<const uint8_t*>(info);
    from_followed();
    if (!is_state(g_watch.datagram, g_watch.length) || g_watch.datagram[12] != 1) abort();
    // The name stays within the record and ends there.
    if (memchr(record + 12, '\0', 60) == nullptr) abort();
    return 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    MulticastCallbacks callbacks;
    callbacks.video = on_video;
    callbacks.audio = on_audio;
    callbacks.start = on_start;
    callbacks.stop = on_stop;
    callbacks.host_info = on_host_info;
    MulticastFollower follower(callbacks, nullptr);
    g_watch = Watch();
    int64_t now = 1000000;
    size_t heard = 0;
    for (size_t at = 0; at + 3 <= size && heard < kMostDatagrams; ++heard) {
        const uint8_t control = data[at];
        size_t length = (size_t{data[at + 1]} << 8 | data[at + 2]) % (kLongestDatagram + 1);
        at += 3;
        if (length > size - at) length = size - at;
        now += (control >> 2) * kStepMs;
        // Silence is noticed between datagrams, as the receive thread ticks.
        follower.tick(now);
        g_watch.from = kSources[control & 3];
        g_watch.datagram = data + at;
        g_watch.length = length;
        follower.datagram(data + at, length, g_watch.from.ip, g_watch.from.port, now);
        g_watch.datagram = nullptr;
        at += length;
        if (follower.following() != g_watch.following) abort();
    }
    const MulticastReceiveStats& stats = follower.stats();
    if (stats.starts - stats.stops != (g_watch.following ? 1u : 0u)) abort();
    return 0;
}
