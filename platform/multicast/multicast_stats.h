#pragma once

// What the multicast stand-in has been asked, for tests. Every call is
// counted, also one made before the library was initialised (it then
// returns -1 and does nothing else).

#include <cstdint>
#include <string>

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
};

MulticastStats multicast_stats();
void multicast_reset_stats();

// What the library does on a receiving box when another box sends: it calls
// the callbacks of the receive record the box initialised it with, on the
// caller's thread. -1 when it is not initialised to receive.
namespace multicast_driver {
int start_media();
int stop_media();
int host_info(void* record); // the 72-byte host record
int video(const unsigned char* data, int len); // one Annex-B frame
int audio(const unsigned char* data, int len); // PCM as the box plays it
} // namespace multicast_driver
