#pragma once

// What the unicast stand-in has been asked, for tests. Every call is
// counted, also one made before the library was initialised (it then
// returns -1 and does nothing else).

#include <cstdint>
#include <string>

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
};

UnicastStats unicast_stats();
void unicast_reset_stats();
