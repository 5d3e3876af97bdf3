#pragma once

#include <cstdint>

#include "airplay/skyloom_receiver.h"

// The player callbacks the receiver library calls for each AirPlay sender
// (the first argument, the library's context, is not used). They run on the
// library's threads; the sources they start and stop are started and
// stopped by the message server on its loop (airplay_source_calls()).

void* PlayerCreate(void* ctx, const _SkyloomSenderInfo_s* info);
void PlayerDestroy(void* ctx, void* player);
int PlayerModeSet(void* ctx, void* player, _SkyloomPlayerMode_e mode, unsigned int flags);
int PlayerVolumeSet(void* ctx, void* player, double volume);
int RotateMirrorVideo(void* ctx, void* player, int angle);
int WriteMirrorVideoData(void* ctx, void* player, const char* data, int len, long pts, int width, int height);
int WriteMirrorAudioData(void* ctx, void* player, const char* data, int len, long pts);
int VideoSendUrl(void* ctx, void* player, const char* url, double rate, double position);
int VideoPlay(void* ctx, void* player, int play);
int VideoSeek(void* ctx, void* player, double seconds);
int VideoGetInfo(void* ctx, void* player, int* state, double* duration, double* position, double* rate);
const char* PreferResolution();
void SkyloomHandshake();
bool RotationTemporarilyDisabled();
void PrintLog(void* ctx, int level, const char* text);

// URL playback relay threads still running; each ends within a poll once
// its playback is over or the box quits.
int url_relays_running();

// The FFmpeg log level of the in-process player (32, information).
void player_initialize();
void player_deinitialize();

extern "C" {
// For a player library inside the process (no caller in the box).
int WriteVModeVideoData(void* ctx, void* player, const char* data, int len, long pts, int width, int height);
int WriteVModeAudioData(void* ctx, void* player, const char* data, int len, long pts, void (*release)(void*),
                        void* arg);
int WriteVModeVideoFrame(void* ctx, void* player, void* buffer, int unused, int width, int height);
void PlayerPlayStartTime(void* ctx, void* player, long start, long duration);
void PlayerResetRes(void* ctx, void* player);
}
