/*
 * Plays 16-bit stereo PCM on the outputs listed in the kernel's PCM list, after scaling it by a
 * 256-entry volume table. When the devices run at 48000 Hz, 44100 Hz input is resampled and
 * gathered in a byte ring, so the devices get whole blocks of kBlockFrames. Otherwise blocks go
 * straight to the devices. pcm_write first hands the unscaled block to the multishow sender and
 * the restream, stamped with heard_at's estimate, then scales it in place. init must run before
 * pcm_write. deinit closes the devices and the converter, and the destructor also frees the ring.
 */
#include "alsa/pcmaudio.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>

#include "airplay/airplay.h"
#include "boxroot/box_root.h"
#include "log/Logging.h"
#include "main.h"
#include "msgsrv/multishow_calls.h"
#include "rtsp/restream_pcm.h"

namespace {

constexpr const char* kPcmList = "/proc/asound/pcm";
// The board's HDMI output and its on-board codec, as the kernel lists them.
constexpr const char* kHdmiOut = "rockchip,hdmi i2s-hifi-0 : playback 1";
constexpr const char* kCodecOut = "fe410000.i2s-rk817-hifi rk817-hifi-0 : playback 1";
constexpr unsigned kOutputRate = 48000;
constexpr unsigned kInputRate = 44100;
// Bytes per frame in every ring and timing computation below.
constexpr size_t kFrameBytes = 4; // 16-bit stereo
// One ring block: kBlockFrames frames of 4 bytes each.
constexpr size_t kRingBlock = CPcmAudio::kBlockFrames * kFrameBytes;
// The longest single wait for room on a device before the write is tried again.
constexpr int kWaitMs = 100;

// Keeps any volume index inside the 256-entry table.
int clamp_volume_index(int index) { return std::clamp(index, 0, 255); }

} // namespace

// Every device starts with the same format, the caller's rate, a period of kBlockFrames and a
// buffer of four periods. set_params replaces each with the nearest value the device accepts.
CPcmAudio::CPcmAudio(int sample_rate)
{
    for (int dev = 0; dev < kDevices; ++dev) {
        mFormat[dev] = SND_PCM_FORMAT_S16_LE;
        mChannels[dev] = 2;
        mRate[dev] = static_cast<unsigned>(sample_rate);
        mPeriodFrames[dev] = kBlockFrames;
        mBufferFrames[dev] = 4 * kBlockFrames;
    }
    LOG_DEBUG << " sample_rate " << sample_rate;
}

// The ring is freed under mRingLock, the lock pcm_write and heard_at hold while reading it.
CPcmAudio::~CPcmAudio()
{
    deinit();
    MutexLockGuard guard(mRingLock);
    delete[] mRing;
    mRing = nullptr;
    mRingCapacity = mRingRead = mRingFill = 0;
}

// Fills the names in the order the list shows them and returns 0 only when every slot was found.
// Slots not found stay empty, and init skips them.
int CPcmAudio::get_aout_dev_name(char names[kDevices][64])
{
    if (!names) {
        LOG_ERROR << " error,pname NULL ";
        return -1;
    }
    for (int dev = 0; dev < kDevices; ++dev) names[dev][0] = '\0';
    FILE* list = fopen(box_path(kPcmList).c_str(), "r");
    if (!list) return -1;
    int found = 0;
    char line[256];
    while (found < kDevices && fgets(line, sizeof(line), list)) {
        if (!strstr(line, kHdmiOut) && !strstr(line, kCodecOut)) continue;
        // Each line starts "CC-DD:", the card and the device.
        int card = -1;
        int device = -1;
        // For example, a matching line starting "01-00:" becomes "hw:1,0"; a line without both
        // numbers is skipped.
        if (sscanf(line, "%d-%d:", &card, &device) != 2 || card < 0 || device < 0) continue;
        snprintf(names[found], 64, "hw:%d,%d", card, device);
        LOG_DEBUG << ":===>audio out dev name " << names[found];
        ++found;
    }
    fclose(list);
    return found == kDevices ? 0 : -1;
}

