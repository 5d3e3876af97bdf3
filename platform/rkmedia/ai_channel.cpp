// The audio input channel: 16-bit interleaved sound of the HDMI receiver.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "boxroot/box_root.h"
#include "rkmedia/paced_channel.h"

namespace {

constexpr uint32_t kMaxRate = 192000;
constexpr uint32_t kMaxSamples = 8192;
constexpr uint32_t kBuffers = 16;
constexpr double kToneHz = 1000.0;

class AiChannel : public PacedChannel {
public:
    // With a lag of 8, a late reader still gets up to 8 periods of sound at once before the stream
    // resynchronises.
    AiChannel() : PacedChannel("ai 0", 8) {}

    RK_S32 set_attr(const AI_CHN_ATTR_S* attr)
    {
        // Values are checked before the lock is taken; the state is checked under it.
        if (!attr || !attr->pcAudioNode || attr->enSampleFormat != RK_SAMPLE_FMT_S16 || attr->u32Channels < 1 ||
            attr->u32Channels > 2 || attr->u32SampleRate < 8000 || attr->u32SampleRate > kMaxRate ||
            attr->u32NbSamples == 0 || attr->u32NbSamples > kMaxSamples)
            return RK_ERR_SYS_ILLEGAL_PARAM;
        std::lock_guard<std::mutex> guard(lock_);
        // Attributes can change only while Idle, because enable sizes the pool from them.
        if (!attr_settable()) return RK_ERR_SYS_NOT_PERM;
        node_ = attr->pcAudioNode;
        rate_ = attr->u32SampleRate;
        channels_ = attr->u32Channels;
        samples_ = attr->u32NbSamples;
        has_attr_ = true;
        return RK_SUCCESS;
    }

private:
    bool input_present(uint64_t& period_ns) override
    {
        ChipStatus chip = read_chip_status();
        if (!chip.stable || chip.audio_code == 0) return false;
        // For example, 1024 samples at 48000 Hz gives 21333333 ns between buffers.
        period_ns = uint64_t{samples_} * 1000000000u / rate_;
        return true;
    }
    // Two bytes per sample per channel, e.g. 1024 stereo samples gives 4096 bytes.
    size_t buffer_size() const override { return size_t{samples_} * channels_ * 2; }
    uint32_t buffer_count() const override { return kBuffers; }
    std::string describe() const override
    {
        return std::to_string(rate_) + " Hz " + std::to_string(channels_) + " channels " + std::to_string(samples_) +
               " samples";
    }

    // "hw:C,D" captures from the kernel's device node /dev/snd/pcmCCDDc.
    void open_source() override
    {
        int card = -1, device = -1;
        source_ = -1;
        length_ = 0;
        // A node that is not of the form "hw:C,D" leaves no source, so the tone is used.
        if (sscanf(node_.c_str(), "hw:%d,%d", &card, &device) != 2 || card < 0 || device < 0) return;
        const std::string path = "/dev/snd/pcmC" + std::to_string(card) + "D" + std::to_string(device) + "c";
        source_ = open(box_path(path).c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st{};
        if (source_ >= 0 && fstat(source_, &st) == 0 && S_ISREG(st.st_mode))
            length_ = static_cast<uint64_t>(st.st_size) / buffer_size() * buffer_size();
        // A file shorter than one buffer, or a node that is not a regular file, falls back to the
        // tone.
        if (length_ == 0) close_source();
    }
    void close_source() override
    {
        if (source_ >= 0) close(source_);
        source_ = -1;
        length_ = 0;
    }

    void fill(MediaBuffer& buffer, uint64_t index) override
    {
        buffer.image = false;
        if (source_ >= 0) {
            // Buffers loop over the file: buffer index times size, taken modulo the usable length.
            const off_t at = static_cast<off_t>(index * buffer.size % length_);
            // A short or failed read falls through to the tone.
            if (pread(source_, buffer.ptr, buffer.size, at) == static_cast<ssize_t>(buffer.size)) return;
        }
        auto* pcm = reinterpret_cast<int16_t*>(buffer.ptr);
        const uint64_t first = index * samples_;
        for (uint32_t i = 0; i < samples_; ++i) {
            // The phase is counted from the sample's place within the second. Because kToneHz is a
            // whole number, the wave stays continuous across the wrap.
            const double t = static_cast<double>((first + i) % rate_) / rate_;
            const auto value = static_cast<int16_t>(std::lround(8000.0 * std::sin(2.0 * M_PI * kToneHz * t)));
            // The same value goes to every channel of the interleaved frame.
            for (uint32_t c = 0; c < channels_; ++c) pcm[size_t{i} * channels_ + c] = value;
        }
    }

    std::string node_;
    uint32_t rate_ = 0;
    uint32_t channels_ = 0;
    uint32_t samples_ = 0;
    int source_ = -1;
    uint64_t length_ = 0; // whole buffers of the file, in bytes
};

// This is the one audio channel, built on first use.
AiChannel& channel() { static AiChannel ai; return ai; }

} // namespace

RK_S32 RK_MPI_AI_SetChnAttr(AI_CHN chn, const AI_CHN_ATTR_S* attr)
{
    // Only channel 0 exists.
    return chn == 0 ? channel().set_attr(attr) : RK_ERR_SYS_ILLEGAL_PARAM;
}

RK_S32 RK_MPI_AI_EnableChn(AI_CHN chn) { return chn == 0 ? channel().enable() : RK_ERR_SYS_ILLEGAL_PARAM; }

RK_S32 RK_MPI_AI_StartStream(AI_CHN chn) { return chn == 0 ? channel().start() : RK_ERR_SYS_ILLEGAL_PARAM; }

RK_S32 RK_MPI_AI_DisableChn(AI_CHN chn) { return chn == 0 ? channel().disable() : RK_ERR_SYS_ILLEGAL_PARAM; }

MEDIA_BUFFER ai_get_buffer(RK_S32 chn, RK_S32 timeout_ms) { return chn == 0 ? channel().get(timeout_ms) : nullptr; }
