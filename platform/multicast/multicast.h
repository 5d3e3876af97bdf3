#pragma once

// The multicast casting library: boxes exchange their screens ("multishow")
// through a multicast group. A receiving box hands it the callbacks that
// take the other box's frames; a sending box hands it its encoded screen
// and sound and tells it when the box is busy showing sources of its own.
// Its datagrams are described in multicast_wire.h. The receive role calls
// the callbacks on a thread of its own, one at a time, in order.

#include <cstddef>
#include <cstdint>

extern "C" {

typedef int (*MulticastDataCallback)(unsigned char* data, int len);
typedef int (*MulticastEventCallback)(void);
typedef int (*MulticastHostInfoCallback)(void* info);
typedef void (*MulticastLogCallback)(int level, const char* format, ...);

enum { MULTICAST_ROLE_SEND = 1, MULTICAST_ROLE_RECEIVE = 2 };

// Handed to VqMulticastLibInit; the library keeps its own copy.
struct VqMulticastParam {
    uint32_t role;
    char* netif;    // network interface, "eth0"
    char* group_ip; // multicast group address
    uint32_t reserved[2];
    uint32_t width;
    uint32_t height;
    // Receive role only (null when sending).
    MulticastDataCallback on_video_data;  // one Annex-B frame, whole
    MulticastDataCallback on_audio_data;  // PCM as the box plays it
    MulticastEventCallback on_start_media; // a sending box started
    MulticastEventCallback on_stop_media;  // it stopped
    MulticastHostInfoCallback on_host_info_change; // its 72-byte host record
    MulticastLogCallback on_log;
};

// 0 on success, else an error code: -1 a bad record, group or interface,
// -2 initialised already, -3 no socket.
int VqMulticastLibInit(struct VqMulticastParam* param);
int VqMulticastLibDestroy(void);
// Sending box: it starts or stops showing sources of its own.
int MulticastInterface_StartMedia(void);
int MulticastInterface_StopMedia(void);
// Sending box: one block of 16-bit stereo PCM; one H.264 access unit
// without its leading 4-byte start code.
int MulticastInterface_SndAudioData(unsigned char* data, int len);
int MulticastInterface_SndVideoData(unsigned char* data, int len);

} // extern "C"

// The library reads the record by these offsets (64-bit layout).
static_assert(sizeof(void*) == 8, "the record is laid out for 64-bit pointers");
static_assert(offsetof(VqMulticastParam, role) == 0);
static_assert(offsetof(VqMulticastParam, netif) == 8);
static_assert(offsetof(VqMulticastParam, group_ip) == 16);
static_assert(offsetof(VqMulticastParam, reserved) == 24);
static_assert(offsetof(VqMulticastParam, width) == 32);
static_assert(offsetof(VqMulticastParam, height) == 36);
static_assert(offsetof(VqMulticastParam, on_video_data) == 40);
static_assert(offsetof(VqMulticastParam, on_audio_data) == 48);
static_assert(offsetof(VqMulticastParam, on_start_media) == 56);
static_assert(offsetof(VqMulticastParam, on_stop_media) == 64);
static_assert(offsetof(VqMulticastParam, on_host_info_change) == 72);
static_assert(offsetof(VqMulticastParam, on_log) == 80);
static_assert(sizeof(VqMulticastParam) == 88);
