#pragma once

#include <alsa/asoundlib.h>

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "mutex_lock.h"

struct SwrContext;

// PCM output to the board's two playback devices at once, the HDMI output
// and the on-board codec. The audio thread hands it blocks of 16-bit
// little-endian stereo; each block goes, unscaled, to the multishow sending
// path (on a multishow sender), then gets the software volume, is resampled
// from 44,100 to 48,000 Hz when the devices run at 48,000 Hz, and is
// written to both devices.
class CPcmAudio {
public:
    static constexpr int kDevices = 2;
    static constexpr size_t kRingBytes = 8192;
    static constexpr long kResampleFrames = 1024;
    static constexpr long kBlockFrames = 480;

    explicit CPcmAudio(int sample_rate);
    ~CPcmAudio();
    CPcmAudio(const CPcmAudio&) = delete;
    CPcmAudio& operator=(const CPcmAudio&) = delete;

    // Prepares the resampler (at 48,000 Hz), finds and opens the devices and
    // builds the volume table: 0, or -1 when a device found cannot be used.
    int init();
    // Hardware and software parameters of opened device `dev`: 0, -1 or a
    // negative ALSA error.
    int set_params(int dev);
    // Plays one block of `frames` frames (scaled in place by the volume): the
    // frames written, summed over the devices, or -1 when the resampler fails.
    long pcm_write(uint8_t* data, long frames);
    // When a sample written now would come out of the first device (the
    // HDMI output): now, plus what the device and the resampler's ring still
    // hold ahead of it. Audio thread only, as pcm_write.
    std::chrono::steady_clock::time_point heard_at();
    // Recovers a device after an underrun.
    void xrun(snd_pcm_t* handle);
    // Drops what is pending and closes the devices; frees the resampler.
    void deinit();

    // The two playback devices listed in /proc/asound/pcm as "hw:C,D"
    // (empty when not found): 0 when both are there, -1 otherwise.
    static int get_aout_dev_name(char names[kDevices][64]);
    // Applies the current volume to a stereo block.
    void SW_Change_Vol(unsigned char* data, long frames);

    // Read back by tests and the log.
    int vol_zerodb = 0;
    int32_t mVolTable[256] = {};
    snd_pcm_t* handle(int dev) const { return mHandle[dev]; }
    unsigned rate(int dev) const { return mRate[dev]; }
    snd_pcm_uframes_t chunk_size(int dev) const { return mChunkSize[dev]; }
    snd_pcm_uframes_t buffer_frames(int dev) const { return mBufferFrames[dev]; }

private:
    // Writes `frames` frames to one device, padded to a whole period.
    long write_device(int dev, uint8_t* data, long frames);
    long write_devices(uint8_t* data, long frames);
    // Appends resampled bytes to the ring (ring lock held).
    void ring_append(const uint8_t* data, size_t len);

    snd_pcm_t* mHandle[kDevices] = {};
    snd_pcm_stream_t mStream = SND_PCM_STREAM_PLAYBACK;
    snd_pcm_format_t mFormat[kDevices];
    unsigned mChannels[kDevices];
    unsigned mRate[kDevices];
    snd_pcm_uframes_t mChunkSize[kDevices] = {};
    unsigned mPeriodTime[kDevices] = {};
    unsigned mBufferTime[kDevices] = {};
    snd_pcm_uframes_t mPeriodFrames[kDevices];
    snd_pcm_uframes_t mBufferFrames[kDevices];
    size_t mSignificantBitsPerSample[kDevices] = {};
    size_t mBitsPerSample[kDevices] = {};
    size_t mBitsPerFrame[kDevices] = {};
    size_t mChunkBytes[kDevices] = {};
    char mDevName[kDevices][64] = {};
    // A device whose write failed for good is left alone until reopened.
    bool mBroken[kDevices] = {};
    uint8_t mResampleBuf[kResampleFrames * 4] = {};
    // A whole period of silence-padded frames for a short block.
    uint8_t* mPadBuf = nullptr;
    size_t mPadBytes = 0;
    SwrContext* mSwrCtx = nullptr;

    MutexLock mRingLock;
    uint8_t* mRing = nullptr;
    size_t mRingCapacity = 0;
    size_t mRingRead = 0;
    size_t mRingFill = 0;
};

// Interleaves two mono 16-bit planes of `bytes` each into `dst` (left
// sample, then right). Nothing is done for a null pointer or for `bytes`
// zero, negative or odd. Returns dst.
unsigned char* leftright2Stereo(unsigned char* dst, const unsigned char* left, const unsigned char* right, int bytes);

// Fills a Q14 gain table (16384 = unity) from min_db to max_db in 256 steps,
// with silence at 0 and exact unity at the returned index.
int swvol_scaler_init(int32_t table[256], int min_db, int max_db);
// Scales samples by one Q14 gain, limited to the 16-bit range.
void swvol_scaler_run(int16_t* samples, int count, int gain);
// Scales interleaved stereo, each channel by its own gain.
void swvol_scaler_run_stereo_le16(int16_t* samples, int frames, int gain_left, int gain_right);
