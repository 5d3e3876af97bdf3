#pragma once

// What the multicast library has been asked and done, for tests and
// benchmarks. Every call is counted, also one made before the library was
// initialised (it then returns -1 and does nothing else).

#include <cstdint>
#include <string>

#include "multicast/multicast_receiver.h"
#include "multicast/multicast_sender.h"

struct MulticastStats {
    bool initialised = false;
    uint32_t role = 0;
    std::string netif;
    std::string group_ip;
    uint64_t start_media = 0;
    uint64_t stop_media = 0;
    uint64_t audio_blocks = 0;
    uint64_t audio_bytes = 0;
    uint64_t video_frames = 0;
    uint64_t video_bytes = 0;
    MulticastSendStats sent; // while sending
    MulticastReceiveStats received; // while receiving
};

MulticastStats multicast_stats();
// Zeroes the counts of calls (what the library is set up as stays).
void multicast_reset_stats();