int CPcmAudio::init()
{
    // The converter and ring exist only at 48000 Hz. A failed converter is freed, leaving mSwrCtx
    // null, so pcm_write writes unconverted. A failed ring allocation leaves mRing null, so
    // converted output goes straight to the devices.
    if (mRate[0] == kOutputRate) {
        AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
        if (swr_alloc_set_opts2(&mSwrCtx, &stereo, AV_SAMPLE_FMT_S16, kOutputRate, &stereo, AV_SAMPLE_FMT_S16,
                                kInputRate, 0, nullptr) < 0 ||
            swr_init(mSwrCtx) < 0) {
            LOG_ERROR << "Cannot create sample rate converter for conversion of 44100 Hz s16 2 channels to 48000 "
                         "Hz s16 2 channels!";
            swr_free(&mSwrCtx);
        }
        MutexLockGuard guard(mRingLock);
        delete[] mRing;
        mRing = new (std::nothrow) uint8_t[kRingBytes];
        mRingCapacity = mRing ? kRingBytes : 0;
        mRingRead = mRingFill = 0;
    }

    // Missing names are only logged: init can succeed with fewer devices, or none, open.
    if (get_aout_dev_name(mDevName) != 0) LOG_ERROR << " get_aout_dev_name failed ";

    for (int dev = 0; dev < kDevices; ++dev) {
        if (mDevName[dev][0] == '\0') continue;
        // No automatic conversion is allowed, so the device itself must accept S16 stereo at the
        // rate asked.
        int err = snd_pcm_open(&mHandle[dev], mDevName[dev], mStream,
                               SND_PCM_NONBLOCK | SND_PCM_NO_AUTO_RESAMPLE | SND_PCM_NO_AUTO_CHANNELS |
                                   SND_PCM_NO_AUTO_FORMAT | SND_PCM_NO_SOFTVOL);
        // Returns -1 at the first failing device; handles opened so far stay set until deinit
        // closes them.
        if (err < 0) {
            mHandle[dev] = nullptr;
            LOG_ERROR << "audio open error: " << snd_strerror(err);
            return -1;
        }
        snd_pcm_info_t* info;
        snd_pcm_info_alloca(&info);
        if ((err = snd_pcm_info(mHandle[dev], info)) < 0) {
            LOG_ERROR << "info error: " << snd_strerror(err);
            return -1;
        }
        if ((err = snd_pcm_nonblock(mHandle[dev], 1)) < 0) {
            LOG_ERROR << "nonblock setting error: " << snd_strerror(err);
            return -1;
        }
        if ((err = set_params(dev)) < 0) {
            LOG_ERROR << " set_params failed: " << dev << " " << snd_strerror(err);
            return -1;
        }
    }

    // A short block is padded to a whole period of the device.
    size_t pad = 0;
    // One pad buffer serves every device, so it is sized for the largest period.
    for (int dev = 0; dev < kDevices; ++dev) pad = std::max(pad, mChunkBytes[dev]);
    if (pad > 0) {
        mPadBuf = new (std::nothrow) uint8_t[pad];
        mPadBytes = mPadBuf ? pad : 0;
    }

    // The table runs from -30 dB to +12 dB. 0 dB falls at index -256 × -30 / 42 = 182 (integer
    // division).
    vol_zerodb = swvol_scaler_init(mVolTable, -30, 12);
    LOG_DEBUG << " vol_zerodb:" << vol_zerodb;
    return 0;
}

