#pragma once

// The AirPlay receiver library: it accepts AirPlay senders on its own
// threads and, for each sender, calls the player callbacks the program hands
// it in one parameter block (a player is made, fed mirrored H.264 frames and
// PCM, told its mode, volume and rotation, asked to play a URL, destroyed).

#include <cstddef>
#include <cstdint>

extern "C" {

// What a player is doing, as the library tells it.
typedef enum _SkyloomPlayerMode_e {
    SKYLOOM_PLAYER_MODE_NONE = 0,
    SKYLOOM_PLAYER_MODE_AUDIO = 1,
    SKYLOOM_PLAYER_MODE_VIDEO = 2, // URL playback
    SKYLOOM_PLAYER_MODE_PHOTO = 4,
    SKYLOOM_PLAYER_MODE_MIRROR_V = 8,
    SKYLOOM_PLAYER_MODE_MIRROR_A = 16,
} _SkyloomPlayerMode_e;

// The sender, as the library hands it to PlayerCreate (read-only, kept by
// the library while the player lives).
typedef struct _SkyloomSenderInfo_s {
    char ip[48];   // the sender's address as text
    char name[64]; // the name the sender gives itself
} _SkyloomSenderInfo_s;

// The player handle the program makes in PlayerCreate and frees in
// PlayerDestroy; the library passes it back to every other callback.
typedef struct _Player_s {
    const _SkyloomSenderInfo_s* info;
    uint32_t mode; // _SkyloomPlayerMode_e
    uint8_t reserved[12];
} _Player_s;

typedef void* (*SkyloomPlayerCreate)(void* ctx, const _SkyloomSenderInfo_s* info);
typedef void (*SkyloomPlayerDestroy)(void* ctx, void* player);
typedef int (*SkyloomPlayerModeSet)(void* ctx, void* player, _SkyloomPlayerMode_e mode, unsigned int flags);
typedef int (*SkyloomPlayerVolumeSet)(void* ctx, void* player, double volume);
typedef int (*SkyloomRotateMirrorVideo)(void* ctx, void* player, int angle);
typedef int (*SkyloomWriteMirrorVideo)(void* ctx, void* player, const char* data, int len, long pts, int width,
                                       int height);
typedef int (*SkyloomWriteMirrorAudio)(void* ctx, void* player, const char* data, int len, long pts);
typedef int (*SkyloomVideoSendUrl)(void* ctx, void* player, const char* url, double rate, double position);
typedef int (*SkyloomVideoPlay)(void* ctx, void* player, int play);
typedef int (*SkyloomVideoSeek)(void* ctx, void* player, double seconds);
typedef int (*SkyloomVideoGetInfo)(void* ctx, void* player, int* state, double* duration, double* position,
                                   double* rate);
typedef const char* (*SkyloomPreferResolution)(void);
typedef void (*SkyloomHandshakeCallback)(void);
typedef bool (*SkyloomRotationDisabled)(void);
typedef void (*SkyloomLogCallback)(void* ctx, int level, const char* text);

// The parameter block handed to SkyloomReceiverInit (1,392 bytes, 64-bit
// layout; the library reads it by these offsets).
typedef struct SkyloomParameters_t {
    uint8_t reserved0[8];
    char name[64];            // 8: the name senders see
    char mac[32];             // 72: the Wi-Fi MAC address as text
    const char* netifs[8];    // 104: interfaces to serve on, null-ended
    char pin[32];             // 168: the PIN senders must type (pin_on)
    char work_dir[256];       // 200: where the library may keep files
    char resolution[16];      // 456: the mirroring height offered
    uint8_t reserved1[688];
    uint32_t url_playback;    // 1160: 1 when senders may hand over URLs
    uint32_t option_1164;     // 1164
    uint32_t option_1168;     // 1168
    uint32_t pin_on;          // 1172: 1 when the PIN is asked for
    uint32_t option_1176;     // 1176
    uint32_t option_1180;     // 1180
    uint32_t option_1184;     // 1184
    uint32_t reserved2;
    SkyloomLogCallback log;   // 1192
    void* reserved3[4];
    SkyloomPlayerCreate PlayerCreate; // 1232
    SkyloomPlayerDestroy PlayerDestroy;
    SkyloomPlayerModeSet PlayerModeSet;
    SkyloomPlayerVolumeSet PlayerVolumeSet;
    SkyloomRotateMirrorVideo RotateMirrorVideo;
    SkyloomWriteMirrorVideo WriteMirrorVideoData;
    SkyloomWriteMirrorAudio WriteMirrorAudioData;
    void* unused_slots1[5];
    SkyloomVideoSendUrl VideoSendUrl;
    SkyloomVideoPlay VideoPlay;
    SkyloomVideoSeek VideoSeek;
    SkyloomVideoGetInfo VideoGetInfo;
    void* unused_slot2;
    SkyloomPreferResolution PreferResolution;
    SkyloomHandshakeCallback SkyloomHandshake;
    SkyloomRotationDisabled RotationTemporarilyDisabled;
} SkyloomParameters_t;

// 0 and a handle of a receiver ready to start; else an error code.
int SkyloomReceiverInit(SkyloomParameters_t params, void** handle);
// 0 once senders are accepted.
int SkyloomReceiverStart(void* handle);
// Every sender is let go (each player destroyed); then no new one is taken.
int SkyloomReceiverStop(void* handle);
int SkyloomReceiverDestroy(void* handle);
// Disconnects the sender at this address: its player is destroyed on the
// library's thread. 0, or an error code when no such sender is connected.
int SkyloomReceiverKickout(void* handle, const char* address);
// The library's version, and the text of an error code (static texts).
const char* SkyloomReceiverVersion_r(void);
const char* SkyloomReceiverStrError_r(int code);

} // extern "C"

