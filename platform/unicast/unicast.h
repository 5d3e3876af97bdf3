#pragma once

// The unicast casting library: a sending box streams its screen and sound
// to receiving boxes, which take it like one of the maker's senders. The
// receiving box's message server also tells it that its TCP senders are
// alive (a tick per heartbeat). How the two meet and what goes between
// them: unicast_wire.h.

#include <cstddef>
#include <cstdint>

extern "C" {

typedef int (*UnicastDataCallback)(unsigned char* data, int len);
typedef int (*UnicastEventCallback)(void);
typedef int (*UnicastHostInfoCallback)(void* info);
typedef void (*UnicastLogCallback)(int level, const char* format, ...);

enum { UNICAST_ROLE_SEND = 1, UNICAST_ROLE_RECEIVE = 2 };

// Handed to VqUnicastLibInit; the library keeps its own copy.
struct VqUnicastParam {
    uint32_t role;
    char* server_ip; // receive role: the sending box's address; send role: null
    uint64_t reserved0;
    uint64_t reserved1;
    uint32_t audio_on; // send role: send the audio too
    uint32_t width;
    uint32_t height;
    // Unused by the box in either role (null).
    UnicastDataCallback on_video_data;
    UnicastDataCallback on_audio_data;
    UnicastEventCallback on_start_media;
    UnicastEventCallback on_stop_media;
    UnicastHostInfoCallback on_host_info_change;
    UnicastLogCallback on_log;
};

// 0 on success, else an error code: -1 a bad record or address, -2
// initialised already, -3 no socket.
int VqUnicastLibInit(struct VqUnicastParam* param, int flag);
int VqUnicastLibDestroy(void);
int UnicastInterface_StartMedia(void);
int UnicastInterface_StopMedia(void);
int UnicastInterface_SndAudioData(unsigned char* data, int len);
int UnicastInterface_SndVideoData(unsigned char* data, int len);
// A TCP sender's heartbeat arrived.
int UnicastInterface_UpdateSnderTick(void);
// Send role: audio on (1) or off (0) from now on.
int UnicastInterface_AudioOnOff(int on);

} // extern "C"

// The library reads the record by these offsets (64-bit layout).
static_assert(sizeof(void*) == 8, "the record is laid out for 64-bit pointers");
static_assert(offsetof(VqUnicastParam, role) == 0);
static_assert(offsetof(VqUnicastParam, server_ip) == 8);
static_assert(offsetof(VqUnicastParam, reserved0) == 16);
static_assert(offsetof(VqUnicastParam, reserved1) == 24);
static_assert(offsetof(VqUnicastParam, audio_on) == 32);
static_assert(offsetof(VqUnicastParam, width) == 36);
static_assert(offsetof(VqUnicastParam, height) == 40);
static_assert(offsetof(VqUnicastParam, on_video_data) == 48);
static_assert(offsetof(VqUnicastParam, on_host_info_change) == 80);
static_assert(offsetof(VqUnicastParam, on_log) == 88);
static_assert(sizeof(VqUnicastParam) == 96);
