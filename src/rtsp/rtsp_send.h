#pragma once

// The two send threads of the restreaming server: each takes frames off its
// queue and hands every one to each playing client, with that client's own
// RTP timestamp (time elapsed since its PLAY on the steady clock).

#include <chrono>
#include <cstdint>

class LiveSource;

// Sample frames of one AAC frame.
constexpr uint32_t kAacFrameSamples = 1024;
// The least step between two sound frames of a client's track: frames
// heard at one time (sound that came too late to be played goes just before
// what is played next) follow each other this closely, so that the track
// never goes back nor stands still, and a copy into a file with
// millisecond times keeps them apart.
constexpr uint32_t kSoundStepLeast = kAacFrameSamples / 4;

// "rtspvsendth": H.264 access units from g_rtsp_h264_queue, on track 0.
void vsend_thread();
// "rtspasendth": AAC frames from g_rtsp_aac_queue, on track 1.
void asend_thread();
// Starts both, detached; they end with the quit flag.
void start_send_threads();
// Send threads whose body has not returned yet.
int send_threads_running();

// A client's 90 kHz timestamp for a picture taken at `taken` (the time
// since its PLAY); counts the frame.
uint32_t calc_video_timestamp(LiveSource* source, std::chrono::steady_clock::time_point taken);
// A client's 44.1 kHz timestamp for an AAC frame heard at `heard` on the
// box (the time since its PLAY), at least kSoundStepLeast after the frame
// before; counts the frame.
uint32_t calc_audio_timestamp(LiveSource* source, std::chrono::steady_clock::time_point heard);

// One pass of each thread (what the threads repeat until the quit flag):
// true when a frame was handed over.
bool vsend_once();
bool asend_once();
