/*
 * Wraps a libswresample context that converts interleaved signed 16-bit sound between two rates,
 * with the same channel layout on both sides. Create checks the rates and the channel count, sets
 * the options and initialises the context. Process converts one block into the caller's buffer,
 * bounded by GetMaxOutputNum, and returns bytes; Destroy frees both. The context keeps samples
 * buffered between calls, so the output count depends on that delay as well as on the input.
 */
#include "capture/resampler.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/mathematics.h>
#include <libavutil/opt.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

#include <cstdio>
#include <new>

#include "log/Logging.h"

Qd_Resampler* Qd_Resampler_Create(uint32_t in_rate, uint32_t out_rate, uint32_t channels)
{
    if (in_rate == 0 || out_rate == 0) {
        LOG_ERROR << "swr rates " << in_rate << ", " << out_rate << " not supported";
        return nullptr;
    }
    SwrContext* swr = swr_alloc();
    if (!swr) {
        LOG_ERROR << "swr_alloc error ";
        return nullptr;
    }
    AVChannelLayout layout{};
    av_channel_layout_default(&layout, static_cast<int>(channels));
    // Rejects a count of 0, and any count whose default layout does not have that many channels.
    if (channels == 0 || layout.nb_channels != static_cast<int>(channels)) {
        LOG_INFO.format("swr_alloc don't support channels %d, %d", channels, channels);
        swr_free(&swr);
        return nullptr;
    }
    av_opt_set_chlayout(swr, "in_chlayout", &layout, 0);
    av_opt_set_int(swr, "in_sample_rate", in_rate, 0);
    av_opt_set_sample_fmt(swr, "in_sample_fmt", AV_SAMPLE_FMT_S16, 0);
    av_opt_set_chlayout(swr, "out_chlayout", &layout, 0);
    av_opt_set_int(swr, "out_sample_rate", out_rate, 0);
    av_opt_set_sample_fmt(swr, "out_sample_fmt", AV_SAMPLE_FMT_S16, 0);
    av_channel_layout_uninit(&layout);
    if (swr_init(swr) < 0) {
        LOG_ERROR << "swr_init error ";
        swr_free(&swr);
        return nullptr;
    }
    auto* handle = new (std::nothrow) Qd_Resampler;
    if (!handle) {
        swr_free(&swr);
        return nullptr;
    }
    handle->swr = swr;
    handle->in_rate = in_rate;
    handle->out_rate = out_rate;
    handle->in_channels = channels;
    handle->out_channels = channels;
    LOG_INFO.format("u32InAudioSample:%d, u32OutAdioSample:%d", in_rate, out_rate);
    return handle;
}

void Qd_Resampler_Destroy(Qd_Resampler* handle)
{
    if (!handle) return;
    swr_free(&handle->swr);
    delete handle;
}

int Qd_Resampler_GetMaxOutputNum(Qd_Resampler* handle, int nb_in)
{
    if (!handle || !handle->swr || nb_in < 0) return -1;
    const int64_t delay = swr_get_delay(handle->swr, handle->in_rate);
    // Rounded up so the buffer never falls short: 480 frames from 32 kHz to 44.1 kHz give 661.5,
    // so 662.
    return static_cast<int>(av_rescale_rnd(delay + nb_in, handle->out_rate, handle->in_rate, AV_ROUND_UP));
}

int Qd_Resampler_Process(Qd_Resampler* handle, const uint8_t* in, int64_t pts_us, int nb_in, uint8_t* out, int out_max,
                         int64_t* out_pts_us)
{
    if (!handle || !handle->swr || !in || !out || nb_in <= 0 || out_max <= 0) return -1;
    const int64_t scale = int64_t{handle->in_rate} * handle->out_rate;
    // swr_next_pts counts in units of 1/(in_rate × out_rate) s, so the microseconds are rescaled
    // by that product.
    const int64_t next_pts = swr_next_pts(handle->swr, av_rescale(pts_us, scale, 1000000));
    int capacity = Qd_Resampler_GetMaxOutputNum(handle, nb_in);
    if (capacity < 1) {
        LOG_ERROR << "av_rescale_rnd error ";
        return -1;
    }
    // Never more than the caller's buffer holds.
    if (capacity > out_max) capacity = out_max;
    uint8_t* outs[1] = {out};
    const uint8_t* ins[1] = {in};
    const int converted = swr_convert(handle->swr, outs, capacity, ins, nb_in);
    if (converted < 1) {
        LOG_ERROR << "swr_convert error ";
        return -1;
    }
    if (out_pts_us) {
        // Dividing by in_rate with rounding gives output-rate sample units, which are then turned
        // back into microseconds.
        const int64_t in_units = (next_pts + handle->in_rate / 2) / handle->in_rate;
        *out_pts_us = av_rescale(in_units, 1000000, handle->out_rate);
    }
    // The byte count is converted frames × channels × 2, so 441 stereo frames are 1764 bytes.
    return av_samples_get_buffer_size(nullptr, static_cast<int>(handle->out_channels), converted, AV_SAMPLE_FMT_S16, 1);
}