int CPcmAudio::set_params(int dev)
{
    snd_pcm_t* handle = mHandle[dev];
    if (!handle) return -1;
    snd_pcm_hw_params_t* params;
    snd_pcm_hw_params_alloca(&params);
    int err = snd_pcm_hw_params_any(handle, params);
    if (err < 0) {
        LOG_ERROR << "Broken configuration for this PCM: no configurations available";
        return err;
    }
    if ((err = snd_pcm_hw_params_set_access(handle, params, SND_PCM_ACCESS_RW_INTERLEAVED)) < 0) {
        LOG_ERROR << "Access type not available";
        return err;
    }
    if ((err = snd_pcm_hw_params_set_format(handle, params, mFormat[dev])) < 0) {
        LOG_ERROR << "Sample format non available";
        return err;
    }
    if ((err = snd_pcm_hw_params_set_channels(handle, params, mChannels[dev])) < 0) {
        LOG_ERROR << "Channels count non available";
        return err;
    }
    // The _near calls write the granted value back into mRate, mPeriodTime, mPeriodFrames or
    // mBufferFrames.
    if ((err = snd_pcm_hw_params_set_rate_near(handle, params, &mRate[dev], nullptr)) < 0) {
        LOG_ERROR << "set rate err";
        return err;
    }
    if (mPeriodTime[dev] != 0)
        err = snd_pcm_hw_params_set_period_time_near(handle, params, &mPeriodTime[dev], nullptr);
    else
        err = snd_pcm_hw_params_set_period_size_near(handle, params, &mPeriodFrames[dev], nullptr);
    if (err < 0) {
        LOG_ERROR << "period setting error: " << snd_strerror(err);
        return err;
    }
    if (mBufferTime[dev] != 0)
        err = snd_pcm_hw_params_set_buffer_time_near(handle, params, &mBufferTime[dev], nullptr);
    else
        err = snd_pcm_hw_params_set_buffer_size_near(handle, params, &mBufferFrames[dev]);
    if (err < 0) {
        LOG_ERROR << "buffer setting error: " << snd_strerror(err);
        return err;
    }
    if ((err = snd_pcm_hw_params(handle, params)) < 0) {
        LOG_ERROR << "Unable to install hw params:" << snd_strerror(err);
        return err;
    }
    snd_pcm_uframes_t buffer_size = 0;
    snd_pcm_hw_params_get_period_size(params, &mChunkSize[dev], nullptr);
    snd_pcm_hw_params_get_buffer_size(params, &buffer_size);
    // A period as long as the whole buffer is refused.
    if (mChunkSize[dev] == buffer_size) {
        LOG_ERROR << "Can't use period equal to buffer size " << mChunkSize[dev] << " " << buffer_size;
        return -1;
    }

    snd_pcm_sw_params_t* swparams;
    snd_pcm_sw_params_alloca(&swparams);
    snd_pcm_sw_params_current(handle, swparams);
    snd_pcm_sw_params_set_avail_min(handle, swparams, mChunkSize[dev]);
    // Playback starts only once the whole buffer is filled. The device stops with an underrun when
    // the buffer has drained completely.
    snd_pcm_sw_params_set_start_threshold(handle, swparams, buffer_size);
    snd_pcm_sw_params_set_stop_threshold(handle, swparams, buffer_size);
    if ((err = snd_pcm_sw_params(handle, swparams)) < 0) {
        LOG_ERROR << "unable to install sw params:" << snd_strerror(err);
        return -1;
    }

    mBitsPerSample[dev] = static_cast<size_t>(snd_pcm_format_physical_width(mFormat[dev]));
    mSignificantBitsPerSample[dev] = static_cast<size_t>(snd_pcm_format_width(mFormat[dev]));
    mBitsPerFrame[dev] = mBitsPerSample[dev] * mChannels[dev];
    // For S16 stereo a frame is 16 × 2 = 32 bits, so a period of 1024 frames is 4096 bytes.
    mChunkBytes[dev] = mChunkSize[dev] * mBitsPerFrame[dev] / 8;
    mBufferFrames[dev] = buffer_size;
    LOG_DEBUG << "buffer_size:" << buffer_size << " mChunkSize " << mChunkSize[dev] << " mChunkBytes "
              << mChunkBytes[dev] << " mBitsPerFrame " << mBitsPerFrame[dev] << " mSignificantBitsPerSample "
              << mSignificantBitsPerSample[dev] << "---mBitsPerSample " << mBitsPerSample[dev];
    return 0;
}

