#pragma once

#include <cstdint>

// A small sample-rate converter for 16-bit interleaved sound on
// libswresample: the HDMI input's 48 or 32 kHz to the 44.1 kHz the box plays.

struct SwrContext;

struct Qd_Resampler {
    SwrContext* swr = nullptr;
    uint32_t in_rate = 0;
    uint32_t out_rate = 0;
    uint32_t in_channels = 0;
    uint32_t out_channels = 0;
    uint32_t in_fmt = 1; // signed 16-bit interleaved
    uint32_t out_fmt = 1;
};

// Null (logged) when the rates or the channel count cannot be converted.
Qd_Resampler* Qd_Resampler_Create(uint32_t in_rate, uint32_t out_rate, uint32_t channels);
void Qd_Resampler_Destroy(Qd_Resampler* handle);
// The most sample frames converting nb_in more can give now; -1 on error.
int Qd_Resampler_GetMaxOutputNum(Qd_Resampler* handle, int nb_in);
// Converts nb_in sample frames at `in` (taken at pts_us) into `out`, which
// holds out_max sample frames: never more are written. The bytes written,
// or -1 (logged); out_pts_us gets the time of the output's first frame.
int Qd_Resampler_Process(Qd_Resampler* handle, const uint8_t* in, int64_t pts_us, int nb_in, uint8_t* out, int out_max,
                         int64_t* out_pts_us);
