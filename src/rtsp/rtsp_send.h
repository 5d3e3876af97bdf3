#pragma once

// The two send threads of the restreaming server: each takes frames off its
// queue and hands every one to each playing client, with that client's own
// RTP timestamp (time elapsed since its PLAY on the steady clock).

#include <cstdint>

class LiveSource;

// "rtspvsendth": H.264 access units from g_rtsp_h264_queue, on track 0.
void vsend_thread();
// "rtspasendth": AAC frames from g_rtsp_aac_queue, on track 1.
void asend_thread();
// Starts both, detached; they end with the quit flag.
void start_send_threads();
// Send threads whose body has not returned yet.
int send_threads_running();

// 90 kHz and 44.1 kHz timestamps of now for a client; count the frame.
uint32_t calc_video_timestamp(LiveSource* source);
uint32_t calc_audio_timestamp(LiveSource* source);

// One pass of each thread (what the threads repeat until the quit flag):
// true when a frame was handed over.
bool vsend_once();
bool asend_once();