void CPcmAudio::SW_Change_Vol(unsigned char* data, long frames)
{
    std::shared_ptr<CMirrorCtrl> ctx = spMirrorCtrlPtr;
    // The main context's volume is used unless the receiver's volume is 0 or more. Without a
    // context, vol_zerodb gives gain 16384, which leaves the samples unchanged.
    int index = ctx ? ctx->volume.load() : vol_zerodb;
    if (ctx) {
        if (std::shared_ptr<CAirplay> airplay = ctx->airplay.load()) {
            int airplay_volume = airplay->volume.load();
            if (airplay_volume >= 0) index = airplay_volume;
        }
    }
    // Whatever the setting or the sender said, the index stays in the table.
    int gain = mVolTable[clamp_volume_index(index)];
    swvol_scaler_run_stereo_le16(reinterpret_cast<int16_t*>(data), static_cast<int>(frames), gain, gain);
}

std::chrono::steady_clock::time_point CPcmAudio::heard_at()
{
    const auto now = std::chrono::steady_clock::now();
    // Device 0 is used when open, else device 1; an unopened device, or a rate of 0, gives the
    // present time.
    const int dev = mHandle[0] ? 0 : 1;
    if (!mHandle[dev] || mRate[dev] == 0) return now;
    snd_pcm_sframes_t queued = 0;
    // A device not running (stopped by an underrun) holds nothing to wait for.
    if (snd_pcm_delay(mHandle[dev], &queued) < 0 || queued < 0) queued = 0;
    {
        MutexLockGuard guard(mRingLock);
        if (mRing) queued += static_cast<snd_pcm_sframes_t>(mRingFill / kFrameBytes);
    }
    // For example, 4800 frames queued at 48000 Hz place the next sample 100 ms from now.
    return now + std::chrono::microseconds(static_cast<int64_t>(queued) * 1000000 / mRate[dev]);
}

long CPcmAudio::pcm_write(uint8_t* data, long frames)
{
    if (!data || frames <= 0) return 0;
    if (std::shared_ptr<CMirrorCtrl> ctx = spMirrorCtrlPtr) {
        // Both consumers get the samples before volume scaling changes them in place.
        multishow_send_audio(*ctx, data, static_cast<int>(frames * static_cast<long>(kFrameBytes)));
        // The restreaming server's AAC encoder takes the same block, placed
        // where it will be heard.
        restream_pcm_write(*ctx, data, frames, heard_at());
    }

    SW_Change_Vol(data, frames);

    // The direct path serves other rates and a missing converter; its result is the sum of frames
    // written over all devices.
    if (mRate[0] != kOutputRate || !mSwrCtx) return write_devices(data, frames);

    uint8_t* out[1] = {mResampleBuf};
    const uint8_t* in[1] = {data};
    // At most kResampleFrames frames come out, the capacity of mResampleBuf.
    int converted = swr_convert(mSwrCtx, out, static_cast<int>(kResampleFrames), in, static_cast<int>(frames));
    if (converted < 0) {
        LOG_ERROR << "swr_convert() failed";
        return -1;
    }
    long written = 0;
    // Locked by hand because the lock is released around each device write, which can wait for
    // room.
    mRingLock.lock();
    if (!mRing) {
        mRingLock.unlock();
        return write_devices(mResampleBuf, converted);
    }
    ring_append(mResampleBuf, static_cast<size_t>(converted) * kFrameBytes);
    const long block = std::min(frames, static_cast<long>(kBlockFrames));
    // Only whole blocks are drained; a remainder below kRingBlock waits for the next call.
    while (mRingFill >= kRingBlock) {
        // The copy follows the wrap: with capacity 10, read position 8 and a block of 4, it takes
        // 2 bytes from the end and 2 from the start.
        size_t first = std::min(kRingBlock, mRingCapacity - mRingRead);
        memcpy(mResampleBuf, mRing + mRingRead, first);
        memcpy(mResampleBuf + first, mRing, kRingBlock - first);
        mRingLock.unlock();
        written += write_devices(mResampleBuf, block);
        mRingLock.lock();
        // The ring may have been replaced meanwhile (init): nothing to consume then.
        if (mRingFill < kRingBlock) break;
        mRingRead = (mRingRead + kRingBlock) % mRingCapacity;
        mRingFill -= kRingBlock;
    }
    mRingLock.unlock();
    return written;
}

