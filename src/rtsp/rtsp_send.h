#pragma once

// The two send threads of the restreaming server: each takes frames off its
// queue and hands every one to each playing client, with that client's own
// RTP timestamp (time elapsed since its PLAY on the steady clock).

#include <chrono>
#include <cstdint>

class LiveSource;

// Sample frames of one AAC frame.
constexpr uint32_t kAacFrameSamples = 1024;
// How far ahead of the clock a client's sound may be stamped: frames that
// come faster than they play (handed on at once after a hold-up, or as a
// sound starts) follow each other on the track up to this far, then draw
// closer together.
constexpr std::chrono::milliseconds kSoundAheadMost{250};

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
// A client's 44.1 kHz timestamp for the next AAC frame: the time since its
// PLAY, or, for frames coming faster than that, the end of the frame before
// (up to kSoundAheadMost ahead), so that frames never overlap; counts the
// frame.
uint32_t calc_audio_timestamp(LiveSource* source);

// One pass of each thread (what the threads repeat until the quit flag):
// true when a frame was handed over.
bool vsend_once();
bool asend_once();