// Error codes of the calls above.
enum {
    SKYLOOM_ERR_ARGUMENT = -1,   // a null or malformed argument
    SKYLOOM_ERR_STATE = -2,      // not initialised, already started ...
    SKYLOOM_ERR_NO_SENDER = -3,  // no sender at that address
    SKYLOOM_ERR_RESOURCES = -4,  // out of memory or threads
};

static_assert(sizeof(void*) == 8, "the block is laid out for 64-bit pointers");
static_assert(sizeof(_Player_s) == 24);
static_assert(offsetof(_SkyloomSenderInfo_s, name) == 48);
static_assert(offsetof(SkyloomParameters_t, name) == 8);
static_assert(offsetof(SkyloomParameters_t, mac) == 72);
static_assert(offsetof(SkyloomParameters_t, netifs) == 104);
static_assert(offsetof(SkyloomParameters_t, pin) == 168);
static_assert(offsetof(SkyloomParameters_t, work_dir) == 200);
static_assert(offsetof(SkyloomParameters_t, resolution) == 456);
static_assert(offsetof(SkyloomParameters_t, url_playback) == 1160);
static_assert(offsetof(SkyloomParameters_t, option_1164) == 1164);
static_assert(offsetof(SkyloomParameters_t, pin_on) == 1172);
static_assert(offsetof(SkyloomParameters_t, option_1176) == 1176);
static_assert(offsetof(SkyloomParameters_t, option_1184) == 1184);
static_assert(offsetof(SkyloomParameters_t, log) == 1192);
static_assert(offsetof(SkyloomParameters_t, PlayerCreate) == 1232);
static_assert(offsetof(SkyloomParameters_t, VideoSendUrl) == 1232 + 12 * 8);
static_assert(offsetof(SkyloomParameters_t, PreferResolution) == 1232 + 17 * 8);
static_assert(offsetof(SkyloomParameters_t, RotationTemporarilyDisabled) == 1232 + 19 * 8);
static_assert(sizeof(SkyloomParameters_t) == 1392);