// Runs with mRingLock held and keeps the newest bytes. For example, with capacity 100 and fill 90,
// appending 30 bytes first drops the 20 oldest.
void CPcmAudio::ring_append(const uint8_t* data, size_t len)
{
    if (len > mRingCapacity) {
        // Of a run longer than the whole ring only its last part fits.
        data += len - mRingCapacity;
        len = mRingCapacity;
    }
    size_t free_bytes = mRingCapacity - mRingFill;
    if (len > free_bytes) {
        size_t drop = len - free_bytes; // the oldest bytes make room
        mRingRead = (mRingRead + drop) % mRingCapacity;
        mRingFill -= drop;
    }
    size_t write_at = (mRingRead + mRingFill) % mRingCapacity;
    size_t first = std::min(len, mRingCapacity - write_at);
    memcpy(mRing + write_at, data, first);
    memcpy(mRing, data + first, len - first);
    mRingFill += len;
}

long CPcmAudio::write_devices(uint8_t* data, long frames)
{
    long written = 0;
    for (int dev = 0; dev < kDevices; ++dev) written += write_device(dev, data, frames);
    return written;
}

long CPcmAudio::write_device(int dev, uint8_t* data, long frames)
{
    snd_pcm_t* handle = mHandle[dev];
    if (!handle || frames <= 0 || mBitsPerFrame[dev] == 0) return 0;
    const size_t frame_bytes = mBitsPerFrame[dev] / 8;
    // For example, with a period of 1024 frames, 300 frames are followed by 724 frames of silence
    // and counted as 1024 written.
    if (static_cast<long>(mChunkSize[dev]) > frames && mPadBuf && mChunkBytes[dev] <= mPadBytes) {
        // A short block is played as a whole period, the rest silence.
        size_t bytes = static_cast<size_t>(frames) * frame_bytes;
        memcpy(mPadBuf, data, bytes);
        snd_pcm_format_set_silence(mFormat[dev], mPadBuf + bytes,
                                   static_cast<unsigned>((mChunkSize[dev] - static_cast<snd_pcm_uframes_t>(frames)) *
                                                         mChannels[dev]));
        data = mPadBuf;
        frames = static_cast<long>(mChunkSize[dev]);
    }
    long written = 0;
    while (frames > 0) {
        snd_pcm_sframes_t result = snd_pcm_writei(handle, data, static_cast<snd_pcm_uframes_t>(frames));
        // After a short write or a full device, waits up to kWaitMs for room; the loop then writes
        // what is left.
        if (result == -EAGAIN || (result >= 0 && result < frames)) snd_pcm_wait(handle, kWaitMs);
        // After an underrun the device is prepared again and the same data retried.
        if (result == -EPIPE) {
            xrun(handle);
            continue;
        }
        if (result < 0 && result != -EAGAIN) {
            // A device gone or suspended: this block is given up (logged once
            // until a write succeeds again), never retried without pause.
            if (!mBroken[dev]) LOG_ERROR << "write error: " << mDevName[dev] << " " << snd_strerror(static_cast<int>(result));
            mBroken[dev] = true;
            return written;
        }
        if (result > 0) {
            mBroken[dev] = false;
            data += static_cast<size_t>(result) * frame_bytes;
            frames -= result;
            written += result;
        }
    }
    return written;
}

