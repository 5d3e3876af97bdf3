#pragma once

// What the unicast library has been asked and done, for tests. Every call
// is counted, also one made before the library was initialised (it then
// returns -1 and does nothing else).

#include <cstdint>
#include <string>

#include "unicast/unicast_sender.h"

struct UnicastStats {
    bool initialised = false;
    uint32_t role = 0;
    std::string server_ip;
    uint32_t audio_on = 0;
    uint64_t start_media = 0;
    uint64_t stop_media = 0;
    uint64_t audio_blocks = 0;
    uint64_t audio_bytes = 0;
    uint64_t video_frames = 0;
    uint64_t video_bytes = 0;
    uint64_t sender_ticks = 0;
    UnicastSendStats sent; // while sending
    int receivers = 0; // receiving boxes connected, while sending
    uint64_t invitations = 0; // sent, while receiving
};

UnicastStats unicast_stats();
// Zeroes the counts of calls (what the library is set up as stays).
void unicast_reset_stats();
