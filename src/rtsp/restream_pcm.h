#pragma once

#include <chrono>
#include <cstdint>

class CMirrorCtrl;

// The PCM output's share of the restreaming server: a block of 16-bit
// stereo sample frames just played is queued for the AAC encoder, when the
// box is a multishow sender of the RTSP type, a client plays and video has
// started. A block longer than a queue block (480 sample frames) goes in
// several packets; a packet finding no block or no room is dropped.
// `heard_at` is when the block's first sample comes out of the box's
// output: each packet is made at the time of its own first sample, so that
// the restream's sound keeps its place beside the pictures.
// Returns the sample frames queued.
long restream_pcm_write(const CMirrorCtrl& ctx, const uint8_t* data, long frames,
                        std::chrono::steady_clock::time_point heard_at);