// Prepares the device again only when it reports an underrun state.
void CPcmAudio::xrun(snd_pcm_t* handle)
{
    snd_pcm_status_t* status;
    snd_pcm_status_alloca(&status);
    int err = snd_pcm_status(handle, status);
    if (err < 0) {
        LOG_ERROR << "status error: " << snd_strerror(err);
        return;
    }
    if (snd_pcm_status_get_state(status) == SND_PCM_STATE_XRUN) snd_pcm_prepare(handle);
}

void CPcmAudio::deinit()
{
    for (int dev = 0; dev < kDevices; ++dev) {
        if (!mHandle[dev]) continue;
        // Pending frames are discarded, not drained, before the device closes.
        snd_pcm_drop(mHandle[dev]);
        snd_pcm_close(mHandle[dev]);
        mHandle[dev] = nullptr;
    }
    swr_free(&mSwrCtx);
    delete[] mPadBuf;
    mPadBuf = nullptr;
    mPadBytes = 0;
}

// Interleaves two 16-bit mono buffers of `bytes` bytes each into dst, which needs 2 × bytes. An
// odd or nonpositive size returns dst untouched.
unsigned char* leftright2Stereo(unsigned char* dst, const unsigned char* left, const unsigned char* right, int bytes)
{
    if (!dst || !left || !right || bytes <= 0 || bytes % 2 != 0) return dst;
    for (int i = 0; i < bytes; i += 2) {
        dst[2 * i] = left[i];
        dst[2 * i + 1] = left[i + 1];
        dst[2 * i + 2] = right[i];
        dst[2 * i + 3] = right[i + 1];
    }
    return dst;
}

// Entry i is 16384 × 10^(dB/20), with dB rising by (max - min) / 256 per step; 16384 is unity gain
// in the >>14 fixed point. Entry 0 is forced to silence, and the 0 dB entry to exactly 16384.
int swvol_scaler_init(int32_t table[256], int min_db, int max_db)
{
    for (int i = 0; i < 256; ++i) {
        double db = min_db + i * static_cast<double>(max_db - min_db) / 256.0;
        table[i] = static_cast<int32_t>(16384.0 * std::pow(10.0, db / 20.0));
    }
    int zero_db = max_db == min_db ? 0 : -256 * min_db / (max_db - min_db);
    zero_db = std::clamp(zero_db, 0, 255);
    table[0] = 0;
    table[zero_db] = 16384;
    return zero_db;
}

void swvol_scaler_run(int16_t* samples, int count, int gain)
{
    // Unity gain returns at once, leaving the samples as they are.
    if (!samples || count <= 0 || gain == 16384) return;
    for (int i = 0; i < count; ++i) {
        int32_t scaled = (static_cast<int32_t>(samples[i]) * gain) >> 14;
        samples[i] = static_cast<int16_t>(std::clamp(scaled, -32768, 32767));
    }
}

// Each channel is scaled in Q14 and saturated: sample 20000 at gain 32768 gives 40000, which is
// clamped to 32767.
void swvol_scaler_run_stereo_le16(int16_t* samples, int frames, int gain_left, int gain_right)
{
    if (!samples || frames <= 0 || (gain_left == 16384 && gain_right == 16384)) return;
    for (int i = 0; i < frames; ++i) {
        int32_t left = (static_cast<int32_t>(samples[2 * i]) * gain_left) >> 14;
        int32_t right = (static_cast<int32_t>(samples[2 * i + 1]) * gain_right) >> 14;
        samples[2 * i] = static_cast<int16_t>(std::clamp(left, -32768, 32767));
        samples[2 * i + 1] = static_cast<int16_t>(std::clamp(right, -32768, 32767));
    }
}
